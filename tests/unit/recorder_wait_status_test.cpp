// The trace loop's reading of waitpid's status words, as the kernel writes them: above all, a
// system-call stop is told only by its 0x80 bit, never by SIGTRAP alone.
#include "recorder/wait_status.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/ptrace.h>

using tolvan::WaitStatus;

namespace {

constexpr int stopped(int signal, int event = 0) { return event << 16 | signal << 8 | 0x7f; }

TEST(WaitStatus, EachWordHasOneKindAndItsValue) {
  struct Case {
    const char *name;
    int raw;
    WaitStatus::Kind kind;
    int value; ///< the exit code, signal or event of that kind
  };
  const Case cases[] = {
      {"exit 0", 0, WaitStatus::Exited, 0},
      {"exit 3", 3 << 8, WaitStatus::Exited, 3},
      {"SIGKILL", SIGKILL, WaitStatus::Killed, SIGKILL},
      {"SIGSEGV with a core", 0x80 | SIGSEGV, WaitStatus::Killed, SIGSEGV},
      {"system call", stopped(SIGTRAP | 0x80), WaitStatus::SyscallStop, 0},
      {"the program's SIGTRAP", stopped(SIGTRAP), WaitStatus::SignalStop, SIGTRAP},
      {"SIGSTOP", stopped(SIGSTOP), WaitStatus::SignalStop, SIGSTOP},
      {"clone", stopped(SIGTRAP, PTRACE_EVENT_CLONE), WaitStatus::EventStop, PTRACE_EVENT_CLONE},
      {"seccomp", stopped(SIGTRAP, PTRACE_EVENT_SECCOMP), WaitStatus::EventStop,
       PTRACE_EVENT_SECCOMP},
      {"exec", stopped(SIGTRAP, PTRACE_EVENT_EXEC), WaitStatus::EventStop, PTRACE_EVENT_EXEC},
      {"continued", 0xffff, WaitStatus::Other, 0},
  };
  for (const Case &c : cases) {
    WaitStatus s(c.raw);
    EXPECT_EQ(s.kind(), c.kind) << c.name;
    EXPECT_EQ(s.raw(), c.raw) << c.name;
    EXPECT_EQ(s.exitCode(), c.kind == WaitStatus::Exited ? c.value : -1) << c.name;
    EXPECT_EQ(s.termSignal(), c.kind == WaitStatus::Killed ? c.value : 0) << c.name;
    EXPECT_EQ(s.stopSignal(), c.kind == WaitStatus::SignalStop ? c.value : 0) << c.name;
    EXPECT_EQ(s.ptraceEvent(), c.kind == WaitStatus::EventStop ? c.value : 0) << c.name;
  }
}

} // namespace
