// The request dispatch of the inspection server, apart from the socket code so that the
// middlewares and the table can be driven without a network.
#include "display/server/routes.h"
#include "display/server/server.h"
#include "recorder/monitor.h"

#include <sodium.h>

#include <cstring>

namespace tolvan::server {

int allowCors(const HttpRequest &request, HttpResponse &response) {
  llvm::StringRef origin = request.header("Origin");
  response.setHeader("Access-Control-Allow-Origin", origin.empty() ? "*" : origin);
  if (request.method != "OPTIONS")
    return 0;
  // Echoing what the preflight asks for lets the viewer send its token header from any origin.
  llvm::StringRef method = request.header("Access-Control-Request-Method");
  llvm::StringRef headers = request.header("Access-Control-Request-Headers");
  response.setHeader("Access-Control-Allow-Methods",
                     method.empty() ? "OPTIONS, HEAD, GET, POST, PUT, DELETE, PATCH" : method);
  response.setHeader("Access-Control-Allow-Headers", headers.empty() ? "Content-Type" : headers);
  response.status = 204;
  return 204;
}

int checkAuthorization(const HttpRequest &request, HttpResponse &response) {
  llvm::StringRef value = request.header("Authorization");
  if (value.empty())
    return 0;
  // "ServerIndex" has no run and so no token; a viewer that sends one must still be served.
  if (!monitorState)
    return 0;
  llvm::StringRef token(monitorState->authToken);
  // Constant time, so that the reply's timing tells nothing about how much of a guess matched.
  if (value.size() == token.size() && sodium_memcmp(value.data(), token.data(), token.size()) == 0)
    return 0;
  return replyJson(response, {503, "AuthError"});
}

void Service::allowCors() { middlewares.push_back(server::allowCors); }

void Service::use(Handler middleware) { middlewares.push_back(middleware); }

void Service::addRoute(llvm::StringRef path, llvm::StringRef method, Handler handler) {
  routes.push_back({path.str(), method.str(), handler});
}

int Service::handle(const HttpRequest &request, HttpResponse &response) const {
  for (Handler middleware : middlewares)
    if (int status = middleware(request, response)) {
      response.status = status;
      return status;
    }
  bool pathKnown = false;
  for (const Route &route : routes) {
    if (route.path != request.path)
      continue;
    pathKnown = true;
    if (route.method != request.method)
      continue;
    int status = route.handler(request, response);
    if (status >= 100 && status <= 599)
      response.status = status;
    return response.status;
  }
  return replyStatusPage(response, pathKnown ? 405 : 404);
}

Service makeInspectionService() {
  Service service;
  service.allowCors();
  service.use(checkAuthorization);
#define TOLVAN_ROUTE(method, path, handler) service.addRoute(path, method, handler);
#include "display/server/routes.inc"
#undef TOLVAN_ROUTE
  return service;
}

namespace {

const char *reasonOf(int status) {
  switch (status) {
  case 400: return "Bad Request";
  case 404: return "Not Found";
  case 405: return "Method Not Allowed";
  case 413: return "Payload Too Large";
  case 500: return "Internal Server Error";
  default: return "Error";
  }
}

} // namespace

int replyStatusPage(HttpResponse &response, int status) {
  std::string title = std::to_string(status) + " " + reasonOf(status);
  response.status = status;
  response.contentType = "text/html";
  response.filePath.clear();
  response.body = "<!DOCTYPE html>\n<html>\n<head>\n  <title>" + title +
                  "</title>\n</head>\n<body>\n  <center><h1>" + title +
                  "</h1></center>\n</body>\n</html>\n";
  return status;
}

} // namespace tolvan::server
