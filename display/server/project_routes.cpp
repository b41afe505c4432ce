//===- display/server/project_routes.cpp - Walking the project directory --------------------===//
//
// The client names a directory or file by any text; what is tested is always the real path of
// that text, so symbolic links, "." and ".." are resolved before the scope test sees the path and
// a link inside the project that points out of it is refused like its target. The scope test
// compares whole path components against the project directory, which start-up already replaced
// by its own real path. Before that test only the type of a file's real path is asked; nothing is
// opened or listed. After it the path is opened once, following no link (a real path has none, so
// a link found then was put there since), and the listing or the reply reads that descriptor.
//
// The one way out of the project is a source file compiled into the program: the viewer must be
// able to show it wherever it lies, and the compiler has named it already.
//
//===----------------------------------------------------------------------------------------===//
#include "display/server/project_paths.h"
#include "display/server/routes.h"

#include "display/views/json_text.h"
#include "recorder/merged_sources.h"
#include "recorder/runtime_state.h"
#include "store/shared_record.h"

#include "llvm/ADT/SmallString.h"
#include "llvm/Support/FileSystem.h"
#include "llvm/Support/Path.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tolvan::server {

using llvm::json::Array;
using llvm::json::Object;

namespace {

/// The canonical absolute path of `text` ("~" expanded, links, "." and ".." resolved, relative
/// text taken from the working directory); the empty text on any error, a missing path included.
std::string realPath(llvm::StringRef text) {
  llvm::SmallString<256> resolved;
  if (llvm::sys::fs::real_path(text, resolved, /*expand_tilde=*/true))
    return {};
  return std::string(resolved.str());
}

const std::string &projectDir() { return sharedRecord->config.projectDir; }

/// Whether the real path `path` is the project directory or lies below it. Compares whole
/// components, so "/p/app2" is not inside "/p/app"; every path is inside "/".
bool insideProjectDir(llvm::StringRef path) {
  llvm::StringRef dir = projectDir();
  if (dir.empty() || !path.startswith(dir))
    return false;
  return path.size() == dir.size() || dir.back() == '/' || path[dir.size()] == '/';
}

bool isCompiledFile(const std::string &path) {
  uint64_t hash = nameHash(path.data(), path.size());
  return findCompiledFile(hash) || lookupMergedMetadata(hash);
}

/// The content type by the file's suffix; unknown and absent suffixes send plain bytes.
llvm::StringRef contentTypeOf(llvm::StringRef path) {
  static const std::pair<llvm::StringRef, llvm::StringRef> kTypes[] = {
      {".html", "text/html"},        {".htm", "text/html"},
      {".txt", "text/plain"},        {".css", "text/css"},
      {".csv", "text/csv"},          {".md", "text/markdown"},
      {".js", "text/javascript"},    {".json", "application/json"},
      {".xml", "text/xml"},          {".pdf", "application/pdf"},
      {".png", "image/png"},         {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},       {".gif", "image/gif"},
      {".bmp", "image/bmp"},         {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},      {".webp", "image/webp"},
      {".mp4", "video/mp4"},         {".zip", "application/zip"},
      {".gz", "application/gzip"},   {".tar", "application/x-tar"},
  };
  llvm::StringRef suffix = llvm::sys::path::extension(path);
  for (const auto &[ext, type] : kTypes)
    if (suffix.equals_insensitive(ext))
      return type;
  return "application/octet-stream";
}

} // namespace

int openByWalk(int directory, const std::string &relative, int flags) {
  if (relative.empty())
    return openat(directory, ".", flags | O_CLOEXEC);
  FileHandle current;
  int at = directory;
  size_t start = 0;
  for (;;) {
    size_t end = relative.find('/', start);
    bool last = end == std::string::npos;
    std::string name = relative.substr(start, last ? std::string::npos : end - start);
    if (name.empty() || name == "." || name == "..") {
      errno = EXDEV;
      return -1;
    }
    int next = openat(at, name.c_str(),
                      (last ? flags : O_PATH | O_DIRECTORY) | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 || last)
      return next;
    current = FileHandle(next);
    at = next;
    start = end + 1;
  }
}

int openBeneath(int directory, const std::string &relative, int flags) {
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const char *name = relative.empty() ? "." : relative.c_str();
  long fd = syscall(SYS_openat2, directory, name, &how, sizeof how);
  if (fd >= 0 || (errno != ENOSYS && errno != EPERM))
    return static_cast<int>(fd);
  // Kernels before 5.6 (and emulators and filters that do not pass the call on).
  return openByWalk(directory, relative, flags);
}

namespace {

/// Opens the real path `path` once, without following a link: below the project directory for a
/// path in scope, below "/" for a compiled file outside it.
FileHandle openRealPath(const std::string &path, bool inProject, int flags) {
  const std::string &top = inProject ? projectDir() : std::string("/");
  FileHandle base(open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!base)
    return {};
  std::string relative = path.substr(std::min(path.size(), top.size()));
  while (!relative.empty() && relative.front() == '/')
    relative.erase(0, 1);
  return FileHandle(openBeneath(base.get(), relative, flags));
}

OpenedPath refusal(int status, const char *message) {
  OpenedPath out;
  out.status = status;
  out.message = message;
  return out;
}

} // namespace

OpenedPath openProjectPath(const std::string &text, PathKind kind) {
  if (text.find('\0') != std::string::npos)
    return refusal(400, "invalid param");
  bool directory = kind == PathKind::Directory;
  OpenedPath out;
  out.path = realPath(text);
  if (out.path.empty())
    return refusal(404, directory ? "directory not found" : "file not found");
  bool inProject = true;
  if (directory) {
    if (projectDir().empty())
      return refusal(415, "not enabled project-dir");
    if (!insideProjectDir(out.path))
      return refusal(403, "out of scope");
    bool isDirectory = false;
    if (llvm::sys::fs::is_directory(out.path, isDirectory) || !isDirectory)
      return refusal(415, "path is not directory");
  } else {
    // Only the real path's type is asked here; its content is reached after the scope test alone.
    bool isFile = false;
    if (llvm::sys::fs::is_regular_file(out.path, isFile) || !isFile)
      return refusal(415, "path is not file");
    inProject = insideProjectDir(out.path);
    if (!inProject && !isCompiledFile(out.path)) {
      if (projectDir().empty())
        return refusal(415, "not enabled project-dir");
      return refusal(403, "out of scope");
    }
  }
  // Non-blocking, so that a pipe put in the file's place cannot hold the open up.
  int flags = O_RDONLY | O_NOCTTY | O_NONBLOCK | (directory ? O_DIRECTORY : 0);
  out.file = openRealPath(out.path, inProject, flags);
  if (!out.file)
    return directory ? refusal(400, "read error") : refusal(404, nullptr);
  struct stat info;
  if (fstat(out.file.get(), &info) != 0)
    return directory ? refusal(400, "read error") : refusal(404, nullptr);
  if (directory ? !S_ISDIR(info.st_mode) : !S_ISREG(info.st_mode))
    return refusal(415, directory ? "path is not directory" : "path is not file");
  return out;
}

int fetchProjectDir(const HttpRequest &request, HttpResponse &response) {
  std::string dir;
  if (!getPathParam(request, response, "dir", dir))
    return response.status;
  OpenedPath opened = openProjectPath(dir, PathKind::Directory);
  if (opened.status)
    return replyJson(response, {opened.status, opened.message});
  DIR *listing = fdopendir(opened.file.get());
  if (!listing)
    return replyJson(response, {400, "read error"});
  opened.file.release(); // closedir closes it

  // The project directory is the top of the walk: its parent is not offered.
  bool atTop = opened.path == projectDir();
  Array contents;
  while (const dirent *entry = readdir(listing)) {
    llvm::StringRef name = entry->d_name;
    if (name == "." || (atTop && name == ".."))
      continue;
    const char *type;
    switch (entry->d_type) {
    case DT_DIR:
      type = "directory";
      break;
    case DT_LNK:
      type = "symlink";
      break;
    case DT_REG:
      type = "file";
      break;
    default:
      continue; // pipes, sockets, devices and what the file system does not say are not shown
    }
    contents.push_back(Object{{"name", jsonText(name)}, {"type", type}});
  }
  closedir(listing);
  return replyJson(response, {200, Object{{"contents", std::move(contents)},
                                          {"path", jsonText(llvm::StringRef(opened.path))}}});
}

int fetchProjectFile(const HttpRequest &request, HttpResponse &response) {
  std::string file;
  if (!getPathParam(request, response, "file", file))
    return response.status;
  OpenedPath opened = openProjectPath(file, PathKind::File);
  if (opened.status == 404 && !opened.message) {
    response.setHeader("Access-Control-Allow-Origin", "*");
    response.status = 404;
    response.contentType = "text/plain";
    response.body = "404 Not Found";
    return 404;
  }
  if (opened.status)
    return replyJson(response, {opened.status, opened.message});
  response.setHeader("Access-Control-Allow-Origin", "*");
  response.status = 200;
  response.contentType = contentTypeOf(opened.path).str();
  response.file = std::move(opened.file);
  return 200;
}

} // namespace tolvan::server
