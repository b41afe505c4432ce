// The query-parameter getters over any decoded query: each either reads its parameter or sends a
// 422 reply whose body is valid JSON, whatever bytes the client sent.
#include "display/server/http.h"

#include "llvm/Support/JSON.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

using tolvan::server::getParam;
using tolvan::server::HttpRequest;
using tolvan::server::HttpResponse;

namespace {

// The server hands the getters names and values already decoded, so any byte can be in either.
// The input is split into parameters at 0x01 and into name and value at the first 0x02.
HttpRequest requestOf(const uint8_t *data, size_t size) {
  HttpRequest request;
  request.method = "GET";
  std::string text(reinterpret_cast<const char *>(data), size);
  size_t at = 0;
  while (at <= text.size()) {
    size_t end = text.find('\x01', at);
    if (end == std::string::npos)
      end = text.size();
    std::string param = text.substr(at, end - at);
    size_t split = param.find('\x02');
    if (split == std::string::npos)
      request.query.emplace_back(param, "");
    else
      request.query.emplace_back(param.substr(0, split), param.substr(split + 1));
    at = end + 1;
  }
  return request;
}

// A refused parameter must have been answered with 422 and a JSON body.
void checkRefusal(const HttpResponse &response) {
  if (response.status != 422)
    std::abort();
  llvm::Expected<llvm::json::Value> body = llvm::json::parse(response.body);
  if (!body)
    std::abort();
}

template <typename T> void readAs(const HttpRequest &request, llvm::StringRef name) {
  HttpResponse response;
  T value{};
  if (!getParam(request, response, name, value))
    checkRefusal(response);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  HttpRequest request = requestOf(data, size);
  // The names the routes ask for, and the first parameter's own name.
  for (llvm::StringRef name : {llvm::StringRef("id"), llvm::StringRef("file"),
                               llvm::StringRef(request.query.front().first)}) {
    readAs<uint64_t>(request, name);
    readAs<uint32_t>(request, name);
    readAs<std::string>(request, name);
  }
  return 0;
}
