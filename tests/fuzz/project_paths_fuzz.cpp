// The request target of the project routes, as a client sends it (percent-encoded bytes, NUL,
// "..", links), through the inspection service: whatever the target, nothing outside the project
// directory is served or listed. The project holds links that lead out of it.
//
//   <root>/proj/{a.c, sub/b.txt, to_a -> a.c, to_outside -> ../outside,
//                to_secret -> ../outside/secret.txt, loop -> loop}
//   <root>/proj2/x.c
//   <root>/outside/secret.txt
#include "display/server/server.h"

#include "recorder/runtime.h"
#include "store/shared_record.h"

#include "llvm/Support/JSON.h"

#include <boost/url/parse.hpp>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using namespace tolvan;
using namespace tolvan::server;

namespace {

std::string gProject;
const Service *gService;

// The request as the server's target reader (server.cpp) makes it: path and parameters
// percent-decoded, "+" read as a blank. False for a target that is not a URL. This is the one step
// to point at the server's own reader once that is a function of its own.
bool requestFor(llvm::StringRef target, HttpRequest &request) {
  auto url = boost::urls::parse_uri_reference(boost::core::string_view(target.data(), target.size()));
  if (!url)
    return false;
  request.method = "GET";
  request.path = url->path();
  boost::urls::encoding_opts plusAsBlank;
  plusAsBlank.space_as_plus = true;
  if (!url->encoded_query().empty())
    for (auto param : url->params(plusAsBlank))
      request.query.emplace_back(param.key, param.value);
  return true;
}

bool inProject(llvm::StringRef path) {
  return path.startswith(gProject) && (path.size() == gProject.size() || path[gProject.size()] == '/');
}

void check(bool holds) {
  if (!holds)
    std::abort();
}

void make(const std::string &path, const char *text) { check(bool(std::ofstream(path) << text)); }

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  initRuntime(R"({"mode":"Debug","version":3001002})");
  char pattern[] = "/tmp/tolvan-fuzz-project-XXXXXX";
  char real[PATH_MAX];
  check(mkdtemp(pattern) && realpath(pattern, real));
  std::string root = real;
  gProject = root + "/proj";
  for (const char *dir : {"/proj", "/proj/sub", "/proj2", "/outside"})
    check(mkdir((root + dir).c_str(), 0755) == 0);
  make(gProject + "/a.c", "int main() {}\n");
  make(gProject + "/sub/b.txt", "b\n");
  make(root + "/proj2/x.c", "x\n");
  make(root + "/outside/secret.txt", "secret\n");
  for (auto [target, name] : {std::pair{"a.c", "to_a"}, {"../outside", "to_outside"},
                              {"../outside/secret.txt", "to_secret"}, {"loop", "loop"}})
    check(symlink(target, (gProject + "/" + name).c_str()) == 0);
  // Relative targets are taken from the working directory, as in the program.
  check(chdir(gProject.c_str()) == 0);
  sharedRecord->config.projectDir = gProject;
  static const Service service = makeInspectionService();
  gService = &service;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  HttpRequest request;
  if (!requestFor(llvm::StringRef(reinterpret_cast<const char *>(data), size), request))
    return 0;
  // The other routes read a recording, which this process has not made.
  if (request.path != "/fetchProjectDir" && request.path != "/fetchProjectFile")
    return -1;
  HttpResponse response;
  int status = gService->handle(request, response);
  check(status == response.status);
  if (!response.filePath.empty())
    check(status == 200 && inProject(response.filePath));
  if (request.path == "/fetchProjectDir" && status == 200) {
    llvm::Expected<llvm::json::Value> body = llvm::json::parse(response.body);
    check(bool(body));
    const llvm::json::Object *reply = body->getAsObject();
    llvm::Optional<llvm::StringRef> path = reply ? reply->getString("path") : llvm::None;
    check(path && inProject(*path));
  }
  return 0;
}
