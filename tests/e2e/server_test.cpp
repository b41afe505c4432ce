// The inspection server as the viewer meets it: the address lines, the page and its files, the
// launch message, the totals, the middlewares and the answers outside the route table. Each test
// starts the program on a free loopback port, talks to it over plain sockets and kills it at the
// end; every wait is bounded. The "ServerIndex" tests run under qemu-user too; the "Server" ones
// record first, so their suite starts with "Forking" for the AArch64 VM run.
#include "run_program.h"
#include "tests/support/http_client.h"
#include "tests/support/ptrace.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace tolvan::e2e;
using namespace tolvan::test;

namespace {

using Clock = std::chrono::steady_clock;

/// Emulated start-up and recording are slow; nothing here waits longer than this.
constexpr auto kStartTimeout = std::chrono::seconds(60);

/// A port that was free a moment ago: bound to port 0 on the loopback address and released.
int freeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
    throw std::runtime_error("no free loopback port");
  close(fd);
  return ntohs(address.sin_port);
}

/// A program run in the background with its standard output collected, killed (with its
/// process group) when the object goes.
class ServerProcess {
public:
  ServerProcess(const std::string &config, std::vector<std::string> args = {}) {
    RunOptions options;
    options.config = config;
    options.args = std::move(args);
    // A server the test failed to kill must still go away.
    options.timeoutSeconds = 300;
    program = launchProgram("server_probe", options);
    pid = program.pid;
    outFd = program.out;
  }

  ~ServerProcess() {
    if (pid > 0) {
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    close(outFd);
    removeOwnDir(program);
  }

  /// Waits until `port` accepts connections; false when the program ended or time ran out.
  bool waitUntilServing(int port) {
    for (auto deadline = Clock::now() + kStartTimeout; Clock::now() < deadline;) {
      int fd = connectLoopback(port);
      if (fd >= 0) {
        close(fd);
        return true;
      }
      if (waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  /// The server's process (in "Server", the monitoring parent).
  pid_t processId() const { return pid; }

  /// Everything written so far (the server flushes its lines before it listens).
  const std::string &output() {
    for (;;) {
      pollfd p{outFd, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0)
        break;
      char buffer[4096];
      ssize_t n = read(outFd, buffer, sizeof buffer);
      if (n <= 0)
        break;
      out.append(buffer, static_cast<size_t>(n));
    }
    return out;
  }

private:
  LaunchedProgram program;
  pid_t pid = -1;
  int outFd = -1;
  int status = 0;
  std::string out;
};

std::string addressLines(int port) {
  return "\nServer is running on:\n  http://127.0.0.1:" + std::to_string(port) + "\n";
}

void writeFile(const std::string &path, const std::string &text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string realPath(const std::string &path) {
  char buffer[PATH_MAX];
  return realpath(path.c_str(), buffer) ? buffer : path;
}

// A "ServerIndex" run on a free port, with a tn-path whose lib folder holds the viewer's files.
class ServerIndex : public ::testing::Test {
protected:
  void start(const std::string &extraConfig = "") {
    port = freeLoopbackPort();
    tnPath = makeTempDir();
    projectDir = makeTempDir();
    ASSERT_EQ(mkdir((tnPath + "/lib").c_str(), 0755), 0);
    writeFile(tnPath + "/lib/index.js", kScript);
    writeFile(tnPath + "/lib/icon.png", kIcon);
    // The final slash of tn-path must not double.
    server.emplace(R"({"mode":"ServerIndex","version":3001002,"port":)" + std::to_string(port) +
                   R"(,"tn-path":")" + tnPath + R"(/","project-dir":")" + projectDir + "\"" +
                   extraConfig + "}");
    ASSERT_TRUE(server->waitUntilServing(port)) << server->output();
  }

  std::string ownOrigin() const { return "http://127.0.0.1:" + std::to_string(port); }
  /// The token of this server, as the viewer reads it from the launch message.
  std::string token() {
    Client client(port);
    std::optional<Reply> launch = client.send("GET", "/fetchLaunchMessage");
    const std::string prefix = R"({"auth":")";
    if (!launch || launch->body.rfind(prefix, 0) != 0)
      return "";
    return launch->body.substr(prefix.size(), launch->body.find('"', prefix.size()) - prefix.size());
  }

  static constexpr char kScript[] = "console.log('viewer')\n";
  static const std::string kIcon;
  int port = 0;
  std::string tnPath, projectDir;
  std::optional<ServerProcess> server;
};

const std::string ServerIndex::kIcon("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);

TEST_F(ServerIndex, PrintsTheLoopbackAddress) {
  start();
  EXPECT_EQ(server->output(), addressLines(port));
}

TEST_F(ServerIndex, ServesThePageAndTheViewerFiles) {
  start();
  Client client(port);
  ASSERT_TRUE(client.connected());
  std::optional<Reply> page = client.send("GET", "/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->header("Content-Type"), "text/html");
  EXPECT_EQ(page->header("Access-Control-Allow-Origin"), ownOrigin());
  // No program has run, so the title is empty; the nonce is hexadecimal.
  EXPECT_NE(page->body.find("<title></title>"), std::string::npos);
  EXPECT_NE(page->body.find("let extension_version = 3001002\n"), std::string::npos);
  size_t nonceAt = page->body.find("<script nonce=\"");
  ASSERT_NE(nonceAt, std::string::npos);
  std::string nonce = page->body.substr(nonceAt + 15, page->body.find('"', nonceAt + 15) - nonceAt - 15);
  EXPECT_EQ(nonce.find_first_not_of("0123456789ABCDEF"), std::string::npos) << nonce;

  // The same handler answers /index.html, with a nonce of its own; on the same connection.
  std::optional<Reply> again = client.send("GET", "/index.html");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
  std::string withoutNonce = page->body;
  withoutNonce.replace(nonceAt + 15, nonce.size(), "N");
  size_t againAt = again->body.find("<script nonce=\"") + 15;
  std::string otherNonce = again->body.substr(againAt, again->body.find('"', againAt) - againAt);
  EXPECT_NE(otherNonce, nonce);
  EXPECT_EQ(again->body.replace(againAt, otherNonce.size(), "N"), withoutNonce);

  std::optional<Reply> script = client.send("GET", "/index.js");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->status, 200);
  EXPECT_EQ(script->body, kScript);
  EXPECT_EQ(script->header("Content-Type"), "application/javascript");
  EXPECT_EQ(script->header("Access-Control-Allow-Origin"), ownOrigin());

  std::optional<Reply> icon = client.send("GET", "/icon.png");
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->status, 200);
  EXPECT_EQ(icon->body, kIcon);
  EXPECT_EQ(icon->header("Content-Type"), "image/png");

  // A file that is gone is a 404 page, not a broken connection.
  ASSERT_EQ(unlink((tnPath + "/lib/icon.png").c_str()), 0);
  std::optional<Reply> missing = client.send("GET", "/icon.png");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_NE(missing->body.find("404"), std::string::npos);
  std::optional<Reply> after = client.send("GET", "/index.js");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

TEST_F(ServerIndex, LaunchMessageAndTotals) {
  start();
  Client client(port);
  ASSERT_TRUE(client.connected());
  std::optional<Reply> launch = client.send("GET", "/fetchLaunchMessage");
  ASSERT_TRUE(launch);
  EXPECT_EQ(launch->status, 200);
  EXPECT_EQ(launch->header("Content-Type"), "application/json");
  // No run, so the server drew a token of its own.
  std::string auth = token();
  ASSERT_FALSE(auth.empty());
  EXPECT_EQ(auth.find_first_not_of("0123456789ABCDEF"), std::string::npos) << auth;
  EXPECT_EQ(launch->body, R"({"auth":")" + auth + R"(","projectDir":")" + realPath(projectDir) +
                              R"(","version":3001002})");

  std::optional<Reply> summary = client.send("GET", "/fetchSummary");
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->status, 200);
  EXPECT_EQ(summary->header("Access-Control-Allow-Origin"), ownOrigin());
  // Only the root frame exists and no time was spent.
  EXPECT_NE(summary->body.find(R"("TFrameNum":1,"TimeUsage":0})"), std::string::npos)
      << summary->body;
  EXPECT_EQ(summary->body.rfind(R"({"FuncNum":)", 0), 0u) << summary->body;
}

TEST_F(ServerIndex, AnswersOutsideTheTableAndTheMiddlewares) {
  start();
  Client client(port);
  ASSERT_TRUE(client.connected());
  struct Case {
    const char *name;
    const char *method;
    const char *target;
    std::string headers;
    int status;
  };
  const Case cases[] = {
      {"unknown path", "GET", "/nowhere", "", 404},
      {"POST on a GET route", "POST", "/fetchSummary", "Content-Length: 0\r\n", 405},
      {"query on a route", "GET", "/fetchSummary?x=%20", "", 200},
      // No run, but the server's own token: a guess is refused.
      {"a wrong token without a run", "GET", "/fetchSummary", "Authorization: x\r\n", 503},
      {"preflight", "OPTIONS", "/fetchSummary",
       "Origin: http://127.0.0.1:" + std::to_string(port) +
           "\r\nAccess-Control-Request-Method: GET\r\n", 204},
      {"preflight outside the table", "OPTIONS", "/nowhere", "", 204},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Reply> reply = client.send(c.method, c.target, c.headers);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
  }
  std::optional<Reply> served =
      client.send("GET", "/fetchSummary", "Authorization: " + token() + "\r\n");
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200);

  // A request that asks to close gets its answer and then the end of the connection.
  std::optional<Reply> last = client.send("GET", "/fetchSummary", "Connection: close\r\n");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->status, 200);
  EXPECT_TRUE(client.closedByServer());
}

TEST_F(ServerIndex, ExternalListsEveryIpv4Address) {
  start(R"(,"external":true)");
  std::string out = server->output();
  EXPECT_EQ(out.rfind("\nServer is running on:\n", 0), 0u) << out;
  EXPECT_NE(out.find("  http://127.0.0.1:" + std::to_string(port) + "\n"), std::string::npos)
      << out;
  // Every printed address is a host the server answers to (reached here over loopback, which is
  // what the Host names, not where the packets go); other names are not.
  std::vector<std::string> hosts{"evil.test:" + std::to_string(port)};
  const std::string scheme = "  http://";
  for (size_t at = out.find(scheme); at != std::string::npos; at = out.find(scheme, at + 1))
    hosts.push_back(out.substr(at + scheme.size(), out.find('\n', at) - at - scheme.size()));
  for (const std::string &host : hosts) {
    Client client(port);
    client.hostHeader(host);
    std::optional<Reply> summary = client.send("GET", "/fetchSummary");
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->status, host.rfind("evil", 0) == 0 ? 403 : 200) << host;
  }
}

TEST(ServerIndexPort, TakenPortEndsTheRunAfterTheLines) {
  int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr *>(&address), &length), 0);
  int port = ntohs(address.sin_port);
  RunOptions options;
  options.config =
      R"({"mode":"ServerIndex","version":3001002,"port":)" + std::to_string(port) + "}";
  RunResult result = runProgram("server_probe", options);
  close(holder);
  EXPECT_EQ(result.out, addressLines(port) + "tolvan: cannot listen on 127.0.0.1:" +
                            std::to_string(port) + ": Address already in use\n");
  EXPECT_EQ(result.exitStatus, 1);
}

// The attack: a second recording started on the port of a first one. It must fail, loudly,
// instead of sharing the port and answering half of the first one's requests.
TEST_F(ServerIndex, SecondServerOnTheSamePortFails) {
  start();
  RunOptions options;
  options.config =
      R"({"mode":"ServerIndex","version":3001002,"port":)" + std::to_string(port) + "}";
  RunResult second = runProgram("server_probe", options);
  EXPECT_EQ(second.out, addressLines(port) + "tolvan: cannot listen on 127.0.0.1:" +
                            std::to_string(port) + ": Address already in use\n");
  EXPECT_EQ(second.exitStatus, 1);
  std::string auth = token();
  for (int i = 0; i < 30; ++i) {
    Client client(port);
    std::optional<Reply> launch = client.send("GET", "/fetchLaunchMessage");
    ASSERT_TRUE(launch);
    EXPECT_NE(launch->body.find(auth), std::string::npos) << "request " << i;
  }
}

// Port 0, the default, and a negative one: the system picks a free port and the line shows it.
TEST(ServerIndexPort, PortZeroServesOnTheBoundPort) {
  for (const char *setting : {"", R"(,"port":0)", R"(,"port":-1)"}) {
    SCOPED_TRACE(setting);
    ServerProcess server(std::string(R"({"mode":"ServerIndex","version":3001002)") + setting + "}");
    std::string out;
    for (auto deadline = Clock::now() + kStartTimeout;
         Clock::now() < deadline && out.find('\n', 24) == std::string::npos;)
      out = server.output();
    const std::string prefix = "\nServer is running on:\n  http://127.0.0.1:";
    ASSERT_EQ(out.rfind(prefix, 0), 0u) << out;
    int port = std::atoi(out.c_str() + prefix.size());
    ASSERT_GT(port, 0) << out;
    EXPECT_EQ(out, addressLines(port));
    ASSERT_TRUE(server.waitUntilServing(port));
    Client client(port);
    std::optional<Reply> summary = client.send("GET", "/fetchSummary");
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->status, 200);
  }
}

// The attacks of a web page in the user's browser over the wire: a read from another origin, its
// preflight, and a name rebound to 127.0.0.1 (the browser then sends that name as the Host).
TEST_F(ServerIndex, ForeignOriginsAndHostsAreRefused) {
  start();
  std::string own = std::to_string(port);
  struct Case {
    const char *name;
    std::string host;
    const char *method;
    std::string headers;
    int status;
  };
  const Case cases[] = {
      {"foreign origin", "127.0.0.1:" + own, "GET", "Origin: http://evil.test\r\n", 403},
      {"foreign preflight", "127.0.0.1:" + own, "OPTIONS",
       "Origin: http://evil.test\r\nAccess-Control-Request-Method: GET\r\n"
       "Access-Control-Request-Headers: authorization\r\n",
       403},
      {"rebound name", "evil.test:" + own, "GET", "", 403},
      {"rebound name, same origin", "evil.test:" + own, "GET",
       "Origin: http://evil.test:" + own + "\r\n", 403},
      {"no host", "", "GET", "", 403},
      {"the viewer", "127.0.0.1:" + own, "GET", "Origin: http://127.0.0.1:" + own + "\r\n", 200},
      {"localhost", "localhost:" + own, "GET", "", 200},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port);
    client.hostHeader(c.host);
    std::optional<Reply> reply = client.send(c.method, "/fetchLaunchMessage", c.headers);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    if (c.status == 403) {
      // Nothing of the recording, and nothing a foreign page may read.
      EXPECT_EQ(reply->body.find("auth"), std::string::npos) << reply->body;
      EXPECT_EQ(reply->header("Access-Control-Allow-Origin"), "<absent>");
    }
  }
}

// Project files over the wire: a name with a blank is fetched whole, and a NUL that would cut
// "a.c\0.png" down to "a.c" is refused before anything is opened.
TEST_F(ServerIndex, ProjectFileNamesWithBlanksAndNul) {
  start();
  writeFile(projectDir + "/a.c", "int a;\n");
  writeFile(projectDir + "/with blank.c", "int blank;\n");
  std::string dir = realPath(projectDir);
  Client client(port);
  std::optional<Reply> blank = client.send("GET", "/fetchProjectFile?file=" + dir + "/with%20blank.c");
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->status, 200);
  EXPECT_EQ(blank->body, "int blank;\n");
  std::optional<Reply> cut = client.send("GET", "/fetchProjectFile?file=" + dir + "/a.c%00.png");
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->status, 400);
  EXPECT_EQ(cut->body, "\"invalid param: file=" + dir + "/a.c\\u0000.png\\n\"");
  std::optional<Reply> whole = client.send("GET", "/fetchProjectFile?file=" + dir + "/a.c");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->body, "int a;\n");
}

// A rebuild is the one route that runs commands: a cross-site text/plain POST (which a browser
// sends without a preflight) and a POST without the token must not run them.
TEST_F(ServerIndex, RebuildNeedsTheTokenAndNoForeignOrigin) {
  std::string work = makeTempDir();
  start(R"(,"build-commands":[")" + work + R"(:touch made"])");
  std::string auth = token();
  const std::string body = "Content-Type: text/plain\r\nContent-Length: 0\r\n";
  struct Case {
    const char *name;
    std::string headers;
    int status;
  };
  const Case refused[] = {
      {"no token", body, 503},
      {"cross-site without token", body + "Origin: http://evil.test\r\n", 403},
      {"cross-site with token", body + "Origin: http://evil.test\r\nAuthorization: " + auth + "\r\n",
       403},
      {"a guess", body + "Authorization: 0\r\n", 503},
  };
  for (const Case &c : refused) {
    SCOPED_TRACE(c.name);
    Client client(port);
    std::optional<Reply> reply = client.send("POST", "/rebuild", c.headers);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
  }
  struct stat info;
  EXPECT_NE(stat((work + "/made").c_str(), &info), 0);
  Client viewer(port);
  std::optional<Reply> reply = viewer.send(
      "POST", "/rebuild",
      body + "Origin: " + ownOrigin() + "\r\nAuthorization: " + auth + "\r\n");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, R"({"success":true})");
  EXPECT_EQ(reply->header("Access-Control-Allow-Origin"), ownOrigin());
  EXPECT_EQ(stat((work + "/made").c_str(), &info), 0);
}

// The attack: rebuilds that take long. While one runs, every other request is answered at once,
// and a second rebuild is told that one is running instead of waiting for it.
TEST_F(ServerIndex, BusyRebuildStallsNothing) {
  std::string work = makeTempDir();
  writeFile(work + "/wait.sh", "#!/bin/sh\ntouch started\nwhile [ ! -e go ]; do sleep 0.05; done\n");
  ASSERT_EQ(chmod((work + "/wait.sh").c_str(), 0755), 0);
  start(R"(,"build-commands":[")" + work + R"(:./wait.sh"])");
  std::string auth = token();
  const std::string post = "Content-Length: 0\r\nAuthorization: " + auth + "\r\n";
  Client first(port);
  ASSERT_TRUE(first.sendOnly("POST", "/rebuild", post));
  struct stat info;
  for (auto deadline = Clock::now() + kStartTimeout;
       Clock::now() < deadline && stat((work + "/started").c_str(), &info) != 0;)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(stat((work + "/started").c_str(), &info), 0);

  for (int i = 0; i < 50; ++i) {
    Client client(port);
    std::optional<Reply> summary = client.send("GET", "/fetchSummary");
    ASSERT_TRUE(summary) << "request " << i;
    EXPECT_EQ(summary->status, 200);
  }
  Client second(port);
  std::optional<Reply> busy = second.send("POST", "/rebuild", post);
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 409);
  EXPECT_EQ(busy->body, R"({"message":"rebuild already running","success":false})");

  writeFile(work + "/go", "");
  std::optional<Reply> done = first.receive();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, 200);
  EXPECT_EQ(done->body, R"({"success":true})");
}

// "Server": the program runs and records first, then the parent serves the recording.
class ForkingServer : public ::testing::Test {
protected:
  void start(std::vector<std::string> args) {
    port = freeLoopbackPort();
    server.emplace(R"({"mode":"Server","version":3001002,"port":)" + std::to_string(port) + "}",
                   std::move(args));
    ASSERT_TRUE(server->waitUntilServing(port)) << server->output();
  }

  int port = 0;
  std::optional<ServerProcess> server;
};

TEST_F(ForkingServer, ServesTheRecordingBehindTheToken) {
  SKIP_WITHOUT_PTRACE();
  start({"a&b", "</title>"});
  EXPECT_EQ(server->output(), addressLines(port));
  Client client(port);
  ASSERT_TRUE(client.connected());

  std::optional<Reply> launch = client.send("GET", "/fetchLaunchMessage");
  ASSERT_TRUE(launch);
  ASSERT_EQ(launch->status, 200);
  const std::string prefix = R"({"auth":")";
  ASSERT_EQ(launch->body.rfind(prefix, 0), 0u) << launch->body;
  std::string token = launch->body.substr(prefix.size(), launch->body.find('"', prefix.size()) -
                                                             prefix.size());
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(token.find_first_not_of("0123456789ABCDEF"), std::string::npos) << token;
  EXPECT_EQ(launch->body.substr(prefix.size() + token.size()),
            R"(","projectDir":"","version":3001002})");

  struct Case {
    const char *name;
    std::string headers;
    int status;
  };
  const Case cases[] = {
      {"no header", "", 200},
      {"empty header", "Authorization: \r\n", 200},
      {"the token", "Authorization: " + token + "\r\n", 200},
      {"a scheme word first", "Authorization: Bearer " + token + "\r\n", 503},
      {"another text", "Authorization: x" + token + "\r\n", 503},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Reply> reply = client.send("GET", "/fetchSummary", c.headers);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->header("Access-Control-Allow-Origin"),
              "http://127.0.0.1:" + std::to_string(port));
    if (c.status == 503) {
      EXPECT_EQ(reply->body, R"("AuthError")");
    } else {
      // The root frame, the constructors' frame and the three calls.
      EXPECT_NE(reply->body.find(R"("TFrameNum":5,)"), std::string::npos) << reply->body;
    }
  }
  std::optional<Reply> outside = client.send("GET", "/nowhere", "Authorization: x\r\n");
  ASSERT_TRUE(outside);
  EXPECT_EQ(outside->status, 503);
  std::optional<Reply> preflight = client.send("OPTIONS", "/fetchSummary", "Authorization: x\r\n");
  ASSERT_TRUE(preflight);
  EXPECT_EQ(preflight->status, 204);

  // The title is the command line, each word with a blank after it, in HTML text.
  std::optional<Reply> page = client.send("GET", "/");
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find("/server_probe a&amp;b &lt;/title&gt; </title>"), std::string::npos)
      << page->body;
}

/// The text of the first `"name":"..."` member in `json`, or "".
std::string member(const std::string &json, const std::string &name) {
  std::string key = "\"" + name + "\":\"";
  size_t at = json.find(key);
  if (at == std::string::npos)
    return "";
  at += key.size();
  return json.substr(at, json.find('"', at) - at);
}

/// The little-endian bytes of every int element ("value":N) of an array reply.
std::string intElementBytes(const std::string &json) {
  std::string bytes;
  for (size_t at = json.find("\"value\":"); at != std::string::npos;
       at = json.find("\"value\":", at + 1)) {
    auto v = static_cast<uint32_t>(std::strtoll(json.c_str() + at + 8, nullptr, 10));
    bytes.append(reinterpret_cast<const char *>(&v), 4);
  }
  return bytes;
}

// The attack of a client with no token: a region identifier from /fetchMemoryInfo for an address
// in a read-only mapping, then /fetchArray across the server's own heap, where the monitor keeps
// the token and, just before it, the identifier key. Both are first looked up in the server's
// memory, so that the walk's bytes can be searched for them; neither comes back.
TEST_F(ForkingServer, NoRouteReadsTheServersSecrets) {
  SKIP_WITHOUT_PTRACE();
  start({});
  Client client(port);
  ASSERT_TRUE(client.connected());
  std::optional<Reply> launch = client.send("GET", "/fetchLaunchMessage");
  ASSERT_TRUE(launch);
  std::string token = member(launch->body, "auth");
  ASSERT_FALSE(token.empty());
  std::optional<Reply> frame = client.send("GET", "/fetchTFrame?id=2");
  ASSERT_TRUE(frame);
  std::string intType = member(frame->body, "baseType");
  ASSERT_FALSE(intType.empty()) << frame->body;

  const std::string kLate = "18446744073709551614"; // after everything the run did
  std::string proc = "/proc/" + std::to_string(server->processId());
  uint64_t readOnly = 0, heapStart = 0, heapEnd = 0;
  std::ifstream maps(proc + "/maps");
  for (std::string line; std::getline(maps, line);) {
    unsigned long from, to;
    char permissions[5] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &from, &to, permissions) != 3)
      continue;
    if (!readOnly && std::string(permissions) == "r--p")
      readOnly = from;
    if (line.find("[heap]") != std::string::npos) {
      heapStart = from;
      heapEnd = to;
    }
  }
  ASSERT_NE(readOnly, 0u);
  ASSERT_LT(heapStart, heapEnd);

  // The secrets as they lie in the heap: the key is the 32 bytes before the token's text.
  std::string heap(heapEnd - heapStart, '\0');
  int mem = open((proc + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(mem, 0);
  ASSERT_EQ(pread(mem, heap.data(), heap.size(), static_cast<off_t>(heapStart)),
            static_cast<ssize_t>(heap.size()));
  close(mem);
  std::vector<std::string> keys;
  for (size_t at = heap.find(token + '\0'); at != std::string::npos;
       at = heap.find(token + '\0', at + 1))
    if (at >= 32)
      keys.push_back(heap.substr(at - 32, 32));
  ASSERT_FALSE(keys.empty()) << "the token is not in the server's heap";

  std::optional<Reply> info =
      client.send("GET", "/fetchMemoryInfo?address=" + std::to_string(readOnly) + "&time=" + kLate);
  ASSERT_TRUE(info);
  std::string region = member(info->body, "memoryInfo");
  ASSERT_FALSE(region.empty()) << info->body;
  auto array = [&](uint64_t address, int len) {
    return client.send("GET", "/fetchArray?memoryInfo=" + region + "&address=" +
                                  std::to_string(address) + "&len=" + std::to_string(len) +
                                  "&typePointer=" + intType + "&time=" + kLate);
  };
  std::optional<Reply> inside = array(readOnly, 4);
  ASSERT_TRUE(inside);
  EXPECT_EQ(inside->status, 200) << "the region itself reads";

  std::string leaked;
  for (uint64_t at = heapStart; at < heapEnd; at += 4096) {
    std::optional<Reply> reply = array(at, 1024);
    ASSERT_TRUE(reply);
    if (reply->status == 200)
      leaked += intElementBytes(reply->body);
  }
  EXPECT_EQ(leaked.find(token), std::string::npos) << "the token came back";
  for (const std::string &key : keys)
    EXPECT_EQ(leaked.find(key), std::string::npos) << "the key came back";
}

} // namespace
