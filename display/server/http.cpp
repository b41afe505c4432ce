#include "display/server/http.h"

#include "llvm/Support/FormatVariadic.h"
#include "llvm/Support/raw_ostream.h"

// Boost.URL's compiled part lives in this file alone. Like server.cpp, this may run before the
// file's dynamic initialisers (inside the library's constructor), and Boost.URL keeps no
// namespace-scope object that needs one.
#include <boost/url/parse.hpp>
#include <boost/url/src.hpp>

#include <cctype>
#include <limits>
#include <unistd.h>

namespace tolvan::server {

FileHandle &FileHandle::operator=(FileHandle &&other) noexcept {
  if (this != &other) {
    if (fd >= 0)
      ::close(fd);
    fd = other.release();
  }
  return *this;
}

FileHandle::~FileHandle() {
  if (fd >= 0)
    ::close(fd);
}

bool parseTarget(llvm::StringRef target, HttpRequest &out) {
  auto url = boost::urls::parse_uri_reference(boost::core::string_view(target.data(), target.size()));
  if (!url)
    return false;
  // Decoded here and nowhere else: a "%25" in the target stays a "%" in what the handlers see.
  out.path = url->path();
  boost::urls::encoding_opts plusAsBlank;
  plusAsBlank.space_as_plus = true;
  out.query.clear();
  // Boost.URL 1.81 reads past the target walking the parameters of an empty query before a
  // fragment ("?#"); an empty query has no parameter to give anyway.
  if (!url->encoded_query().empty())
    for (auto param : url->params(plusAsBlank))
      out.query.emplace_back(param.key, param.value);
  return true;
}

const std::string *HttpRequest::param(llvm::StringRef name) const {
  for (const auto &[key, value] : query)
    if (key == name)
      return &value;
  return nullptr;
}

llvm::StringRef HttpRequest::header(llvm::StringRef name) const {
  for (const auto &[key, value] : headers)
    if (llvm::StringRef(key).equals_insensitive(name))
      return value;
  return "";
}

void HttpResponse::setHeader(llvm::StringRef name, llvm::StringRef value) {
  for (auto &[key, old] : headers)
    if (llvm::StringRef(key).equals_insensitive(name)) {
      old = value.str();
      return;
    }
  headers.emplace_back(name.str(), value.str());
}

void HttpResponse::removeHeader(llvm::StringRef name) {
  std::erase_if(headers,
                [&](const auto &header) { return llvm::StringRef(header.first).equals_insensitive(name); });
}

int replyJson(HttpResponse &response, JsonReply reply) {
  response.setHeader("Access-Control-Allow-Origin", "*");
  response.contentType = "application/json";
  response.body.clear();
  llvm::raw_string_ostream text(response.body);
  text << reply.body; // compact, keys in byte order, as formatv("{0}") prints it
  text.flush();
  response.status = reply.status;
  return reply.status;
}

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Decimal digits after blanks and one optional sign; what follows is ignored. A minus takes the
// number's negative modulo 2^bits, so "-1" reads as the maximum.
template <typename T> bool readNumber(const std::string &text, T &value) {
  size_t i = 0;
  while (i < text.size() && isBlank(text[i]))
    ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-'))
    negative = text[i++] == '-';
  if (i == text.size() || !std::isdigit(static_cast<unsigned char>(text[i])))
    return false;
  T n = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    T digit = static_cast<T>(text[i] - '0');
    if (n > (std::numeric_limits<T>::max() - digit) / 10)
      return false;
    n = n * 10 + digit;
  }
  value = negative ? static_cast<T>(T{0} - n) : n;
  return true;
}

bool readText(const std::string &text, std::string &value) {
  size_t i = 0;
  while (i < text.size() && isBlank(text[i]))
    ++i;
  size_t end = i;
  while (end < text.size() && !isBlank(text[end]))
    ++end;
  if (end == i)
    return false;
  value = text.substr(i, end - i);
  return true;
}

void replyInvalid(HttpResponse &response, int status, llvm::StringRef name, llvm::StringRef text) {
  // The text is the client's, so it need not be UTF-8; a JSON string must be.
  std::string message = llvm::formatv("invalid param: {0}={1}\n", name, text).str();
  if (!llvm::json::isUTF8(message))
    message = llvm::json::fixUTF8(message);
  replyJson(response, {status, std::move(message)});
}

template <typename T, typename Read>
bool getParamWith(const HttpRequest &request, HttpResponse &response, llvm::StringRef name,
                  T &value, Read read) {
  const std::string *text = request.param(name);
  if (!text) {
    replyJson(response, {422, llvm::formatv("leak param: {0}\n", name).str()});
    return false;
  }
  if (!read(*text, value)) {
    replyInvalid(response, 422, name, *text);
    return false;
  }
  return true;
}

} // namespace

bool getParam(const HttpRequest &request, HttpResponse &response, llvm::StringRef name,
              uint64_t &value) {
  return getParamWith(request, response, name, value, readNumber<uint64_t>);
}

bool getParam(const HttpRequest &request, HttpResponse &response, llvm::StringRef name,
              uint32_t &value) {
  return getParamWith(request, response, name, value, readNumber<uint32_t>);
}

bool getParam(const HttpRequest &request, HttpResponse &response, llvm::StringRef name,
              std::string &value) {
  return getParamWith(request, response, name, value, readText);
}

bool getPathParam(const HttpRequest &request, HttpResponse &response, llvm::StringRef name,
                  std::string &value) {
  const std::string *text = request.param(name);
  // A path would be cut at its NUL by every system call, and so name another file than the one
  // asked for; it is refused before anything looks at it.
  if (text && text->find('\0') != std::string::npos) {
    replyInvalid(response, 400, name, *text);
    return false;
  }
  return getParamWith(request, response, name, value, [](const std::string &text, std::string &out) {
    out = text;
    return !text.empty();
  });
}

} // namespace tolvan::server
