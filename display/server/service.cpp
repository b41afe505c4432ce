// The request dispatch of the inspection server, apart from the socket code so that the
// middlewares and the table can be driven without a network.
#include "display/server/routes.h"
#include "display/server/server.h"
#include "recorder/monitor.h"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace tolvan::server {

namespace {

/// The "ServerIndex" token as "%lX" text; zero bytes (usable before any initialiser) until drawn.
char serverIndexToken[24];

/// A refusal of the host and origin test: no cross-origin header, so no page of another origin
/// can read even the refusal.
int refuse(HttpResponse &response, const char *message) {
  replyJson(response, {403, message});
  response.removeHeader("Access-Control-Allow-Origin");
  return 403;
}

} // namespace

llvm::StringRef runToken() {
  return monitorState ? llvm::StringRef(monitorState->authToken) : llvm::StringRef(serverIndexToken);
}

void drawServerIndexToken() {
  std::snprintf(serverIndexToken, sizeof serverIndexToken, "%lX",
                static_cast<unsigned long>(drawRandom64()));
}

bool isRunToken(llvm::StringRef value) {
  llvm::StringRef token = runToken();
  // Constant time, so that the reply's timing tells nothing about how much of a guess matched.
  return !token.empty() && value.size() == token.size() &&
         sodium_memcmp(value.data(), token.data(), token.size()) == 0;
}

int checkAuthorization(const HttpRequest &request, HttpResponse &response) {
  llvm::StringRef value = request.header("Authorization");
  if (value.empty() || isRunToken(value))
    return 0;
  return replyJson(response, {503, "AuthError"});
}

void Service::answerAs(std::vector<std::string> names) { hosts = std::move(names); }

void Service::use(Handler middleware) { middlewares.push_back(middleware); }

void Service::addRoute(llvm::StringRef path, llvm::StringRef method, Handler handler) {
  routes.push_back({path.str(), method.str(), handler});
}

bool Service::ownHost(llvm::StringRef host) const {
  for (const std::string &own : hosts)
    if (host.equals_insensitive(own))
      return true;
  return false;
}

int Service::handle(const HttpRequest &request, HttpResponse &response) const {
  // A page of any origin can make the browser send a request here, and a name rebound to
  // 127.0.0.1 makes it a same-origin one for that page; only the Host tells the second apart,
  // only the Origin the first. Programs that send no Origin (curl, scripts) are local and pass.
  llvm::StringRef host = request.header("Host");
  if (!ownHost(host))
    return refuse(response, "unknown host");
  llvm::StringRef origin = request.header("Origin");
  if (!origin.empty() && !(origin.consume_front_insensitive("http://") && ownHost(origin)))
    return refuse(response, "foreign origin");
  std::string ownOrigin = "http://" + (origin.empty() ? host : origin).str();
  int status = dispatch(request, response);
  response.setHeader("Access-Control-Allow-Origin", ownOrigin);
  return status;
}

int Service::dispatch(const HttpRequest &request, HttpResponse &response) const {
  if (request.method == "OPTIONS") {
    // A fixed answer: what the viewer sends, not whatever the preflight asks for.
    response.setHeader("Access-Control-Allow-Methods", "GET, POST");
    response.setHeader("Access-Control-Allow-Headers", "Authorization, Content-Type");
    response.status = 204;
    return 204;
  }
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
    return response.slowWork ? 0 : response.status;
  }
  return replyStatusPage(response, pathKnown ? 405 : 404);
}

std::vector<std::string> hostsFor(const std::vector<std::string> &addresses, int port) {
  std::vector<std::string> names{"127.0.0.1", "localhost"};
  for (const std::string &address : addresses)
    if (std::find(names.begin(), names.end(), address) == names.end())
      names.push_back(address);
  std::vector<std::string> hosts;
  for (const std::string &name : names) {
    hosts.push_back(name + ":" + std::to_string(port));
    // A browser leaves the default port out of "Host" and "Origin".
    if (port == 80)
      hosts.push_back(name);
  }
  return hosts;
}

Service makeInspectionService() {
  Service service;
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
  response.file = FileHandle();
  response.body = "<!DOCTYPE html>\n<html>\n<head>\n  <title>" + title +
                  "</title>\n</head>\n<body>\n  <center><h1>" + title +
                  "</h1></center>\n</body>\n</html>\n";
  return status;
}

} // namespace tolvan::server
