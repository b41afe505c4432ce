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

/// An open file descriptor, closed when its handle goes.
class FileHandle {
public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd(fd) {}
  FileHandle(FileHandle &&other) noexcept : fd(other.release()) {}
  FileHandle &operator=(FileHandle &&other) noexcept;
  FileHandle(const FileHandle &) = delete;
  FileHandle &operator=(const FileHandle &) = delete;
  ~FileHandle();

  int get() const { return fd; }
  explicit operator bool() const { return fd >= 0; }
  /// Gives the descriptor up to the caller.
  int release() {
    int out = fd;
    fd = -1;
    return out;
  }

private:
  int fd = -1;
};

struct HttpResponse;

/// Work that must not hold up an event loop: it fills the response and returns its status.
using SlowWork = int (*)(HttpResponse &response);

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string contentType;
  std::string body;
  /// When open, the server sends this file's bytes as the body (with contentType) instead of
  /// body; it is the very file the handler checked, never reopened by name.
  FileHandle file;
  /// When set, the handler has not answered yet: the server runs this on a thread of its own,
  /// off the event loops, and sends the response it leaves.
  SlowWork slowWork = nullptr;

  /// Sets a header, replacing one of the same name.
  void setHeader(llvm::StringRef name, llvm::StringRef value);
  /// Removes every header of that name.
  void removeHeader(llvm::StringRef name);
};

/// A route's handler: fills the response and returns its status.
using Handler = int (*)(const HttpRequest &request, HttpResponse &response);

/// Reads a request target ("/path?query") into `out`: the path and every query parameter
/// percent-decoded exactly once ("+" reads as a blank, as forms send it). False for a target that
/// is not a URL reference. Needs no socket, so the target handling can be driven on its own.
bool parseTarget(llvm::StringRef target, HttpRequest &out);

/// The argument of replyJson.
struct JsonReply {
  int32_t status;
  llvm::json::Value body;
};

/// Sends `reply` as JSON: "Access-Control-Allow-Origin: *", content type "application/json",
/// the compact text of the body. Returns the status. (The service replaces "*" with the server's
/// own origin before anything is sent, see Service::handle.)
int replyJson(HttpResponse &response, JsonReply reply);

/// The three getters of query parameters. False when the parameter is missing or cannot be read;
/// the 422 reply has then been sent already.
bool getParam(const HttpRequest &request, HttpResponse &response, llvm::StringRef name,
              uint64_t &value);
bool getParam(const HttpRequest &request, HttpResponse &response, llvm::StringRef name,
              uint32_t &value);
bool getParam(const HttpRequest &request, HttpResponse &response, llvm::StringRef name,
              std::string &value);

/// The getter of a path parameter ("file", "dir"): the whole decoded text, blanks included, since
/// file names may hold them. Missing: 422 "leak param: {0}\n"; empty: 422 "invalid param:
/// {0}={1}\n"; holding a NUL, which no path can, 400 with the same "invalid param" text.
bool getPathParam(const HttpRequest &request, HttpResponse &response, llvm::StringRef name,
                  std::string &value);

} // namespace tolvan::server
