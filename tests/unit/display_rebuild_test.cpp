#include "display/server/rebuild_route.h"
#include "display/server/routes.h"
#include "display/server/server.h"

#include "display_test_records.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tolvan::test {
namespace {

namespace fs = std::filesystem;
using server::HttpRequest;
using server::HttpResponse;

class Rebuild : public ::testing::Test {
protected:
  void SetUp() override {
    startTestRuntime();
    char pattern[] = "/tmp/tolvan-rebuild-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    char real[PATH_MAX];
    ASSERT_NE(realpath(pattern, real), nullptr);
    dir = real;
    script("exit2.sh", "exit 2");
    script("selfkill.sh", "kill -9 $$");
    server::drawServerIndexToken(); // no run here, so the server's own token counts
  }
  void TearDown() override { fs::remove_all(dir); }

  void script(const char *name, const char *body) {
    std::string path = dir + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    chmod(path.c_str(), 0755);
  }
  bool made(const char *name) { return fs::exists(dir + "/" + name); }

  struct Run {
    int result;
    std::string out, err;
  };
  Run run(const std::string &command) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int result = server::runBuildCommand(command.data(), command.size());
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    return {result, out, err};
  }

  HttpRequest request(const char *peer = "127.0.0.1", const char *token = nullptr) {
    HttpRequest request;
    request.peerAddress = peer;
    request.method = "POST";
    request.path = "/rebuild";
    request.headers.emplace_back("Authorization", token ? token : server::runToken().str());
    return request;
  }

  /// The route as the server runs it: the handler on the loop, then its slow work if it left any.
  HttpResponse post(std::vector<std::string> commands, std::string *out = nullptr,
                    const HttpRequest &sent = {}) {
    sharedRecord->config.buildCommands = std::move(commands);
    HttpRequest asked = sent.method.empty() ? request() : sent;
    HttpResponse response;
    testing::internal::CaptureStdout();
    int status = server::rebuild(asked, response);
    if (response.slowWork) {
      EXPECT_EQ(status, 0);
      server::SlowWork work = response.slowWork;
      response.slowWork = nullptr;
      status = work(response);
    }
    std::string printed = testing::internal::GetCapturedStdout();
    if (out)
      *out = printed;
    EXPECT_EQ(status, response.status);
    return response;
  }

  std::string dir;
};

TEST_F(Rebuild, CommandsRunInTheirDirectoryWithTheirWords) {
  struct Case {
    std::string command;
    int result;
    std::string out;   // exactly, the children's output included
    std::string error; // what standard error begins with
  } cases[] = {
      {dir + ":true", 0, dir + ": true \n", ""},
      {dir + ":false", 1, dir + ": false \n", ""},
      {dir + ": \t touch  made \t", 0, dir + ": touch made \n", ""},
      {dir + ":echo b:c  d", 0, dir + ": echo b:c d \nb:c d\n", ""},
      {dir + ":./exit2.sh", 2, dir + ": ./exit2.sh \n", ""},
      {dir + ":./selfkill.sh", 1, dir + ": ./selfkill.sh \n", ""},
      {dir + ":", 1, dir + ": \n", ""},
      {dir + ": \t\n ", 1, dir + ": \n", ""},
      {dir + ":tolvan-no-such-program", 1, dir + ": tolvan-no-such-program \n",
       "execvp failed: "},
      {":true", 1, "", "chdir error: "},
      {" " + dir + ":true", 1, "", "chdir error: "}, // the directory is taken as it is
      {"make all", 1, "build command format error: make all\n", ""},
      {"", 1, "build command format error: \n", ""},
  };
  for (const Case &c : cases) {
    Run r = run(c.command);
    EXPECT_EQ(r.result, c.result) << c.command;
    EXPECT_EQ(r.out, c.out) << c.command;
    EXPECT_EQ(r.err.substr(0, c.error.size()), c.error) << c.command << ": " << r.err;
    if (c.error.empty()) {
      EXPECT_EQ(r.err, "") << c.command;
    }
  }
  EXPECT_TRUE(made("made"));
}

TEST_F(Rebuild, NoCommandsIsSuccess) {
  HttpResponse r = post({});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"success":true})");
  EXPECT_EQ(r.contentType, "application/json");
  ASSERT_EQ(r.headers.size(), 1u);
  EXPECT_EQ(r.headers[0].first, "Access-Control-Allow-Origin");
  EXPECT_EQ(r.headers[0].second, "*");
}

TEST_F(Rebuild, EveryCommandRunsInOrderWhenAllSucceed) {
  std::string out;
  HttpResponse r = post({dir + ":touch first", dir + ":true"}, &out);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"success":true})");
  EXPECT_EQ(out, dir + ": touch first \n" + dir + ": true \n");
  EXPECT_TRUE(made("first"));
}

TEST_F(Rebuild, FirstFailureStopsTheList) {
  for (const std::string &failing : {dir + ":false", dir + ":./exit2.sh", std::string("make all")}) {
    HttpResponse r = post({dir + ":true", failing, dir + ":touch after"});
    EXPECT_EQ(r.status, 400) << failing;
    EXPECT_EQ(r.body, R"({"success":false})") << failing;
    EXPECT_EQ(r.contentType, "application/json");
    EXPECT_FALSE(made("after")) << failing;
  }
}

// With "external" the server answers every interface; only a loopback peer may rebuild.
TEST_F(Rebuild, RefusedForPeersOtherThanLoopback) {
  for (const char *peer : {"192.0.2.7", "127.0.0.2", ""}) {
    HttpResponse r = post({dir + ":touch refused"}, nullptr, request(peer));
    EXPECT_EQ(r.status, 403) << peer;
    EXPECT_EQ(r.body, "") << peer;
    EXPECT_TRUE(r.headers.empty()) << peer;
    EXPECT_FALSE(made("refused")) << peer;
  }
}

// A request that can make the browser send it (a cross-site form or text/plain POST) carries no
// token, and a guess is not the token: neither runs a command, on the loopback peer or not.
TEST_F(Rebuild, RefusedWithoutTheToken) {
  std::string token = server::runToken().str();
  std::string longer = token + "0";
  for (const char *sent : {"", "x", "Bearer", longer.c_str()}) {
    HttpRequest asked = request("127.0.0.1", sent);
    HttpResponse r = post({dir + ":touch refused"}, nullptr, asked);
    EXPECT_EQ(r.status, 503) << sent;
    EXPECT_EQ(r.body, R"("AuthError")") << sent;
    EXPECT_FALSE(made("refused")) << sent;
  }
  HttpRequest none = request();
  none.headers.clear();
  EXPECT_EQ(post({dir + ":touch refused"}, nullptr, none).status, 503);
  EXPECT_FALSE(made("refused"));
}

// One rebuild at a time: a second one while the first has not finished is told so at once.
TEST_F(Rebuild, SecondWhileOneRunsIsRefused) {
  sharedRecord->config.buildCommands = {dir + ":touch once"};
  HttpResponse first, second;
  EXPECT_EQ(server::rebuild(request(), first), 0);
  ASSERT_TRUE(first.slowWork);
  EXPECT_EQ(server::rebuild(request(), second), 409);
  EXPECT_FALSE(second.slowWork);
  EXPECT_EQ(second.body, R"({"message":"rebuild already running","success":false})");
  testing::internal::CaptureStdout();
  EXPECT_EQ(first.slowWork(first), 200);
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(made("once"));
  // Finished, so the next one runs.
  EXPECT_EQ(post({dir + ":true"}).status, 200);
}

} // namespace
} // namespace tolvan::test
