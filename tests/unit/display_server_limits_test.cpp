// The socket layer as clients that try to hold it see it: connections that send nothing or stop
// halfway, kept-alive connections left idle, more connections than the cap, bodies above the limit
// and broken chunks. Each test runs an HttpServer in this process with limits small enough to
// reach; the waits that matter are bounded by the client's read timeout, never measured.
#include "display/server/server.h"

#include "tests/support/http_client.h"

#include <gtest/gtest.h>

#include <thread>

using namespace tolvan::server;
using tolvan::test::Client;
using tolvan::test::Reply;

namespace {

int answerOk(const HttpRequest &, HttpResponse &response) { return replyJson(response, {200, "ok"}); }

class ServerLimitsTest : public ::testing::Test {
protected:
  void start(ServerLimits limits) {
    limits.loops = limits.loops ? limits.loops : 1;
    service.addRoute("/small", "GET", answerOk);
    service.addRoute("/small", "POST", answerOk);
    server.emplace(service, limits);
    std::string error;
    ASSERT_TRUE(server->listen("127.0.0.1", 0, error)) << error;
    port = server->port();
    service.answerAs(hostsFor({}, port));
    thread = std::thread([this] { server->run(); });
  }
  void TearDown() override {
    if (server) {
      server->stop();
      thread.join();
    }
  }

  std::optional<Reply> get(Client &client) { return client.send("GET", "/small"); }
  /// Whether `client` gets its small reply.
  bool served(Client &client) {
    std::optional<Reply> reply = get(client);
    return reply && reply->status == 200;
  }

  Service service;
  std::optional<HttpServer> server;
  std::thread thread;
  int port = 0;
};

TEST_F(ServerLimitsTest, IdleKeptAliveConnectionIsClosed) {
  ServerLimits limits;
  limits.idleTimeout = std::chrono::milliseconds(100);
  start(limits);
  Client client(port);
  ASSERT_TRUE(served(client));
  EXPECT_TRUE(client.closedByServer());
}

// Half-open connections: nothing sent at all, or headers that stop in the middle.
TEST_F(ServerLimitsTest, HeadersMustArriveInTime) {
  ServerLimits limits;
  limits.headerTimeout = std::chrono::milliseconds(100);
  start(limits);
  Client silent(port), halfway(port);
  ASSERT_TRUE(halfway.sendRaw("GET /small HTTP/1.1\r\nHo"));
  EXPECT_TRUE(silent.closedByServer());
  EXPECT_TRUE(halfway.closedByServer());
  // A client that is quick enough is still served.
  Client quick(port);
  EXPECT_TRUE(served(quick));
}

// Past the cap, the connection that has waited longest goes first, and the new one is served.
TEST_F(ServerLimitsTest, OldestIdleConnectionMakesRoom) {
  ServerLimits limits;
  limits.connections = 2;
  start(limits);
  Client oldest(port), younger(port);
  // A request each puts them in the waiting queue in this order.
  ASSERT_TRUE(served(oldest));
  ASSERT_TRUE(served(younger));
  Client fresh(port);
  EXPECT_TRUE(served(fresh));
  EXPECT_TRUE(oldest.closedByServer());
  EXPECT_TRUE(served(younger));
}

// Bodies the server will not take are answered, not dropped: 413 above the limit, whether the
// length is announced or the chunks only add up to it, and 400 for a chunk that does not parse.
TEST_F(ServerLimitsTest, OversizedAndBrokenBodiesAreAnswered) {
  ServerLimits limits;
  limits.bodyLimit = 16;
  start(limits);
  const std::string head = "POST /small HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  struct Case {
    const char *name;
    std::string request;
    int status;
  } cases[] = {
      {"within the limit", head + "Content-Length: 16\r\n\r\n" + std::string(16, 'x'), 200},
      {"announced length", head + "Content-Length: 17\r\n\r\n" + std::string(17, 'x'), 413},
      {"chunks over the limit",
       head + "Transfer-Encoding: chunked\r\n\r\n10\r\n" + std::string(16, 'x') + "\r\n1\r\nx\r\n0\r\n\r\n",
       413},
      {"bad chunk size", head + "Transfer-Encoding: chunked\r\n\r\nzz\r\nxx\r\n0\r\n\r\n", 400},
      {"chunk longer than said", head + "Transfer-Encoding: chunked\r\n\r\n2\r\nxxxx\r\n0\r\n\r\n", 400},
      {"bad header", "POST /small HTTP/1.1\r\nno colon here\r\n\r\n", 400},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port);
    ASSERT_TRUE(client.sendRaw(c.request));
    std::optional<Reply> reply = client.receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    if (c.status != 200) {
      EXPECT_NE(reply->body.find(std::to_string(c.status)), std::string::npos) << reply->body;
      EXPECT_TRUE(client.closedByServer());
    }
  }
}

} // namespace
