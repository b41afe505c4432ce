// The inspection server's socket layer under load, measured from a client in this program against
// a server in a forked child (so that each side has its own descriptor table):
// - KeepAliveSmallReplies: small JSON replies per second over 200 kept-alive connections, each
//   with one request in flight, driven by four client threads.
// - FreshRequestsAmongIdle: with 16,000 connections open that send nothing (argument 0) or that
//   made one request and stay kept alive (argument 1), one fresh connection per iteration makes a
//   request and waits for its reply. Counters: replies served, the slowest one in milliseconds,
//   and how many of the idle connections the server closed to make room.
#include "display/server/server.h"

#include "tests/support/http_client.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

using namespace tolvan::server;

namespace {

int answerSmall(const HttpRequest &, HttpResponse &response) {
  return replyJson(response, {200, llvm::json::Object{{"success", true}}});
}

/// Both sides need more descriptors than a shell's default soft limit.
void raiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

/// A server in a child process with the default limits; killed when the object goes.
class ServerChild {
public:
  ServerChild() {
    raiseDescriptorLimit();
    int ports[2];
    if (pipe(ports) != 0)
      return;
    pid = fork();
    if (pid == 0) {
      close(ports[0]);
      Service service;
      service.addRoute("/small", "GET", answerSmall);
      HttpServer server(service);
      std::string error;
      uint16_t bound = server.listen("127.0.0.1", 0, error) ? server.port() : 0;
      service.answerAs(hostsFor({}, bound));
      if (write(ports[1], &bound, sizeof bound) != sizeof bound || bound == 0)
        _exit(1);
      close(ports[1]);
      server.run();
      _exit(0);
    }
    close(ports[1]);
    if (read(ports[0], &port, sizeof port) != sizeof port)
      port = 0;
    close(ports[0]);
  }
  ~ServerChild() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }

  pid_t pid = -1;
  uint16_t port = 0;
};

ServerChild &server() {
  static ServerChild child;
  return child;
}

std::string requestText(uint16_t port, bool close) {
  return "GET /small HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
         (close ? "Connection: close\r\n" : "") + "\r\n";
}

/// One client thread: `connections` kept-alive connections, each with one request in flight,
/// until `requests` replies have come back. Gives the number of replies.
size_t driveConnections(uint16_t port, int connections, size_t requests) {
  const std::string request = requestText(port, false);
  struct Peer {
    int fd;
    std::string pending;
  };
  std::vector<Peer> peers;
  int poller = epoll_create1(EPOLL_CLOEXEC);
  for (int i = 0; i < connections; ++i) {
    int fd = tolvan::test::connectLoopback(port);
    if (fd < 0)
      break;
    peers.push_back({fd, {}});
  }
  for (size_t i = 0; i < peers.size(); ++i) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = i;
    epoll_ctl(poller, EPOLL_CTL_ADD, peers[i].fd, &event);
    send(peers[i].fd, request.data(), request.size(), MSG_NOSIGNAL);
  }
  size_t sent = peers.size(), replies = 0;
  epoll_event events[64];
  char buffer[4096];
  while (replies < sent) {
    int n = epoll_wait(poller, events, 64, 5000);
    if (n <= 0)
      break;
    for (int e = 0; e < n; ++e) {
      Peer &peer = peers[events[e].data.u64];
      ssize_t got = recv(peer.fd, buffer, sizeof buffer, 0);
      if (got <= 0)
        continue;
      peer.pending.append(buffer, static_cast<size_t>(got));
      for (;;) {
        size_t head = peer.pending.find("\r\n\r\n");
        if (head == std::string::npos)
          break;
        size_t at = peer.pending.find("Content-Length: ");
        size_t length = at < head ? std::strtoul(peer.pending.c_str() + at + 16, nullptr, 10) : 0;
        if (peer.pending.size() < head + 4 + length)
          break;
        peer.pending.erase(0, head + 4 + length);
        ++replies;
        if (sent < requests) {
          send(peer.fd, request.data(), request.size(), MSG_NOSIGNAL);
          ++sent;
        }
      }
    }
  }
  for (Peer &peer : peers)
    close(peer.fd);
  close(poller);
  return replies;
}

void KeepAliveSmallReplies(benchmark::State &state) {
  uint16_t port = server().port;
  if (!port) {
    state.SkipWithError("no server");
    return;
  }
  constexpr int kThreads = 4, kConnections = 200;
  constexpr size_t kPerThread = 25000;
  size_t total = 0;
  for (auto _ : state) {
    std::vector<std::thread> threads;
    std::vector<size_t> counts(kThreads);
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        counts[t] = driveConnections(port, kConnections / kThreads, kPerThread);
      });
    for (std::thread &thread : threads)
      thread.join();
    for (size_t count : counts)
      total += count;
  }
  state.SetItemsProcessed(static_cast<int64_t>(total));
  state.counters["lost"] = static_cast<double>(state.iterations() * kThreads * kPerThread - total);
}
BENCHMARK(KeepAliveSmallReplies)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void FreshRequestsAmongIdle(benchmark::State &state) {
  uint16_t port = server().port;
  if (!port) {
    state.SkipWithError("no server");
    return;
  }
  constexpr int kIdle = 16000;
  bool keptAlive = state.range(0) == 1;
  std::vector<int> idle;
  idle.reserve(kIdle);
  const std::string keepAliveRequest = requestText(port, false);
  for (int i = 0; i < kIdle; ++i) {
    int fd = tolvan::test::connectLoopback(port, 5);
    if (fd < 0)
      break;
    idle.push_back(fd);
    if (keptAlive) {
      char buffer[512];
      send(fd, keepAliveRequest.data(), keepAliveRequest.size(), MSG_NOSIGNAL);
      if (recv(fd, buffer, sizeof buffer, 0) <= 0)
        break;
    }
  }
  if (idle.size() < static_cast<size_t>(kIdle)) {
    state.SkipWithError("could not open the idle connections");
    for (int fd : idle)
      close(fd);
    return;
  }

  const std::string request = requestText(port, true);
  double slowest = 0;
  int64_t served = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    tolvan::test::Client client(port);
    std::optional<tolvan::test::Reply> reply = client.send("GET", "/small", "Connection: close\r\n");
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                    .count();
    slowest = std::max(slowest, ms);
    if (reply && reply->status == 200)
      ++served;
  }
  // The idle connections the server closed to make room (or for silence) read end of file now.
  int closed = 0;
  for (int fd : idle) {
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    if (poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP)))
      ++closed;
    close(fd);
  }
  state.counters["served"] = static_cast<double>(served);
  state.counters["slowestMs"] = slowest;
  state.counters["idleClosed"] = closed;
}
BENCHMARK(FreshRequestsAmongIdle)->Arg(0)->Arg(1)->Iterations(200)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
