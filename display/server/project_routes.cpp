//===- display/server/project_routes.cpp - Walking the project directory --------------------===//
//
// The client names a directory or file by any text; what is tested and then served is always the
// real path of that text, so symbolic links, "." and ".." are resolved before the scope test sees
// the path and a link inside the project that points out of it is refused like its target. The
// scope test compares whole path components against the project directory, which start-up already
// replaced by its own real path. Before that test only the type of a file's real path is asked;
// nothing is opened or listed.
//
// The one way out of the project is a source file compiled into the program: the viewer must be
// able to show it wherever it lies, and the compiler has named it already.
//
//===----------------------------------------------------------------------------------------===//
#include "display/server/routes.h"

#include "display/views/json_text.h"
#include "recorder/merged_sources.h"
#include "recorder/runtime_state.h"
#include "store/shared_record.h"

#include "llvm/ADT/SmallString.h"
#include "llvm/Support/FileSystem.h"
#include "llvm/Support/Path.h"

#include <dirent.h>
#include <fcntl.h>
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

/// Opens `path` as it was checked. A component swapped for a link after the check would lead the
/// open elsewhere, so what was opened must still have that real path; -1 otherwise.
int openChecked(const std::string &path, int flags) {
  int fd = open(path.c_str(), flags | O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return -1;
  if (realPath("/proc/self/fd/" + std::to_string(fd)) != path) {
    close(fd);
    return -1;
  }
  return fd;
}

DIR *openCheckedDirectory(const std::string &path) {
  int fd = openChecked(path, O_DIRECTORY);
  if (fd < 0)
    return nullptr;
  DIR *listing = fdopendir(fd);
  if (!listing)
    close(fd);
  return listing;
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

int fetchProjectDir(const HttpRequest &request, HttpResponse &response) {
  std::string dir;
  if (!getParam(request, response, "dir", dir))
    return 422;
  std::string path = realPath(dir);
  if (path.empty())
    return replyJson(response, {404, "directory not found"});
  if (projectDir().empty())
    return replyJson(response, {415, "not enabled project-dir"});
  if (!insideProjectDir(path))
    return replyJson(response, {403, "out of scope"});
  bool isDirectory = false;
  if (llvm::sys::fs::is_directory(path, isDirectory) || !isDirectory)
    return replyJson(response, {415, "path is not directory"});
  DIR *listing = openCheckedDirectory(path);
  if (!listing)
    return replyJson(response, {400, "read error"});

  // The project directory is the top of the walk: its parent is not offered.
  bool atTop = path == projectDir();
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
                                          {"path", jsonText(llvm::StringRef(path))}}});
}

int fetchProjectFile(const HttpRequest &request, HttpResponse &response) {
  std::string file;
  if (!getParam(request, response, "file", file))
    return 422;
  std::string path = realPath(file);
  if (path.empty())
    return replyJson(response, {404, "file not found"});
  // Only the real path's type is asked here; its content is reached after the scope test alone.
  bool isFile = false;
  if (llvm::sys::fs::is_regular_file(path, isFile) || !isFile)
    return replyJson(response, {415, "path is not file"});
  if (!isCompiledFile(path)) {
    if (projectDir().empty())
      return replyJson(response, {415, "not enabled project-dir"});
    if (!insideProjectDir(path))
      return replyJson(response, {403, "out of scope"});
  }
  response.setHeader("Access-Control-Allow-Origin", "*");
  int fd = openChecked(path, O_NOFOLLOW);
  if (fd < 0) {
    response.status = 404;
    response.contentType = "text/plain";
    response.body = "404 Not Found";
    return 404;
  }
  close(fd);
  response.status = 200;
  response.contentType = contentTypeOf(path).str();
  response.filePath = path;
  return 200;
}

} // namespace tolvan::server
