//===- tests/support/ptrace.h - Whether the forking modes can run here ----------------------===//
//
// qemu-user has no ptrace: PTRACE_TRACEME fails there, and a child that then stopped itself
// would hang its parent for ever. The forking-mode tests ask this first and skip; on AArch64 they
// run for real in the VM (tools/vm).
//
//===----------------------------------------------------------------------------------------===//
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tolvan::test {

/// Whether a child of this process can ask to be traced by it.
inline bool ptraceWorks() {
  static const bool works = [] {
    pid_t pid = fork();
    if (pid == 0)
      _exit(ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) == 0 ? 0 : 1);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }();
  return works;
}

} // namespace tolvan::test

/// Skips the running test where the forking modes cannot run.
#define SKIP_WITHOUT_PTRACE()                                                                    \
  if (!::tolvan::test::ptraceWorks())                                                            \
  GTEST_SKIP() << "ptrace is not available here (qemu-user)"
