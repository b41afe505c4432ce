// Wrappers of the per-process services that hand the program memory of the C library's own or
// fill its buffer: errno, the ctype table and random bytes; and of the installation of signal
// handlers.
#include "glibc_sizes.h"
#include "recorder/threads/thread_state.h"
#include "recorder/wrappers/wrapper_shapes.h"
#include "recorder/wrappers/wrappers.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <sys/random.h>

namespace tolvan {

static_assert(sizeof(errno) == kGlibcErrnoBytes);

// The program takes the address to read or set errno; the call stands for the C library's last
// write of it.
int *wrapErrnoLocation() {
  int *result = __errno_location();
  recordFilled(result, kGlibcErrnoBytes);
  return result;
}

// The table is constant for the program's life; the wrapper keeps the call off the checksum
// bracket and records nothing.
const unsigned short **wrapCtypeBLoc() { return __ctype_b_loc(); }

// The requested length, whatever was delivered: a short or failed read leaves the rest as it
// was, which the recorded words then show.
ssize_t wrapGetrandom(void *buffer, size_t n, unsigned int flags) {
  ssize_t result = ::getrandom(buffer, n, flags);
  recordFilled(buffer, n);
  return result;
}

// Signal handlers. The program stores CurFuncBox and CurCallExpr just before it enters the gate,
// and the handler reads them (and the pack routines PackAddress) well after; a signal handler that
// makes calls of its own in between would leave its own callee there, and the interrupted call
// would run the handler's callee with its own arguments. So every handler the program installs
// runs behind a trampoline that puts the three back before the interrupted code goes on.

namespace {

// The program's handler of each signal and whether it takes SA_SIGINFO's three arguments (for
// the old action it reads back).
struct ProgramHandler {
  std::atomic<void *> function{nullptr};
  std::atomic<bool> takesInfo{false};
};
ProgramHandler programHandlers[NSIG];

void trampoline(int signal, siginfo_t *info, void *context) {
  const FuncBox *box = CurFuncBox;
  const CallExpr *call = CurCallExpr;
  uint8_t *pack = PackAddress;
  // A handler of one argument ignores the other two: both ABIs pass them in registers.
  auto *handler = reinterpret_cast<void (*)(int, siginfo_t *, void *)>(
      programHandlers[signal].function.load(std::memory_order_acquire));
  handler(signal, info, context);
  CurFuncBox = box;
  CurCallExpr = call;
  PackAddress = pack;
}

bool isProgramHandler(void (*handler)(int)) { return handler != SIG_DFL && handler != SIG_IGN; }

int installHandler(int signal, const struct sigaction *action, struct sigaction *old) {
  // A signal out of range, or SIGKILL and SIGSTOP, goes to sigaction as it came, for its error.
  if (signal <= 0 || signal >= NSIG || signal == SIGKILL || signal == SIGSTOP)
    return ::sigaction(signal, action, old);
  ProgramHandler &entry = programHandlers[signal];
  void *keptFunction = entry.function.load(std::memory_order_relaxed);
  bool keptInfo = entry.takesInfo.load(std::memory_order_relaxed);
  struct sigaction installed;
  if (action && isProgramHandler(action->sa_handler)) {
    installed = *action;
    installed.sa_sigaction = &trampoline;
    installed.sa_flags |= SA_SIGINFO;
    // Known before the trampoline can run for it.
    entry.takesInfo.store((action->sa_flags & SA_SIGINFO) != 0, std::memory_order_relaxed);
    entry.function.store(reinterpret_cast<void *>(action->sa_handler), std::memory_order_release);
    action = &installed;
  }
  int result = ::sigaction(signal, action, old);
  if (result != 0) {
    entry.function.store(keptFunction, std::memory_order_release);
    entry.takesInfo.store(keptInfo, std::memory_order_relaxed);
    return result;
  }
  if (old && old->sa_sigaction == &trampoline) {
    old->sa_handler = reinterpret_cast<void (*)(int)>(keptFunction);
    if (!keptInfo)
      old->sa_flags &= ~SA_SIGINFO;
  }
  return result;
}

} // namespace

int wrapSigaction(int signal, const struct sigaction *action, struct sigaction *old) {
  int result = installHandler(signal, action, old);
  if (result == 0 && old)
    recordFilled(old, sizeof *old);
  return result;
}

// signal() as the C library gives it: the handler stays installed, interrupted calls restart.
sighandler_t wrapSignal(int signal, sighandler_t handler) {
  struct sigaction action {}, old{};
  action.sa_handler = handler;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  if (installHandler(signal, &action, &old) != 0)
    return SIG_ERR;
  return old.sa_handler;
}

} // namespace tolvan
