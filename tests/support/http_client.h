//===- tests/support/http_client.h - A minimal HTTP/1.1 client for the server tests ---------===//
//
// Plain blocking sockets with bounded waits: what the server tests and benchmarks need to talk to
// the inspection server, and no more.
//
//===----------------------------------------------------------------------------------------===//
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tolvan::test {

/// A connection to `port` on 127.0.0.1 whose reads and writes give up after `timeoutSeconds`;
/// -1 when it cannot be made.
inline int connectLoopback(int port, int timeoutSeconds = 20) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) {
    timeval timeout{timeoutSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    return fd;
  }
  if (fd >= 0)
    close(fd);
  return -1;
}

struct Reply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  /// The header's value (names compared case-insensitively), or "<absent>".
  std::string header(const std::string &name) const {
    for (const auto &[key, value] : headers)
      if (strcasecmp(key.c_str(), name.c_str()) == 0)
        return value;
    return "<absent>";
  }
};

/// One keep-alive connection of a minimal HTTP/1.1 client: a request out, one reply read back by
/// its Content-Length.
class Client {
public:
  explicit Client(int port)
      : fd(connectLoopback(port)), host("Host: 127.0.0.1:" + std::to_string(port) + "\r\n") {}
  ~Client() {
    if (fd >= 0)
      close(fd);
  }
  bool connected() const { return fd >= 0; }
  /// The "Host" line sent from now on: "Host: <value>", or none for the empty text.
  void hostHeader(const std::string &value) { host = value.empty() ? "" : "Host: " + value + "\r\n"; }

  std::optional<Reply> send(const std::string &method, const std::string &target,
                            const std::string &extraHeaders = "") {
    if (!sendOnly(method, target, extraHeaders))
      return std::nullopt;
    return receive();
  }

  /// The request alone; its reply is read by `receive`.
  bool sendOnly(const std::string &method, const std::string &target,
                const std::string &extraHeaders = "") {
    std::string request = method + " " + target + " HTTP/1.1\r\n" + host + extraHeaders + "\r\n";
    return ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(request.size());
  }

  std::optional<Reply> receive() {
    size_t headEnd;
    while ((headEnd = pending.find("\r\n\r\n")) == std::string::npos)
      if (!readMore())
        return std::nullopt;
    Reply reply;
    std::string head = pending.substr(0, headEnd);
    pending.erase(0, headEnd + 4);
    size_t lineEnd = head.find("\r\n");
    std::string statusLine = head.substr(0, lineEnd);
    if (statusLine.compare(0, 9, "HTTP/1.1 ") != 0)
      return std::nullopt;
    reply.status = std::atoi(statusLine.c_str() + 9);
    size_t length = 0;
    while (lineEnd != std::string::npos) {
      size_t start = lineEnd + 2;
      lineEnd = head.find("\r\n", start);
      std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos
                                                                         : lineEnd - start);
      size_t colon = line.find(':');
      if (colon == std::string::npos)
        continue;
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      reply.headers.emplace_back(line.substr(0, colon), value);
      if (strcasecmp(line.substr(0, colon).c_str(), "Content-Length") == 0)
        length = std::stoul(value);
    }
    while (pending.size() < length)
      if (!readMore())
        return std::nullopt;
    reply.body = pending.substr(0, length);
    pending.erase(0, length);
    return reply;
  }

  /// Whether the server has closed the connection (read gives end of file).
  /// Whether the server has closed the connection (read gives end of file, or a reset) before
  /// the read timeout.
  bool closedByServer() {
    char c;
    ssize_t n = recv(fd, &c, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

  /// Sends `bytes` as they are.
  bool sendRaw(const std::string &bytes) {
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }

private:
  bool readMore() {
    char buffer[4096];
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0)
      return false;
    pending.append(buffer, static_cast<size_t>(n));
    return true;
  }

  int fd;
  std::string host;
  std::string pending;
};

} // namespace tolvan::test
