//===- tests/unit/fork_helpers.h - Tests that run in two processes at once ------------------===//
#pragma once

#include <atomic>
#include <cstdio>
#include <functional>
#include <string>
#include <chrono>
#include <csignal>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tolvan::test {

// A child that hangs is killed after a minute and counts as failed; gives the exit status, or -1.
inline int waitForChild(pid_t pid) {
  for (int i = 0; i < 6000; ++i) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid)
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (r < 0)
      return -1;
    usleep(10000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

// Both processes start together; a process that never sees the start gives up after a minute.
inline bool awaitStart(const std::atomic<int> &go) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (go.load() == 0)
    if (std::chrono::steady_clock::now() > deadline)
      return false;
  return true;
}

struct ChildOutcome {
  int status; ///< as waitpid gives it
  std::string output;
};

/// Runs `body` in a forked child whose standard output goes into a pipe; a body that returns ends
/// the child with status 99.
inline ChildOutcome runInChild(const std::function<void()> &body) {
  std::fflush(stdout);
  int fds[2];
  if (pipe(fds) != 0)
    return {-1, "pipe failed"};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    body();
    std::fflush(stdout);
    _exit(99);
  }
  close(fds[1]);
  ChildOutcome outcome{};
  char buffer[256];
  ssize_t n;
  while ((n = read(fds[0], buffer, sizeof buffer)) > 0)
    outcome.output.append(buffer, static_cast<size_t>(n));
  close(fds[0]);
  waitpid(pid, &outcome.status, 0);
  return outcome;
}

} // namespace tolvan::test
