//===- display/server/server.h - The inspection server --------------------------------------===//
//
// The HTTP server through which the browser viewer reads a finished recording ("Server") or the
// linked metadata alone ("ServerIndex"). It runs in the monitoring parent after the recording
// child has ended, or in place of the program, and never in a process that records.
//
//===----------------------------------------------------------------------------------------===//
#pragma once

#include "display/server/http.h"

#include <chrono>
#include <memory>

namespace tolvan::server {

/// Prints where the server can be reached, then serves the route table on one event loop per
/// hardware thread, the last one on the calling thread, until the loops end. Listens on one
/// socket, at "127.0.0.1", or at "0.0.0.0" when `external` is set, on the configured `port`, or
/// on a port the system picks when that is 0. A port that cannot be had prints the address lines,
/// then "tolvan: cannot listen on <address>:<port>: <reason>", and ends the run with status 1.
void runServer();

/// The token a request must carry to rebuild, and that a present "Authorization" must equal: the
/// run's token, or in "ServerIndex" (no run) one drawn when the server starts.
llvm::StringRef runToken();
/// Whether `value` is exactly `runToken` (never for an empty token).
bool isRunToken(llvm::StringRef value);
/// Draws the "ServerIndex" token; runServer calls it when there is no run.
void drawServerIndexToken();

/// Eight bytes from the system's random source, as one number.
uint64_t drawRandom64();

/// The authorisation middleware: 0 to let the request go on, or the status of the reply it sent
/// (503 "AuthError" for a non-empty "Authorization" value that is not `runToken`).
int checkAuthorization(const HttpRequest &request, HttpResponse &response);

/// Middlewares and routes, matched on the exact path and method, behind the host and origin test.
class Service {
public:
  /// The "host:port" texts the server answers to (compared case-insensitively). A request whose
  /// "Host" is none of them, or whose "Origin" is not "http://" and one of them, is refused with
  /// 403 before any middleware; an empty list refuses every request.
  void answerAs(std::vector<std::string> hosts);
  /// Adds a middleware; middlewares run in the order added, before any route.
  void use(Handler middleware);
  void addRoute(llvm::StringRef path, llvm::StringRef method, Handler handler);

  /// Tests host and origin, answers a preflight (OPTIONS) from the server's own origin with 204,
  /// runs the middlewares until one answers, then the route's handler. A path outside the table
  /// gets a 404 status page and a known path with another method a 405 one; no handler runs for
  /// either. Every reply that passed the test carries "Access-Control-Allow-Origin" with the
  /// server's own origin (the request's "Origin", or "http://" and its "Host"), never "*"; a
  /// refused one carries none. Returns the status sent (0 while `slowWork` is pending).
  int handle(const HttpRequest &request, HttpResponse &response) const;

private:
  bool ownHost(llvm::StringRef host) const;
  int dispatch(const HttpRequest &request, HttpResponse &response) const;
  struct Route {
    std::string path;
    std::string method;
    Handler handler;
  };
  std::vector<std::string> hosts;
  std::vector<Handler> middlewares;
  std::vector<Route> routes;
};

/// The inspection service: `checkAuthorization`, then the route table. `answerAs` is left to
/// the caller, who knows the port.
Service makeInspectionService();

/// The hosts a server on `port` answers to: "127.0.0.1" and "localhost", and with `external` the
/// IPv4 address of every interface (`addresses`), each with ":port"; on port 80 also without it.
std::vector<std::string> hostsFor(const std::vector<std::string> &addresses, int port);

/// How long the server waits and how much it holds; the defaults are the inspection server's.
struct ServerLimits {
  /// Event loops; 0: one per hardware thread.
  unsigned loops = 0;
  /// Connections at once over all loops; 0: 1024 per loop, fewer when the descriptor limit says
  /// so. Past it, a new connection closes the loop's connection that has waited longest for a
  /// request, or is itself closed when every connection is busy.
  size_t connections = 0;
  /// A request's headers must be complete this long after its first byte, or after the accept
  /// for a connection's first request.
  std::chrono::milliseconds headerTimeout{5000};
  /// A kept-alive connection with no new request is closed after this.
  std::chrono::milliseconds idleTimeout{75000};
  /// The body of a request, and the whole of a reply, must pass within this.
  std::chrono::milliseconds transferTimeout{60000};
  /// Bodies above this get 413.
  uint64_t bodyLimit = 1 << 20;
};

/// The sockets and loops of an HTTP server for `service`: one listening socket, whose connections
/// are handed to the loops in turn, and one thread beside them for slow work, one job at a time.
class HttpServer {
public:
  explicit HttpServer(const Service &service, ServerLimits limits = {});
  ~HttpServer();
  HttpServer(const HttpServer &) = delete;
  HttpServer &operator=(const HttpServer &) = delete;

  /// Binds and listens on the IPv4 `address` and `port` (0: any free one). False with the
  /// system's reason in `error` when the port cannot be had.
  bool listen(const std::string &address, uint16_t port, std::string &error);
  /// The port actually bound.
  uint16_t port() const;
  /// Serves until `stop`, the last loop on the calling thread.
  void run();
  /// Ends `run`; callable from any thread.
  void stop();

  struct Impl; ///< the sockets and loops, in server.cpp

private:
  std::unique_ptr<Impl> impl;
};
/// Fills `response` with a small HTML page that names the status, as the answer of a request
/// that no handler took. Returns the status.
int replyStatusPage(HttpResponse &response, int status);

} // namespace tolvan::server
