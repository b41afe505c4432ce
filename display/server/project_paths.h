//===- display/server/project_paths.h - Opening what a client names in the project ----------===//
//
// The path handling of /fetchProjectDir and /fetchProjectFile as plain functions, so that it can
// be driven without a server: the client's text is resolved to a real path, tested against the
// project directory, and then opened once, by a walk that follows no link, so that what is sent
// is the file that was tested even while the tree changes underneath.
//
//===----------------------------------------------------------------------------------------===//
#pragma once

#include "display/server/http.h"

#include <string>

namespace tolvan::server {

/// Opens `relative` (no leading "/") below the directory `directory` with `flags`, following no
/// symbolic link in any component and never leaving that directory: openat2 with
/// RESOLVE_BENEATH and RESOLVE_NO_SYMLINKS where the kernel has it, otherwise `openByWalk`. An
/// empty `relative` opens the directory itself. -1 with errno set on failure.
int openBeneath(int directory, const std::string &relative, int flags);

/// The walk without openat2: one component at a time with O_NOFOLLOW, refusing "." and "..".
int openByWalk(int directory, const std::string &relative, int flags);

enum class PathKind { Directory, File };

/// What a client's path names, opened: the descriptor to read, or the refusal to send.
struct OpenedPath {
  int status = 0;                ///< 0 when opened; otherwise the reply's status
  const char *message = nullptr; ///< the reply's JSON string; null: a status page
  FileHandle file;
  std::string path;              ///< the real path
};

/// The tests of the project routes for the text `text` of "dir" (Directory) or "file" (File), in
/// the order the replies promise: the real path, the project's scope (a compiled source file is
/// in scope wherever it lies), the kind; then the one open, whose kind is checked again on the
/// descriptor. A text holding a NUL gets 400 "invalid param" before all else.
OpenedPath openProjectPath(const std::string &text, PathKind kind);

} // namespace tolvan::server
