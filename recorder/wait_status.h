//===- recorder/wait_status.h - A waitpid status, decoded once -------------------------------===//
//
// The trace loop asks several questions of each status word (did the task end, how, is it a
// system-call stop, a ptrace event, a signal); the macros of <sys/wait.h> answer them from bits
// that overlap, so the word is decoded once into this value and the loop asks it by name. The
// system-call stops are told apart only with PTRACE_O_TRACESYSGOOD, which sets bit 7 of their
// stop signal, so that a SIGTRAP of the program is never taken for one.
//
//===----------------------------------------------------------------------------------------===//
#pragma once

#include <csignal>
#include <sys/wait.h>

namespace tolvan {

class WaitStatus {
public:
  enum Kind {
    Exited,      ///< ended by exit or a return from main; exitCode()
    Killed,      ///< ended by a signal; termSignal()
    SyscallStop, ///< the entry or exit of a system call
    EventStop,   ///< a ptrace event (clone, fork, exec, seccomp ...); ptraceEvent()
    SignalStop,  ///< a signal on its way to the task, or a group stop; stopSignal()
    Other,       ///< any other word, such as a continued task
  };

  constexpr explicit WaitStatus(int raw) : raw_(raw) {}

  constexpr Kind kind() const {
    if (WIFEXITED(raw_))
      return Exited;
    if (WIFSIGNALED(raw_))
      return Killed;
    if (!WIFSTOPPED(raw_))
      return Other;
    if (WSTOPSIG(raw_) == (SIGTRAP | 0x80))
      return SyscallStop;
    if (ptraceEvent() != 0)
      return EventStop;
    return SignalStop;
  }

  constexpr int exitCode() const { return kind() == Exited ? WEXITSTATUS(raw_) : -1; }
  constexpr int termSignal() const { return kind() == Killed ? WTERMSIG(raw_) : 0; }
  /// The signal of a SignalStop; 0 for every other kind.
  constexpr int stopSignal() const { return kind() == SignalStop ? WSTOPSIG(raw_) : 0; }
  /// The PTRACE_EVENT_* number of an EventStop; 0 for every other kind.
  constexpr int ptraceEvent() const {
    return WIFSTOPPED(raw_) && WSTOPSIG(raw_) == SIGTRAP ? (raw_ >> 16) & 0xff : 0;
  }
  constexpr int raw() const { return raw_; }

private:
  int raw_;
};

} // namespace tolvan
