// The viewer's page, its two files, the launch message and the run's totals.
#include "display/end_of_run.h"
#include "display/server/routes.h"
#include "display/server/server.h"
#include "recorder/monitor.h"
#include "store/config.h"
#include "store/shared_record.h"

#include "llvm/ADT/SmallString.h"
#include "llvm/Support/Path.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvan::server {

namespace {

const char htmlPageTemplate[] =
    "\n<!DOCTYPE html>\n<html>\n  <head>\n    <meta charset=\"utf-8\" />\n"
    "    <title>%s</title>\n"
    "    <link rel=\"icon\" href=\"/icon.png\" type=\"image/png\" />\n  </head>\n  <body>\n"
    "      <script nonce=\"%lX\">\n        let vscode = undefined\n"
    "        let extension_version = %lu\n        let ip_address = \"\"\n      </script>\n"
    "      <script src=\"/index.js\" defer></script>\n  </body>\n</html>\n";
static_assert(sizeof htmlPageTemplate - 1 == 363);

/// The page title's budget in bytes, counted before escaping.
constexpr size_t kTitleLimit = 126;

/// The words of the recorded program's command line, each with a blank after it, as far as they
/// fit. "ServerIndex" has recorded no program, so its title is empty.
std::string pageTitle() {
  std::string title;
  if (!monitorState)
    return title;
  for (int64_t i = 0; i < monitorState->argc && monitorState->argv[i]; ++i) {
    size_t n = std::strlen(monitorState->argv[i]);
    if (title.size() + n + 1 > kTitleLimit)
      break;
    title.append(monitorState->argv[i], n);
    title.push_back(' ');
  }
  return title;
}

std::string escapeHtml(llvm::StringRef text) {
  std::string out;
  for (char c : text) {
    switch (c) {
    case '&': out += "&amp;"; break;
    case '<': out += "&lt;"; break;
    case '>': out += "&gt;"; break;
    case '"': out += "&quot;"; break;
    case '\'': out += "&#39;"; break;
    default: out.push_back(c);
    }
  }
  return out;
}

llvm::json::Value jsonText(llvm::StringRef text) {
  return llvm::json::isUTF8(text) ? text.str() : llvm::json::fixUTF8(text);
}

/// Answers with the file `name` of the "lib" folder of "tn-path": the server sends the bytes of
/// the file opened here, or a 404 page when it is not a readable file.
int serveLibFile(HttpResponse &response, const char *name, const char *contentType) {
  llvm::SmallString<256> path(sharedRecord->config.tnPath);
  llvm::sys::path::append(path, "lib", name);
  response.contentType = contentType;
  response.setHeader("Access-Control-Allow-Origin", "*");
  FileHandle file(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  struct stat info;
  if (!file || fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode))
    return replyStatusPage(response, 404);
  response.file = std::move(file);
  response.status = 200;
  return 200;
}

} // namespace

uint64_t drawRandom64() {
  uint64_t value = 0;
  if (getrandom(&value, sizeof value, GRND_NONBLOCK) == sizeof value)
    return value;
  // The pool is not ready (early boot) or the call was cut short: waiting for it once is better
  // than a number that could be guessed.
  if (getrandom(&value, sizeof value, 0) == sizeof value)
    return value;
  return value ^ static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&value));
}

int serveIndexPage(const HttpRequest &, HttpResponse &response) {
  uint64_t nonce = drawRandom64();
  response.contentType = "text/html";
  std::string title = escapeHtml(pageTitle());
  std::string page(sizeof htmlPageTemplate + title.size() + 40, '\0');
  int length = std::snprintf(page.data(), page.size(), htmlPageTemplate, title.c_str(),
                             static_cast<unsigned long>(nonce),
                             static_cast<unsigned long>(kLibraryVersion));
  page.resize(static_cast<size_t>(length));
  response.setHeader("Access-Control-Allow-Origin", "*");
  response.body = std::move(page);
  response.status = 200;
  return 200;
}

int serveScript(const HttpRequest &, HttpResponse &response) {
  return serveLibFile(response, "index.js", "application/javascript");
}

int serveIcon(const HttpRequest &, HttpResponse &response) {
  return serveLibFile(response, "icon.png", "image/png");
}

int fetchLaunchMessage(const HttpRequest &, HttpResponse &response) {
  llvm::json::Object message{{"auth", runToken().str()},
                             {"projectDir", jsonText(sharedRecord->config.projectDir)},
                             {"version", static_cast<int64_t>(kLibraryVersion)}};
  return replyJson(response, {200, std::move(message)});
}

int fetchSummary(const HttpRequest &, HttpResponse &response) {
  SummaryFigures figures = summaryFigures();
  llvm::json::Object summary{{"FuncNum", figures.funcNum},
                             {"TFrameNum", figures.tFrameNum},
                             {"MemoryUsage", figures.memoryUsage},
                             {"TimeUsage", figures.timeUsage}};
  return replyJson(response, {200, std::move(summary)});
}

} // namespace tolvan::server
