#include "monitor/tracer.h"

#include "monitor/mapping_call_filter.h"
#include "monitor/wait_status.h"
#include "monitor_arch.h"
#include "store/shared_record.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <elf.h>
#include <sys/ptrace.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>
#include <unordered_map>

namespace tolvan {

MonitorState *monitorState;

void createMonitorState(int pid, int argc, char **argv) {
  auto *state = new MonitorState();
  state->argv = argv;
  state->argc = argc;
  initRegionTree(state->regions);
  monitorState = state;

  uint64_t m = nextMoment();
  state->initialReadMoment = m;
  readProcMaps(state->regions, static_cast<unsigned>(pid), 0, kNoMoment, m);
}

namespace {

/// Stops whose signal GETSIGINFO must tell apart: one of these on its way to the task, or the
/// group stop it caused. Every other signal stop is a delivery.
bool isStopSignal(int signal) {
  return signal == SIGSTOP || signal == SIGTSTP || signal == SIGTTIN || signal == SIGTTOU;
}

arch::SyscallRegisters readRegisters(pid_t tid) {
  arch::SyscallRegisters regs{};
  iovec io{&regs, sizeof regs};
  ptrace(PTRACE_GETREGSET, tid, reinterpret_cast<void *>(NT_PRSTATUS), &io);
  return regs;
}

/// Follows every task of the recorded program. With the child's seccomp filter in place the tasks
/// run on (PTRACE_CONT) and stop only at the entry of a mapping call, which is then stepped to its
/// exit; without it every call stops at its entry and its exit, as under PTRACE_SYSCALL alone.
/// Every signal that is not one of the monitor's own stops is handed to the task as it came.
class Tracer {
public:
  explicit Tracer(pid_t pid) : pid_(pid) { tasks_[pid] = Task{}; }

  int run() {
    for (;;) {
      int raw = 0;
      // The parent's own handlers for the terminating signals interrupt the wait; that only
      // means the child got its copy of the signal, which the loop hands on at its stop.
      pid_t tid = waitpid(-1, &raw, __WALL);
      if (tid < 0) {
        if (errno == EINTR)
          continue;
        return ended_ ? result_ : kNoChildStatus;
      }
      WaitStatus status(raw);
      if (status.kind() == WaitStatus::Exited || status.kind() == WaitStatus::Killed) {
        taskEnded(tid, status);
        // The program's forked processes carry its filter and need a tracer to the end.
        if (ended_ && tasks_.empty())
          return result_;
        continue;
      }
      // Without WUNTRACED only tracees report stops. One not met yet is a new task whose first
      // stop came before its creator's clone event.
      auto task = tasks_.find(tid);
      if (task == tasks_.end())
        task = tasks_.emplace(tid, Task{false, isThreadOfProgram(tid)}).first;
      stopped(tid, task->second, status);
    }
  }

private:
  /// One traced task: a thread of the program, or a task of a process it forked.
  struct Task {
    bool started = false;   ///< its first stop has been seen
    bool ownThread = true;  ///< a thread of the recorded process, whose calls the table follows
    bool inCall = false;    ///< without the filter: between a call's entry and exit stops
    bool stepping = false;  ///< a mapping call is on its way to its exit stop
    arch::SyscallRegisters entry{}; ///< that call's registers at its entry
  };

  bool isThreadOfProgram(pid_t tid) {
    char path[48];
    std::snprintf(path, sizeof path, "/proc/%d/task/%d", static_cast<int>(pid_),
                  static_cast<int>(tid));
    return access(path, F_OK) == 0;
  }

  void taskEnded(pid_t tid, const WaitStatus &status) {
    tasks_.erase(tid);
    if (tid != pid_)
      return; // another thread, or a process the program forked: only the program's end counts
    ended_ = true;
    if (status.kind() == WaitStatus::Exited) {
      result_ = status.exitCode();
      return;
    }
    std::printf("killed %d\n", status.termSignal());
    std::fflush(stdout);
    result_ = WEXITSTATUS(status.raw()); // the exit-code byte of a kill status: 0
  }

  void stopped(pid_t tid, Task &task, const WaitStatus &status) {
    bool first = !task.started;
    task.started = true;
    if (tid == pid_) {
      monitorState->childStopped = true;
      if (first)
        setOptions();
    } else if (first && status.stopSignal() == SIGSTOP) {
      // A task traced from its start is stopped with a SIGSTOP of the kernel's, not the program's.
      resume(tid, task, 0);
      return;
    }

    switch (status.kind()) {
    case WaitStatus::SyscallStop:
      syscallStop(tid, task);
      return;
    case WaitStatus::EventStop:
      eventStop(tid, task, status.ptraceEvent());
      return;
    case WaitStatus::SignalStop: {
      int signal = status.stopSignal();
      siginfo_t info;
      // A group stop has no signal to deliver; giving one back would start a second stop. The
      // task runs on from it: one traced since its start (not seized) cannot be held there and
      // the monitor told when it is continued.
      if (isStopSignal(signal) && ptrace(PTRACE_GETSIGINFO, tid, nullptr, &info) != 0)
        signal = 0;
      resume(tid, task, signal);
      return;
    }
    default:
      std::printf("other %d\n", status.raw());
      std::fflush(stdout);
      ptrace(PTRACE_CONT, tid, nullptr, nullptr);
      return;
    }
  }

  // Options take effect at the child's first stop, which its own SIGCONT makes; the filter was
  // installed just before it, so no mapping call has been handed to a tracer without them. The
  // seccomp stops are asked for even where the child says it has no filter: a filtered call
  // stopped between its entry and exit stops is still seen, where one never handed to a tracer
  // would fail.
  void setOptions() {
    errno = 0;
    long word = ptrace(PTRACE_PEEKDATA, pid_, &mappingCallFilterInstalled, nullptr);
    filtered_ = errno == 0 && word == 1;
    long options = PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXEC |
                   PTRACE_O_EXITKILL | PTRACE_O_TRACESECCOMP;
    // Forked processes keep the filter, and need a tracer for its calls.
    if (filtered_)
      options |= PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK;
    ptrace(PTRACE_SETOPTIONS, pid_, nullptr, reinterpret_cast<void *>(options));
  }

  // A failed request is not reported: the next wait tells what became of the task.
  void resume(pid_t tid, const Task &task, int signal) {
    __ptrace_request request = filtered_ && !task.stepping ? PTRACE_CONT : PTRACE_SYSCALL;
    ptrace(request, tid, nullptr, reinterpret_cast<void *>(static_cast<intptr_t>(signal)));
  }

  void syscallStop(pid_t tid, Task &task) {
    if (!task.ownThread) {
      resume(tid, task, 0);
      return;
    }
    if (filtered_ || task.inCall) {
      // The exit of a call: with the filter only a stepped call stops here.
      task.inCall = false;
      if (task.stepping) {
        task.stepping = false;
        callReturned(tid, task.entry);
      }
    } else {
      task.inCall = true;
      task.entry = readRegisters(tid);
      task.stepping = isMappingCall(task.entry.number());
    }
    resume(tid, task, 0);
  }

  void eventStop(pid_t tid, Task &task, int event) {
    switch (event) {
    case PTRACE_EVENT_SECCOMP:
      // The filter stops only the mapping calls; stepping one to its exit (PTRACE_SYSCALL)
      // shows its result. The program's forked processes carry the filter too, but their
      // mappings are not the program's.
      if (task.ownThread) {
        task.entry = readRegisters(tid);
        task.stepping = true;
      }
      break;
    case PTRACE_EVENT_CLONE:
    case PTRACE_EVENT_FORK:
    case PTRACE_EVENT_VFORK: {
      unsigned long child = 0;
      ptrace(PTRACE_GETEVENTMSG, tid, nullptr, &child);
      pid_t created = static_cast<pid_t>(child);
      if (created > 0 && tasks_.find(created) == tasks_.end())
        tasks_[created] = Task{false, event == PTRACE_EVENT_CLONE && isThreadOfProgram(created)};
      break;
    }
    case PTRACE_EVENT_EXEC: {
      // The thread that ran exec takes over the leader's id, and its own id is gone; it is
      // still inside exec, whose exit stop comes next.
      unsigned long former = 0;
      ptrace(PTRACE_GETEVENTMSG, tid, nullptr, &former);
      auto execing = tasks_.find(static_cast<pid_t>(former));
      if (static_cast<pid_t>(former) != tid && execing != tasks_.end()) {
        task = execing->second;
        tasks_.erase(execing);
      }
      break;
    }
    default:
      break;
    }
    resume(tid, task, 0);
  }

  void refresh(uint64_t lo, uint64_t hi) {
    uint64_t m = nextMoment();
    refreshRegions(monitorState->regions, static_cast<unsigned>(pid_), lo, hi, m);
  }

  // At the exit stop of a mapping call. Calls that failed take no moment, except munmap, whose
  // range is read whatever the result.
  void callReturned(pid_t tid, const arch::SyscallRegisters &entry) {
    const arch::SyscallRegisters exit = readRegisters(tid);
    switch (entry.number()) {
    case arch::kSysBrk: {
      uint64_t newBreak = exit.result();
      uint64_t lastEnd;
      {
        RegionTable &table = monitorState->regions;
        SpinLockGuard guard(table.lock);
        RegionTable::Node *below = table.lastNotAbove({newBreak, kNoMoment});
        if (!below || below->record.end >= newBreak)
          return;
        lastEnd = below->record.end;
      }
      refresh(lastEnd, newBreak);
      return;
    }
    case arch::kSysMunmap:
      refresh(entry.argument(0), entry.argument(0) + entry.argument(1));
      return;
    case arch::kSysMremap:
      if (static_cast<int64_t>(exit.result()) > 0)
        remapped(exit.result(), exit.result() + exit.argument(2));
      return;
    case arch::kSysMmap:
      if (static_cast<int64_t>(exit.result()) > 0)
        refresh(exit.result(), exit.result() + exit.argument(1));
      return;
    case arch::kSysMprotect:
      if (exit.result() == 0)
        refresh(entry.argument(0), entry.argument(0) + entry.argument(1));
      return;
    default:
      return;
    }
  }

  // The records at the new address die first, so the refresh finds nothing stale there and
  // reads exactly the new range; the old range is not read again.
  void remapped(uint64_t lo, uint64_t hi) {
    RegionTable &table = monitorState->regions;
    uint64_t m = nextMoment();
    printRegions(table);
    retireRegionsAt(table, lo, m);
    refreshRegions(table, static_cast<unsigned>(pid_), lo, hi, m);
    printRegions(table);
  }

  pid_t pid_;
  std::unordered_map<pid_t, Task> tasks_;
  bool filtered_ = false; ///< the child's filter is in place
  bool ended_ = false;    ///< the program's first thread has ended, with result_
  int result_ = 0;
};

} // namespace

int traceChild(unsigned pid) { return Tracer(static_cast<pid_t>(pid)).run(); }

} // namespace tolvan
