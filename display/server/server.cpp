// The sockets of the inspection server, on Boost.Beast. One listening socket accepts on the first
// loop and hands each connection to the loops in turn; a connection then lives on its loop's
// thread only, and each loop keeps its own count and its own queue of waiting connections, so
// nothing is shared between loops except the read-only service. Work that could take long (a
// rebuild) runs on one thread beside the loops, one job at a time, and its reply is posted back.
//
// No client can hold the server: a request's headers have a deadline from its first byte, an idle
// kept-alive connection one of its own, bodies and replies a third, and past the connection cap
// the connection that has waited longest for a request is closed to make room.
//
// runServer runs inside the library's constructor, before the default-priority initialisers of
// this file have run. That is sound only while every namespace-scope object here and in the
// headers is usable in its zero-initialised state, as the ones Boost brings are (guard bytes,
// thread-local pointers and exit-time destructors); keep it so.
#include "display/server/server.h"
#include "recorder/monitor.h"
#include "store/shared_record.h"

// Asio keeps each thread's call stack in a pthread key that a static initialiser creates, unless
// it knows that __thread works, which it assumes only on x86. That initialiser would run after
// runServer (see above), leaving the key unmade; GCC's __thread works on every target here.
#define BOOST_ASIO_HAS_THREAD_KEYWORD_EXTENSION 1
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace tolvan::server {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

/// Connections per loop unless the descriptor limit allows fewer.
constexpr size_t kLoopConnections = 1024;
/// Descriptors kept free of connections: listening socket, files being sent, the rebuild's pipes.
constexpr size_t kReservedDescriptors = 64;
/// How long a closed connection may still send what it had in flight, so that its last reply is
/// not lost to a reset.
constexpr auto kLingerTimeout = std::chrono::seconds(2);

class Connection;

struct Loop {
  /// Connections that wait for (the rest of the headers of) a request, longest waiting first;
  /// the ones to close when a new connection finds the loop full.
  std::list<Connection *> waiting;
  size_t connections = 0;
  size_t cap = kLoopConnections;
  // Last, so that it goes first: destroying it destroys the pending handlers and with them the
  // connections, which still leave the list and the count above.
  asio::io_context context{1};
};

template <typename Body> void copyHeaders(const HttpResponse &from, http::response<Body> &to) {
  to.result(static_cast<unsigned>(from.status));
  for (const auto &[name, value] : from.headers)
    to.set(name, value);
  if (!from.contentType.empty())
    to.set(http::field::content_type, from.contentType);
}

bool isClosing(const error_code &error) {
  return error == http::error::end_of_stream || error == beast::error::timeout ||
         error == asio::error::eof || error == asio::error::connection_reset ||
         error == asio::error::operation_aborted || error == asio::error::broken_pipe;
}

} // namespace

struct HttpServer::Impl {
  Impl(const Service &service, ServerLimits limits) : service(service), limits(limits) {}

  void acceptNext();
  void handOver(tcp::socket socket, Loop &loop);
  void runSlow(std::shared_ptr<Connection> connection);

  const Service &service;
  ServerLimits limits;
  std::vector<std::unique_ptr<Loop>> loops;
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> acceptRetry;
  size_t nextLoop = 0;
  asio::io_context slow{1};
  std::atomic<bool> stopped{false};
};

namespace {

class Connection : public std::enable_shared_from_this<Connection> {
public:
  Connection(tcp::socket socket, Loop &loop, HttpServer::Impl &server)
      : stream(std::move(socket)), loop(loop), server(server) {
    ++loop.connections;
    error_code error;
    tcp::endpoint peer = stream.socket().remote_endpoint(error);
    if (!error)
      peerAddress = peer.address().to_string();
  }
  ~Connection() {
    stopWaiting();
    --loop.connections;
  }

  /// Waits for the first byte of the next request: `first` for a new connection, whose
  /// headers get the header deadline from the accept on.
  void awaitRequest(bool first) {
    startWaiting();
    parser.emplace();
    parser->body_limit(server.limits.bodyLimit);
    if (first || buffer.size() > 0) {
      readHeader();
      return;
    }
    stream.expires_after(server.limits.idleTimeout);
    stream.async_read_some(buffer.prepare(4096), [self = shared_from_this()](error_code error,
                                                                           size_t n) {
      if (error)
        return self->close();
      self->buffer.commit(n);
      self->readHeader();
    });
  }

  /// Closes a connection that waits, to make room for a new one.
  void evict() {
    stopWaiting();
    error_code ignored;
    stream.socket().cancel(ignored);
    stream.socket().close(ignored);
  }

  /// Sends the reply that slow work left, on the connection's loop.
  void sendLate() { send(); }
  asio::any_io_executor executor() { return stream.get_executor(); }

  HttpResponse response;

private:
  /// Queues the connection as one that may be closed to make room: at the back while it waits
  /// for a request, at the front (first to go) once it is only draining.
  void startWaiting(bool draining = false) {
    if (!waitingAt)
      waitingAt = loop.waiting.insert(draining ? loop.waiting.begin() : loop.waiting.end(), this);
  }
  void stopWaiting() {
    if (waitingAt) {
      loop.waiting.erase(*waitingAt);
      waitingAt.reset();
    }
  }

  void readHeader() {
    stream.expires_after(server.limits.headerTimeout);
    http::async_read_header(stream, buffer, *parser,
                            [self = shared_from_this()](error_code error, size_t) {
                              if (error)
                                return self->refuse(error);
                              self->stopWaiting();
                              self->readBody();
                            });
  }

  void readBody() {
    if (parser->is_done())
      return onRequest();
    stream.expires_after(server.limits.transferTimeout);
    http::async_read(stream, buffer, *parser, [self = shared_from_this()](error_code error, size_t) {
      if (error)
        return self->refuse(error);
      self->onRequest();
    });
  }

  /// A request that could not be read: answered once when it was malformed or too big (and then
  /// the connection closes), not when the peer left or ran out of time.
  void refuse(const error_code &error) {
    stopWaiting();
    if (isClosing(error) || (error == http::error::partial_message && !parser->got_some()))
      return close();
    response = HttpResponse();
    replyStatusPage(response, error == http::error::body_limit ? 413 : 400);
    keepAlive = false;
    send();
  }

  void onRequest() {
    http::request<http::string_body> message = parser->release();
    keepAlive = message.keep_alive();
    version = message.version();
    HttpRequest request;
    response = HttpResponse();
    request.peerAddress = peerAddress;
    request.method = std::string(message.method_string());
    for (const auto &field : message)
      request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    request.body = std::move(message.body());
    if (!parseTarget(llvm::StringRef(message.target().data(), message.target().size()), request))
      replyStatusPage(response, 400);
    else
      server.service.handle(request, response);
    if (response.slowWork)
      return server.runSlow(shared_from_this());
    send();
  }

  void send() {
    stream.expires_after(server.limits.transferTimeout);
    if (response.file) {
      http::file_body::value_type body;
      beast::file file;
      file.native_handle(response.file.release());
      error_code error;
      body.reset(std::move(file), error);
      if (!error) {
        fileReply.emplace();
        copyHeaders(response, *fileReply);
        fileReply->version(version);
        fileReply->body() = std::move(body);
        fileReply->keep_alive(keepAlive);
        fileReply->prepare_payload();
        http::async_write(stream, *fileReply, [self = shared_from_this()](error_code error, size_t) {
          self->fileReply.reset();
          self->onWritten(error);
        });
        return;
      }
      replyStatusPage(response, 404);
    }
    stringReply.emplace();
    copyHeaders(response, *stringReply);
    stringReply->version(version);
    stringReply->body() = std::move(response.body);
    stringReply->keep_alive(keepAlive);
    stringReply->prepare_payload();
    http::async_write(stream, *stringReply, [self = shared_from_this()](error_code error, size_t) {
      self->stringReply.reset();
      self->onWritten(error);
    });
  }

  void onWritten(error_code error) {
    if (error || !keepAlive)
      return close();
    awaitRequest(false);
  }

  /// Ends the sending side, then reads and drops what the peer still sends for a short while:
  /// closing at once with unread bytes would reset the connection and lose the last reply.
  void close() {
    stopWaiting();
    error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    if (!stream.socket().is_open())
      return;
    startWaiting(true);
    stream.expires_after(kLingerTimeout);
    drain();
  }
  void drain() {
    stream.async_read_some(asio::buffer(scratch), [self = shared_from_this()](error_code error,
                                                                            size_t) {
      if (!error)
        self->drain();
    });
  }

  beast::tcp_stream stream;
  Loop &loop;
  HttpServer::Impl &server;
  beast::flat_buffer buffer;
  std::optional<http::request_parser<http::string_body>> parser;
  std::optional<http::response<http::string_body>> stringReply;
  std::optional<http::response<http::file_body>> fileReply;
  std::optional<std::list<Connection *>::iterator> waitingAt;
  char scratch[512];
  unsigned version = 11;
  bool keepAlive = false;
  std::string peerAddress;
};

/// What the descriptor limit leaves for connections.
size_t descriptorBudget() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return SIZE_MAX;
  return limit.rlim_cur > kReservedDescriptors * 2 ? limit.rlim_cur - kReservedDescriptors
                                                   : limit.rlim_cur / 2;
}

} // namespace

void HttpServer::Impl::handOver(tcp::socket socket, Loop &loop) {
  if (loop.connections >= loop.cap) {
    if (loop.waiting.empty())
      return; // every connection is busy: this one is closed as it goes out of scope
    loop.waiting.front()->evict();
  }
  error_code ignored;
  // Without it a file reply waits out the peer's delayed acknowledgement on every request.
  socket.set_option(tcp::no_delay(true), ignored);
  std::make_shared<Connection>(std::move(socket), loop, *this)->awaitRequest(true);
}

void HttpServer::Impl::acceptNext() {
  Loop &loop = *loops[nextLoop];
  nextLoop = (nextLoop + 1) % loops.size();
  acceptor->async_accept(loop.context, [this, &loop](error_code error, tcp::socket socket) {
    if (error == asio::error::operation_aborted || stopped)
      return;
    if (error) {
      // Out of descriptors, most likely: the connection stays queued, so try again shortly
      // instead of spinning on it.
      acceptRetry->expires_after(std::chrono::milliseconds(20));
      acceptRetry->async_wait([this](error_code error) {
        if (!error)
          acceptNext();
      });
      return;
    }
    asio::post(loop.context, [this, &loop, socket = std::move(socket)]() mutable {
      handOver(std::move(socket), loop);
    });
    acceptNext();
  });
}

void HttpServer::Impl::runSlow(std::shared_ptr<Connection> connection) {
  asio::post(slow, [connection = std::move(connection)]() mutable {
    HttpResponse &response = connection->response;
    // The origin header is the service's to set; the work's reply function would put "*" back.
    std::string origin;
    for (const auto &[name, value] : response.headers)
      if (llvm::StringRef(name).equals_insensitive("Access-Control-Allow-Origin"))
        origin = value;
    SlowWork work = std::exchange(response.slowWork, nullptr);
    work(response);
    if (!origin.empty())
      response.setHeader("Access-Control-Allow-Origin", origin);
    auto executor = connection->executor();
    asio::post(executor, [connection = std::move(connection)] { connection->sendLate(); });
  });
}

HttpServer::HttpServer(const Service &service, ServerLimits limits)
    : impl(std::make_unique<Impl>(service, limits)) {
  unsigned count = limits.loops ? limits.loops : std::thread::hardware_concurrency();
  if (count == 0)
    count = 1;
  size_t total = limits.connections ? limits.connections
                                    : std::min(kLoopConnections * count, descriptorBudget());
  for (unsigned i = 0; i < count; ++i) {
    impl->loops.push_back(std::make_unique<Loop>());
    impl->loops.back()->cap = std::max<size_t>(1, total / count + (i < total % count ? 1 : 0));
  }
  impl->acceptor.emplace(impl->loops.front()->context);
  impl->acceptRetry.emplace(impl->loops.front()->context);
}

HttpServer::~HttpServer() {
  stop();
  impl->acceptRetry.reset();
  impl->acceptor.reset();
  impl->loops.clear();
}

bool HttpServer::listen(const std::string &address, uint16_t port, std::string &error) {
  error_code code;
  asio::ip::address_v4 ip = asio::ip::make_address_v4(address, code);
  tcp::endpoint endpoint(ip, port);
  tcp::acceptor &acceptor = *impl->acceptor;
  if (!code)
    acceptor.open(endpoint.protocol(), code);
  // Lets a restarted server bind while old connections linger in TIME_WAIT; it never lets two
  // sockets listen on one port (that would be SO_REUSEPORT, which this server does not set).
  if (!code)
    acceptor.set_option(asio::socket_base::reuse_address(true), code);
  if (!code)
    acceptor.bind(endpoint, code);
  if (!code)
    acceptor.listen(asio::socket_base::max_listen_connections, code);
  if (code) {
    error = code.message();
    error_code ignored;
    acceptor.close(ignored);
    return false;
  }
  return true;
}

uint16_t HttpServer::port() const {
  error_code ignored;
  return impl->acceptor->local_endpoint(ignored).port();
}

void HttpServer::run() {
  impl->acceptNext();
  // A loop without a connection yet must wait for one, not return.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> idle;
  for (auto &loop : impl->loops)
    idle.push_back(asio::make_work_guard(loop->context));
  auto work = asio::make_work_guard(impl->slow);
  std::thread slowThread([this] { impl->slow.run(); });
  std::vector<std::thread> others;
  for (size_t i = 0; i + 1 < impl->loops.size(); ++i)
    others.emplace_back([&loop = *impl->loops[i]] { loop.context.run(); });
  impl->loops.back()->context.run();
  for (std::thread &thread : others)
    thread.join();
  work.reset();
  impl->slow.stop();
  slowThread.join();
}

void HttpServer::stop() {
  impl->stopped = true;
  for (auto &loop : impl->loops)
    loop->context.stop();
}

namespace {

/// The IPv4 address of every interface, in the order the system lists them; none when the
/// system cannot say.
std::vector<std::string> interfaceAddresses() {
  std::vector<std::string> addresses;
  ifaddrs *list = nullptr;
  if (getifaddrs(&list) != 0)
    return addresses;
  for (ifaddrs *entry = list; entry; entry = entry->ifa_next) {
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET)
      continue;
    char text[16];
    const auto *address = reinterpret_cast<const sockaddr_in *>(entry->ifa_addr);
    if (inet_ntop(AF_INET, &address->sin_addr, text, sizeof text))
      addresses.emplace_back(text);
  }
  freeifaddrs(list);
  return addresses;
}

} // namespace

void runServer() {
  const RuntimeConfig &config = sharedRecord->config;
  // The reader refuses ports above 65535; a negative one means the same as 0, any free port.
  uint16_t wanted = static_cast<uint16_t>(std::clamp(config.port, 0, 65535));
  if (!monitorState)
    drawServerIndexToken();

  // Built here and dropped on return: nothing of the server outlives one call.
  Service service = makeInspectionService();
  HttpServer server(service);
  const char *address = config.external ? "0.0.0.0" : "127.0.0.1";
  std::string error;
  bool listening = server.listen(address, wanted, error);
  int port = listening ? server.port() : wanted;

  std::vector<std::string> addresses;
  if (config.external)
    addresses = interfaceAddresses();
  std::puts("\nServer is running on:");
  if (!config.external)
    std::printf("  http://127.0.0.1:%d\n", port);
  for (const std::string &shown : addresses)
    std::printf("  http://%s:%d\n", shown.c_str(), port);
  if (!listening) {
    std::printf("tolvan: cannot listen on %s:%d: %s\n", address, port, error.c_str());
    std::fflush(stdout);
    std::exit(1);
  }
  std::fflush(stdout);
  service.answerAs(hostsFor(addresses, port));
  server.run();
}

} // namespace tolvan::server
