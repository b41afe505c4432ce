//===- display/server/http.h - Requests, replies and parameters of the inspection server ----===//
//
// The HTTP layer (server.cpp, on Boost.Beast) turns each request into an HttpRequest with its
// query already percent-decoded, runs the route's handler on a worker thread and sends the
// HttpResponse the handler filled. Handlers return the status of the reply they sent.
//
//===----------------------------------------------------------------------------------------===//
#pragma once

#include "llvm/ADT/StringRef.h"
#include "llvm/Support/JSON.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tolvan::server {

struct HttpRequest {
  std::string method; ///< "GET", "POST", ...
  std::string path;   ///< without the query
  /// Query parameters in the order received, names and values percent-decoded.
  std::vector<std::pair<std::string, std::string>> query;
  /// Header fields in the order received; names as sent (compare them case-insensitively).
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  /// The client's IP address as text, "127.0.0.1" for a local IPv4 peer.
  std::string peerAddress;

  /// The first query parameter of that name, or null.
  const std::string *param(llvm::StringRef name) const;
  /// The first header of that name (case-insensitive), or the empty text.
  llvm::StringRef header(llvm::StringRef name) const;
};

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string contentType;
  std::string body;
  /// When not empty, the server sends this file as the body (with contentType) instead of body.
  std::string filePath;

  /// Sets a header, replacing one of the same name.
  void setHeader(llvm::StringRef name, llvm::StringRef value);
};

/// A route's handler: fills the response and returns its status.
using Handler = int (*)(const HttpRequest &request, HttpResponse &response);

/// The argument of replyJson.
struct JsonReply {
  int32_t status;
  llvm::json::Value body;
};

/// Sends `reply` as JSON: "Access-Control-Allow-Origin: *", content type "application/json",
/// the compact text of the body. Returns the status.
int replyJson(HttpResponse &response, JsonReply reply);

/// The three getters of query parameters. False when the parameter is missing or cannot be read;
/// the 422 reply has then been sent already.
bool getParam(const HttpRequest &request, HttpResponse &response, llvm::StringRef name,
              uint64_t &value);
bool getParam(const HttpRequest &request, HttpResponse &response, llvm::StringRef name,
              uint32_t &value);
bool getParam(const HttpRequest &request, HttpResponse &response, llvm::StringRef name,
              std::string &value);

} // namespace tolvan::server
