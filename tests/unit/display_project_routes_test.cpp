#include "display/server/project_paths.h"
#include "display/server/routes.h"

#include "display_source_records.h"

#include "llvm/Support/JSON.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <atomic>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace tolvan::test {
namespace {

namespace fs = std::filesystem;
using server::HttpRequest;
using server::HttpResponse;
using server::Handler;

HttpResponse ask(Handler handler, const char *name, const std::string *value) {
  HttpRequest request;
  request.method = "GET";
  if (value)
    request.query.emplace_back(name, *value);
  HttpResponse response;
  int status = handler(request, response);
  EXPECT_EQ(status, response.status);
  return response;
}
HttpResponse listDir(const std::string &dir) { return ask(server::fetchProjectDir, "dir", &dir); }
HttpResponse getFile(const std::string &file) {
  return ask(server::fetchProjectFile, "file", &file);
}

/// What the server would send for a file reply: the bytes of the descriptor the handler opened.
std::string sentBytes(const HttpResponse &r) {
  std::string bytes;
  char buffer[4096];
  ssize_t n;
  for (off_t at = 0; (n = pread(r.file.get(), buffer, sizeof buffer, at)) > 0; at += n)
    bytes.append(buffer, static_cast<size_t>(n));
  return bytes;
}

std::string quoted(const char *message) { return std::string("\"") + message + "\""; }

void writeFile(const fs::path &p, const std::string &text) { std::ofstream(p) << text; }

/// A project tree beside its siblings:
///   root/proj/{a.c, notes.txt, sub/{b.txt}, fifo, to_outside -> ../outside,
///              to_secret -> ../outside/secret.txt, to_compiled -> ../outside/compiled.c}
///   root/proj2/x.c
///   root/outside/{secret.txt, compiled.c, shared.h}
class ProjectRoutes : public ::testing::Test {
protected:
  void SetUp() override {
    startTestRuntime();
    char pattern[] = "/tmp/tolvan-project-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    char real[PATH_MAX];
    ASSERT_NE(realpath(pattern, real), nullptr);
    root = real;
    chmod(root.c_str(), 0755);
    proj = root + "/proj";
    outside = root + "/outside";
    fs::create_directories(proj + "/sub");
    fs::create_directories(root + "/proj2");
    fs::create_directories(outside);
    writeFile(proj + "/a.c", "int main() {}\n");
    writeFile(proj + "/notes.txt", "notes\n");
    writeFile(proj + "/sub/b.txt", "b\n");
    writeFile(root + "/proj2/x.c", "x\n");
    writeFile(outside + "/secret.txt", "secret\n");
    writeFile(outside + "/compiled.c", "compiled\n");
    writeFile(outside + "/shared.h", "shared\n");
    ASSERT_EQ(mkfifo((proj + "/fifo").c_str(), 0644), 0);
    fs::create_symlink("../outside", proj + "/to_outside");
    fs::create_symlink("../outside/secret.txt", proj + "/to_secret");
    fs::create_symlink("../outside/compiled.c", proj + "/to_compiled");
    // The compiler names files by their real paths; one is compiled, one only shared.
    kit.module({kit.file(outside + "/compiled.c", {})}, {});
    kit.module({}, {kit.file(outside + "/shared.h", {})});
    sharedRecord->config.projectDir = proj;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::permissions(proj + "/locked", fs::perms::owner_all, ignored);
    fs::permissions(proj + "/locked.c", fs::perms::owner_all, ignored);
    fs::remove_all(root, ignored);
  }

  /// The status of `handler` for `value` as a user without override rights sees it: root reads
  /// and lists everything whatever its mode bits.
  int statusUnprivileged(Handler handler, const char *name, const std::string &value) {
    if (geteuid() != 0)
      return ask(handler, name, &value).status;
    pid_t pid = fork();
    if (pid == 0) {
      if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
        _exit(255);
      HttpRequest request;
      request.query.emplace_back(name, value);
      HttpResponse response;
      _exit(handler(request, response) - 200); // every status of these routes fits
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) + 200 : -1;
  }

  FreshMergedCache cache;
  SourceKit kit;
  std::string root, proj, outside;
};

std::set<std::pair<std::string, std::string>> entriesOf(const HttpResponse &r,
                                                        std::string *path = nullptr) {
  std::set<std::pair<std::string, std::string>> out;
  llvm::Expected<llvm::json::Value> v = llvm::json::parse(r.body);
  if (!v) {
    ADD_FAILURE() << llvm::toString(v.takeError());
    return out;
  }
  const llvm::json::Object *o = v->getAsObject();
  if (path)
    *path = o->getString("path").getValueOr("").str();
  for (const llvm::json::Value &e : *o->getArray("contents")) {
    const llvm::json::Object *entry = e.getAsObject();
    out.emplace(entry->getString("name")->str(), entry->getString("type")->str());
  }
  return out;
}

TEST_F(ProjectRoutes, ListsTheProjectWithoutDotsAndSpecialFiles) {
  HttpResponse r = listDir(proj);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.contentType, "application/json");
  std::string path;
  EXPECT_EQ(entriesOf(r, &path), (std::set<std::pair<std::string, std::string>>{
                                     {"a.c", "file"},
                                     {"notes.txt", "file"},
                                     {"sub", "directory"},
                                     {"to_outside", "symlink"},
                                     {"to_secret", "symlink"},
                                     {"to_compiled", "symlink"},
                                 }));
  EXPECT_EQ(path, proj);
  EXPECT_EQ(r.body.rfind(R"({"contents":[)", 0), 0u) << "keys in byte order";
}

TEST_F(ProjectRoutes, SubdirectoryOffersItsParent) {
  std::string path;
  EXPECT_EQ(entriesOf(listDir(proj + "/sub"), &path),
            (std::set<std::pair<std::string, std::string>>{{"..", "directory"},
                                                          {"b.txt", "file"}}));
  EXPECT_EQ(path, proj + "/sub");
  // Coming back up by ".." lands on the project itself, which offers no parent.
  EXPECT_EQ(entriesOf(listDir(proj + "/sub/.."), &path).count({"..", "directory"}), 0u);
  EXPECT_EQ(path, proj);
}

TEST_F(ProjectRoutes, NamesThatAreNotUtf8AreRepaired) {
  writeFile(proj + "/sub/bad\xff.c", "");
  EXPECT_EQ(entriesOf(listDir(proj + "/sub")).count({"bad\xef\xbf\xbd.c", "file"}), 1u);
}

TEST_F(ProjectRoutes, DirectoryRefusals) {
  struct Case {
    std::string dir;
    int status;
    const char *message;
  } cases[] = {
      {root + "/missing", 404, "directory not found"},
      {root + "/proj2", 403, "out of scope"}, // shares the project's name as a prefix
      {outside, 403, "out of scope"},
      {proj + "/to_outside", 403, "out of scope"},
      {proj + "/sub/../../outside", 403, "out of scope"},
      {outside + "/secret.txt", 403, "out of scope"}, // scope before type
      {proj + "/a.c", 415, "path is not directory"},
      {proj + "/fifo", 415, "path is not directory"},
  };
  for (const Case &c : cases) {
    HttpResponse r = listDir(c.dir);
    EXPECT_EQ(r.status, c.status) << c.dir;
    EXPECT_EQ(r.body, quoted(c.message)) << c.dir;
    EXPECT_EQ(r.contentType, "application/json");
  }
  HttpResponse missing = ask(server::fetchProjectDir, "dir", nullptr);
  EXPECT_EQ(missing.status, 422);
  EXPECT_EQ(missing.body, R"("leak param: dir\n")");
}

TEST_F(ProjectRoutes, UnreadableDirectoryIsAReadError) {
  fs::create_directory(proj + "/locked");
  chmod((proj + "/locked").c_str(), 0);
  EXPECT_EQ(statusUnprivileged(server::fetchProjectDir, "dir", proj + "/locked"), 400);
  if (geteuid() != 0) {
    EXPECT_EQ(listDir(proj + "/locked").body, quoted("read error"));
  }
}

TEST_F(ProjectRoutes, RelativeAndHomePathsAreResolvedFirst) {
  std::string cwd = fs::current_path();
  const char *home = getenv("HOME");
  std::string savedHome = home ? home : "";
  ASSERT_EQ(chdir(proj.c_str()), 0);
  setenv("HOME", (proj + "/sub").c_str(), 1);
  std::string relative, tilde;
  entriesOf(listDir("sub"), &relative);
  entriesOf(listDir("~/"), &tilde);
  HttpResponse up = listDir("..");
  ASSERT_EQ(chdir(cwd.c_str()), 0);
  if (home)
    setenv("HOME", savedHome.c_str(), 1);
  else
    unsetenv("HOME");
  EXPECT_EQ(relative, proj + "/sub");
  EXPECT_EQ(tilde, proj + "/sub");
  EXPECT_EQ(up.status, 403);
}

TEST_F(ProjectRoutes, WithoutProjectDirNothingIsListed) {
  sharedRecord->config.projectDir.clear();
  HttpResponse r = listDir(proj);
  EXPECT_EQ(r.status, 415);
  EXPECT_EQ(r.body, quoted("not enabled project-dir"));
  // A path that does not exist is told apart first.
  EXPECT_EQ(listDir(root + "/missing").status, 404);
}

TEST_F(ProjectRoutes, RootProjectHoldsEveryPath) {
  sharedRecord->config.projectDir = "/";
  EXPECT_EQ(listDir(outside).status, 200);
  EXPECT_EQ(getFile(outside + "/secret.txt").status, 200);
}

TEST_F(ProjectRoutes, SendsProjectFilesByTheirRealPath) {
  struct Case {
    std::string file;
    std::string served;
    const char *type;
  } cases[] = {
      {proj + "/a.c", proj + "/a.c", "application/octet-stream"},
      {proj + "/sub/../notes.txt", proj + "/notes.txt", "text/plain"},
      {outside + "/compiled.c", outside + "/compiled.c", "application/octet-stream"},
      {proj + "/to_compiled", outside + "/compiled.c", "application/octet-stream"},
      {outside + "/shared.h", outside + "/shared.h", "application/octet-stream"},
  };
  for (const Case &c : cases) {
    HttpResponse r = getFile(c.file);
    EXPECT_EQ(r.status, 200) << c.file << " " << r.body;
    ASSERT_TRUE(r.file) << c.file;
    std::ifstream expected(c.served);
    EXPECT_EQ(sentBytes(r), std::string(std::istreambuf_iterator<char>(expected), {})) << c.file;
    EXPECT_EQ(r.contentType, c.type) << c.file;
    ASSERT_EQ(r.headers.size(), 1u);
    EXPECT_EQ(r.headers[0], (std::pair<std::string, std::string>{
                                "Access-Control-Allow-Origin", "*"}));
  }
}

TEST_F(ProjectRoutes, FileRefusals) {
  struct Case {
    std::string file;
    int status;
    const char *message;
  } cases[] = {
      {proj + "/missing.c", 404, "file not found"},
      {proj + "/sub", 415, "path is not file"},
      {outside, 415, "path is not file"}, // type before scope
      {proj + "/fifo", 415, "path is not file"},
      {root + "/proj2/x.c", 403, "out of scope"},
      {outside + "/secret.txt", 403, "out of scope"},
      {proj + "/to_secret", 403, "out of scope"},
      {proj + "/../outside/secret.txt", 403, "out of scope"},
  };
  for (const Case &c : cases) {
    HttpResponse r = getFile(c.file);
    EXPECT_EQ(r.status, c.status) << c.file;
    EXPECT_EQ(r.body, quoted(c.message)) << c.file;
    EXPECT_FALSE(r.file) << c.file;
  }
  HttpResponse missing = ask(server::fetchProjectFile, "file", nullptr);
  EXPECT_EQ(missing.status, 422);
  EXPECT_EQ(missing.body, R"("leak param: file\n")");
}

TEST_F(ProjectRoutes, WithoutProjectDirOnlyCompiledFilesAreSent) {
  sharedRecord->config.projectDir.clear();
  EXPECT_EQ(getFile(outside + "/compiled.c").status, 200);
  EXPECT_EQ(getFile(outside + "/shared.h").status, 200);
  HttpResponse r = getFile(proj + "/a.c");
  EXPECT_EQ(r.status, 415);
  EXPECT_EQ(r.body, quoted("not enabled project-dir"));
}

TEST_F(ProjectRoutes, FileThatCannotBeOpenedIsNotFound) {
  writeFile(proj + "/locked.c", "x");
  chmod((proj + "/locked.c").c_str(), 0);
  EXPECT_EQ(statusUnprivileged(server::fetchProjectFile, "file", proj + "/locked.c"), 404);
}

// Names with blanks and other legal characters are whole names; a NUL would cut the name short
// (a.c%00.png served a.c) and is refused before anything is opened.
TEST_F(ProjectRoutes, BlanksAndNul) {
  writeFile(proj + "/with blank.c", "blank\n");
  writeFile(proj + "/ lead", "lead\n");
  HttpResponse blank = getFile(proj + "/with blank.c");
  ASSERT_EQ(blank.status, 200) << blank.body;
  EXPECT_EQ(sentBytes(blank), "blank\n");
  EXPECT_EQ(sentBytes(getFile(proj + "/ lead")), "lead\n");
  EXPECT_EQ(entriesOf(listDir(proj)).count({"with blank.c", "file"}), 1u);

  const std::string cut = proj + "/a.c" + std::string(1, '\0') + ".png";
  HttpResponse file = getFile(cut);
  EXPECT_EQ(file.status, 400);
  EXPECT_FALSE(file.file);
  EXPECT_EQ(file.body, "\"invalid param: file=" + proj + "/a.c\\u0000.png\\n\"");
  EXPECT_EQ(listDir(proj + std::string(1, '\0')).status, 400);
  EXPECT_EQ(server::openProjectPath(cut, server::PathKind::File).status, 400);
}

// The attack: while requests run, another thread keeps swapping a file inside the project for a
// link to a file outside it and back. Whatever the timing, a reply holds the inside file or is a
// refusal; the outside bytes never come out. The same for both ways of opening without links.
class SwapAttack : public ProjectRoutes, public ::testing::WithParamInterface<bool> {};

TEST_P(SwapAttack, NeverServesTheOutsideFile) {
  const std::string inside = proj + "/swapped.c";
  const std::string link = proj + "/swapped.link";
  const std::string plain = proj + "/swapped.plain";
  writeFile(plain, "inside\n");
  fs::create_symlink(outside + "/secret.txt", link);
  fs::copy_file(plain, inside);
  std::atomic<bool> done{false};
  std::thread swapper([&] {
    // rename() replaces atomically, so the name always exists, as a file or as the link.
    while (!done.load()) {
      fs::copy_file(plain, proj + "/swapped.tmp", fs::copy_options::overwrite_existing);
      rename((proj + "/swapped.tmp").c_str(), inside.c_str());
      fs::create_symlink(outside + "/secret.txt", proj + "/swapped.tmp2");
      rename((proj + "/swapped.tmp2").c_str(), inside.c_str());
    }
  });
  int served = 0;
  for (int i = 0; i < 5000; ++i) {
    std::string bytes;
    if (GetParam()) {
      HttpResponse r = getFile(inside);
      ASSERT_TRUE(r.status == 200 || r.status == 403 || r.status == 404) << r.status << r.body;
      if (r.status == 200)
        bytes = sentBytes(r);
    } else {
      // The walk that stands in for openat2 on older kernels, from the project directory.
      int top = open(proj.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      HttpResponse r;
      r.file = server::FileHandle(server::openByWalk(top, "swapped.c", O_RDONLY | O_NONBLOCK));
      close(top);
      if (r.file)
        bytes = sentBytes(r);
    }
    ASSERT_NE(bytes, "secret\n") << "request " << i;
    if (!bytes.empty()) {
      ++served;
      EXPECT_EQ(bytes, "inside\n");
    }
  }
  done = true;
  swapper.join();
  EXPECT_GT(served, 0);
}

INSTANTIATE_TEST_SUITE_P(Opens, SwapAttack, ::testing::Values(true, false),
                         [](const auto &info) { return info.param ? "Route" : "Walk"; });

// The walk follows no link in any component and never climbs out.
TEST_F(ProjectRoutes, WalkRefusesLinksAndDots) {
  int top = open(proj.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  for (const char *relative : {"to_secret", "to_outside/secret.txt", "../outside/secret.txt",
                               "sub/../a.c", "./a.c", "sub//b.txt"}) {
    int fd = server::openByWalk(top, relative, O_RDONLY);
    EXPECT_LT(fd, 0) << relative;
    if (fd >= 0)
      close(fd);
  }
  int fd = server::openByWalk(top, "sub/b.txt", O_RDONLY);
  EXPECT_GE(fd, 0);
  close(fd);
  close(top);
}

} // namespace
} // namespace tolvan::test
