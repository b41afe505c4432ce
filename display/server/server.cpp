// The sockets of the inspection server, on Boost.Beast. Each worker thread owns one io_context
// with its own listening socket on the shared port (SO_REUSEPORT), so the kernel spreads new
// connections over the loops and a connection lives on one thread only; nothing in here is
// shared between loops except the read-only service.
//
// runServer runs inside the library's constructor, before the default-priority initialisers of
// this file have run. That is sound only while every namespace-scope object here and in the
// headers is usable in its zero-initialised state, as the ones Boost brings are (guard bytes,
// thread-local pointers and exit-time destructors); keep it so.
#include "display/server/server.h"
#include "store/shared_record.h"

// Asio keeps each thread's call stack in a pthread key that a static initialiser creates, unless
// it knows that __thread works, which it assumes only on x86. That initialiser would run after
// runServer (see above), leaving the key unmade; GCC's __thread works on every target here.
#define BOOST_ASIO_HAS_THREAD_KEYWORD_EXTENSION 1
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/src.hpp>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace tolvan::server {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

/// Connections one loop serves at once; one more is closed as soon as it is accepted.
constexpr size_t kWorkerConnections = 1024;
/// How long an idle keep-alive connection is kept.
constexpr auto kKeepAliveTimeout = std::chrono::seconds(75);
/// Enough for any body the viewer posts, small enough that a client cannot fill memory.
constexpr uint64_t kBodyLimit = 1 << 20;

using ReusePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

struct Worker {
  asio::io_context context{1};
  tcp::acceptor acceptor{context};
  size_t connections = 0;
};

/// The request as the handlers see it: the path and every query parameter percent-decoded ("+"
/// reads as a blank, as forms send it), the headers as received. False for a target that is not
/// a URL.
bool toHttpRequest(http::request<http::string_body> &in, HttpRequest &out) {
  auto url = boost::urls::parse_uri_reference(in.target());
  if (!url)
    return false;
  out.method = std::string(in.method_string());
  out.path = url->path();
  boost::urls::encoding_opts plusAsBlank;
  plusAsBlank.space_as_plus = true;
  for (auto param : url->params(plusAsBlank))
    out.query.emplace_back(param.key, param.value);
  for (const auto &field : in)
    out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  out.body = std::move(in.body());
  return true;
}

template <typename Body> void copyHeaders(const HttpResponse &from, http::response<Body> &to) {
  to.result(static_cast<unsigned>(from.status));
  for (const auto &[name, value] : from.headers)
    to.set(name, value);
  if (!from.contentType.empty())
    to.set(http::field::content_type, from.contentType);
}

class Connection : public std::enable_shared_from_this<Connection> {
public:
  Connection(tcp::socket socket, Worker &worker, const Service &service)
      : stream(std::move(socket)), worker(worker), service(service) {
    ++worker.connections;
    error_code error;
    tcp::endpoint peer = stream.socket().remote_endpoint(error);
    if (!error)
      peerAddress = peer.address().to_string();
  }
  ~Connection() { --worker.connections; }

  void readRequest() {
    parser.emplace();
    parser->body_limit(kBodyLimit);
    stream.expires_after(kKeepAliveTimeout);
    http::async_read(stream, buffer, *parser,
                     [self = shared_from_this()](error_code error, size_t) { self->onRead(error); });
  }

private:
  void onRead(error_code error) {
    if (error) {
      // A malformed or oversized request is answered once; a closed or idle connection is not.
      if (error != http::error::end_of_stream && error != beast::error::timeout &&
          error != asio::error::eof && error != asio::error::connection_reset &&
          error != asio::error::operation_aborted && !parser->is_header_done()) {
        HttpResponse response;
        replyStatusPage(response, 400);
        sendString(response, false);
      } else {
        close();
      }
      return;
    }
    http::request<http::string_body> message = parser->release();
    bool keepAlive = message.keep_alive();
    unsigned version = message.version();
    HttpRequest request;
    HttpResponse response;
    request.peerAddress = peerAddress;
    if (!toHttpRequest(message, request))
      replyStatusPage(response, 400);
    else
      service.handle(request, response);
    this->version = version;
    if (!response.filePath.empty() && sendFile(response, keepAlive))
      return;
    if (!response.filePath.empty())
      replyStatusPage(response, 404);
    sendString(response, keepAlive);
  }

  bool sendFile(const HttpResponse &response, bool keepAlive) {
    http::file_body::value_type file;
    error_code error;
    file.open(response.filePath.c_str(), beast::file_mode::scan, error);
    if (error)
      return false;
    fileReply.emplace();
    copyHeaders(response, *fileReply);
    fileReply->version(version);
    fileReply->body() = std::move(file);
    fileReply->keep_alive(keepAlive);
    fileReply->prepare_payload();
    http::async_write(stream, *fileReply,
                      [self = shared_from_this(), keepAlive](error_code error, size_t) {
                        self->fileReply.reset();
                        self->onWritten(error, keepAlive);
                      });
    return true;
  }

  void sendString(HttpResponse &response, bool keepAlive) {
    stringReply.emplace();
    copyHeaders(response, *stringReply);
    stringReply->version(version);
    stringReply->body() = std::move(response.body);
    stringReply->keep_alive(keepAlive);
    stringReply->prepare_payload();
    http::async_write(stream, *stringReply,
                      [self = shared_from_this(), keepAlive](error_code error, size_t) {
                        self->stringReply.reset();
                        self->onWritten(error, keepAlive);
                      });
  }

  void onWritten(error_code error, bool keepAlive) {
    if (error || !keepAlive)
      return close();
    readRequest();
  }

  void close() {
    error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  beast::tcp_stream stream;
  Worker &worker;
  const Service &service;
  beast::flat_buffer buffer;
  std::optional<http::request_parser<http::string_body>> parser;
  std::optional<http::response<http::string_body>> stringReply;
  std::optional<http::response<http::file_body>> fileReply;
  unsigned version = 11;
  std::string peerAddress;
};

void acceptNext(Worker &worker, const Service &service) {
  worker.acceptor.async_accept([&worker, &service](error_code error, tcp::socket socket) {
    if (!error && worker.connections < kWorkerConnections) {
      error_code ignored;
      // Without it a file reply waits out the peer's delayed acknowledgement on every request.
      socket.set_option(tcp::no_delay(true), ignored);
      std::make_shared<Connection>(std::move(socket), worker, service)->readRequest();
    }
    // A refused or failed connection only closes that one socket (by going out of scope here).
    acceptNext(worker, service);
  });
}

bool listenOn(Worker &worker, const tcp::endpoint &endpoint) {
  error_code error;
  worker.acceptor.open(endpoint.protocol(), error);
  if (!error)
    worker.acceptor.set_option(asio::socket_base::reuse_address(true), error);
  if (!error)
    worker.acceptor.set_option(ReusePort(true), error);
  if (!error)
    worker.acceptor.bind(endpoint, error);
  if (!error)
    worker.acceptor.listen(asio::socket_base::max_listen_connections, error);
  return !error;
}

void printAddresses(bool external, int port) {
  std::puts("\nServer is running on:");
  if (!external) {
    std::printf("  http://127.0.0.1:%d\n", port);
    return;
  }
  ifaddrs *list = nullptr;
  if (getifaddrs(&list) != 0)
    return;
  for (ifaddrs *entry = list; entry; entry = entry->ifa_next) {
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET)
      continue;
    char text[16];
    const auto *address = reinterpret_cast<const sockaddr_in *>(entry->ifa_addr);
    if (inet_ntop(AF_INET, &address->sin_addr, text, sizeof text))
      std::printf("  http://%s:%d\n", text, port);
  }
  freeifaddrs(list);
}

} // namespace

void runServer() {
  const RuntimeConfig &config = sharedRecord->config;
  printAddresses(config.external, config.port);
  std::fflush(stdout);

  // Built here and dropped on return: nothing of the server outlives one call.
  Service service = makeInspectionService();
  // Port 0 would be any free port, which nobody could be told about; so it, too, means no listener.
  if (config.port <= 0)
    return;
  tcp::endpoint endpoint(config.external ? asio::ip::address_v4::any()
                                         : asio::ip::address_v4::loopback(),
                         static_cast<unsigned short>(config.port));
  unsigned threads = std::thread::hardware_concurrency();
  if (threads == 0)
    threads = 1;
  std::vector<std::unique_ptr<Worker>> workers;
  for (unsigned i = 0; i < threads; ++i) {
    workers.push_back(std::make_unique<Worker>());
    // A port that is taken ends the server before it starts, with no message: the user has
    // seen the address lines and the run simply ends.
    if (!listenOn(*workers.back(), endpoint))
      return;
    acceptNext(*workers.back(), service);
  }
  std::vector<std::thread> others;
  for (unsigned i = 0; i + 1 < threads; ++i)
    others.emplace_back([&worker = *workers[i]] { worker.context.run(); });
  workers.back()->context.run();
  for (std::thread &thread : others)
    thread.join();
}

} // namespace tolvan::server
