#include "startup/forked_run.h"

#include "display/end_of_run.h"
#include "monitor/mapping_call_filter.h"
#include "monitor/tracer.h"
#include "recorder/calls/frame_tree.h"
#include "recorder/runtime_state.h"
#include "recorder/threads/thread_start.h"
#include "startup/forked_child.h"
#include "startup/run_secrets.h"
#include "startup/signals.h"
#include "store/shared_record.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/personality.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <unistd.h>

namespace tolvan {

bool startTracedChild(pid_t monitor, bool filterMappingCalls) {
  personality(ADDR_NO_RANDOMIZE);
  runtimeState->setState(Recording);
  sharedRecord->cpuMillis = processCpuMillis();
  // The monitor's own option that ends the program with it takes effect only at the first stop.
  // Until then this does; and a monitor gone already would leave the child traced by whoever
  // inherited it, stopped for good.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != monitor)
    return false;
  if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
    std::printf("tolvan: the monitor cannot trace the program: %s\n", std::strerror(errno));
    std::fflush(stdout);
    return false;
  }
  // Only once traced: a call the filter hands on fails while no tracer is attached. Where the
  // filter cannot be installed the monitor stops at every call instead.
  if (filterMappingCalls)
    installMappingCallFilter();
  raise(SIGCONT);
  return true;
}

int monitorChild(pid_t pid, int argc, char **argv) {
  installSignalHandler(ignoreSignal);
  createRunSecrets();
  createMonitorState(pid, argc, argv);
  int32_t status = traceChild(static_cast<unsigned>(pid));
  SharedRecord &r = *sharedRecord;
  std::memcpy(r.valueBytes.element(r.frame(0).valueOffset), &status, sizeof status);
  return status;
}

void forkRecording(int argc, char **argv, char **envp) {
  // Text still buffered now would be written by both processes.
  std::fflush(stdout);
  // An ignored SIGCHLD, inherited from whoever started the program, would let the kernel reap
  // the child unseen and take its exit status with it. The child gets the program's own
  // disposition back.
  struct sigaction inherited = {};
  struct sigaction byDefault = {};
  byDefault.sa_handler = SIG_DFL;
  sigaction(SIGCHLD, &byDefault, &inherited);

  pid_t monitor = getpid();
  pid_t pid = fork();
  if (pid < 0)
    exitWithMessage("tolvan: cannot fork the recording child: %s\n", std::strerror(errno));
  if (pid == 0) {
    sigaction(SIGCHLD, &inherited, nullptr);
    // _exit: the finaliser must not close frames of a thread that was never set up.
    if (!startTracedChild(monitor))
      _exit(kUntracedChildStatus);
    detachForkedChildren();
    startMainThread(argv, envp);
    return;
  }

  int status = monitorChild(pid, argc, argv);
  if (status == kUntracedChildStatus && !monitorState->childStopped)
    std::exit(1); // the child has said why
  restoreDefaultSignals();
  finishRun();
  std::fflush(stdout);
  std::exit(0);
}

} // namespace tolvan
