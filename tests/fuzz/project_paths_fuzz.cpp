// The request target of the project routes, as a client sends it (percent-encoded bytes, NUL,
// "..", links), read by the server's own target reader and answered by the two handlers: whatever
// the target, nothing outside the project directory is sent or listed. The project holds links
// that lead out of it.
//
//   <root>/proj/{a.c, sub/b.txt, to_a -> a.c, to_outside -> ../outside,
//                to_secret -> ../outside/secret.txt, loop -> loop}
//   <root>/proj2/x.c
//   <root>/outside/secret.txt
#include "display/server/routes.h"

#include "recorder/runtime.h"
#include "store/shared_record.h"

#include "llvm/Support/JSON.h"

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

bool inProject(llvm::StringRef path) {
  return path.startswith(gProject) && (path.size() == gProject.size() || path[gProject.size()] == '/');
}

void check(bool holds) {
  if (!holds)
    std::abort();
}

void make(const std::string &path, const char *text) { check(bool(std::ofstream(path) << text)); }

// The real path of what `fd` has open.
std::string openedPath(int fd) {
  char path[PATH_MAX];
  ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path, sizeof path);
  check(n > 0 && n < static_cast<ssize_t>(sizeof path));
  return std::string(path, static_cast<size_t>(n));
}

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
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  HttpRequest request;
  request.method = "GET";
  if (!parseTarget(llvm::StringRef(reinterpret_cast<const char *>(data), size), request))
    return 0;
  // The other routes read a recording, which this process has not made.
  Handler handler = request.path == "/fetchProjectDir"    ? fetchProjectDir
                    : request.path == "/fetchProjectFile" ? fetchProjectFile
                                                          : nullptr;
  if (!handler)
    return -1;
  HttpResponse response;
  int status = handler(request, response);
  check(status == response.status);
  if (response.file)
    check(status == 200 && inProject(openedPath(response.file.get())));
  if (handler == fetchProjectDir && status == 200) {
    llvm::Expected<llvm::json::Value> body = llvm::json::parse(response.body);
    check(bool(body));
    const llvm::json::Object *reply = body->getAsObject();
    llvm::Optional<llvm::StringRef> path = reply ? reply->getString("path") : llvm::None;
    check(path && inProject(*path));
  }
  return 0;
}
