//===- display/server/server.h - The inspection server --------------------------------------===//
//
// The HTTP server through which the browser viewer reads a finished recording ("Server") or the
// linked metadata alone ("ServerIndex"). It runs in the monitoring parent after the recording
// child has ended, or in place of the program, and never in a process that records.
//
//===----------------------------------------------------------------------------------------===//
#pragma once

#include "display/server/http.h"

namespace tolvan::server {

/// Prints where the server can be reached, then serves the route table on one event loop per
/// hardware thread, the last one on the calling thread, until the loops end. Listens on
/// "127.0.0.1", or on every interface when `external` is set, at the configured `port`; a port of
/// 0 or less, or one that cannot be bound, makes it return at once without a message.
void runServer();

/// The authorisation middleware: 0 to let the request go on, or the status of the reply it sent
/// (503 "AuthError" for a non-empty "Authorization" value that is not the run's token). Without
/// a run token ("ServerIndex") every value is let through.
int checkAuthorization(const HttpRequest &request, HttpResponse &response);

/// The cross-origin middleware: answers a preflight (OPTIONS) with 204 and sets
/// "Access-Control-Allow-Origin" to the request's "Origin", or "*" without one, on the others.
int allowCors(const HttpRequest &request, HttpResponse &response);

/// Middlewares and routes, matched on the exact path and method.
class Service {
public:
  /// The cross-origin middleware, `allowCors`.
  void allowCors();
  /// Adds a middleware; middlewares run in the order added, before any route.
  void use(Handler middleware);
  void addRoute(llvm::StringRef path, llvm::StringRef method, Handler handler);

  /// Runs the middlewares until one answers, then the route's handler. A path outside the table
  /// gets a 404 status page and a known path with another method a 405 one; no handler runs for
  /// either. Returns the status sent.
  int handle(const HttpRequest &request, HttpResponse &response) const;

private:
  struct Route {
    std::string path;
    std::string method;
    Handler handler;
  };
  std::vector<Handler> middlewares;
  std::vector<Route> routes;
};

/// The inspection service: `allowCors`, then `checkAuthorization`, then the route table.
Service makeInspectionService();

/// Fills `response` with a small HTML page that names the status, as the answer of a request
/// that no handler took. Returns the status.
int replyStatusPage(HttpResponse &response, int status);

} // namespace tolvan::server
