//===- display/server/rebuild_route.h - Running the configured build commands ---------------===//
//
// A build command is the configured text "directory:program arg...": the directory up to the
// first colon, taken as it is, then the arguments split at blanks (" \t\n\v\f\r"). Each command
// runs in a child of its own through the search path, never through a shell, and nothing of a
// request reaches its text.
//
// The server is multi-threaded, so another thread may hold the stdio locks at the moment of the
// fork. The child therefore touches no stdio and allocates nothing: the argument vector is built
// before the fork, and the echo line and error reports go out through write(2).
//
//===----------------------------------------------------------------------------------------===//
#pragma once

#include <cstdint>

namespace tolvan::server {

/// Runs one command of `length` bytes at `text` and waits for it. Gives 0 when it exited with
/// status 0, else its exit status, or 1 for a format error (no colon, or an empty text), a
/// command killed by a signal, or a child that could not be started.
int runBuildCommand(const char *text, uint64_t length);

/// The child's side: enters `directory`, prints "<directory>: " and the echo of `argv`, then
/// replaces itself with argv[0]. Never returns; every failure ends the child with status 1.
[[noreturn]] void runInDirectory(const char *directory, char **argv);

/// Writes each element of the null-terminated `argv` followed by one space, then a newline, on
/// standard output.
void printArguments(char **argv);

} // namespace tolvan::server
