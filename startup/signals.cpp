#include "startup/signals.h"

namespace tolvan {

namespace {
constexpr int kTerminatingSignals[] = {SIGINT, SIGHUP, SIGTERM, SIGQUIT, SIGABRT};
} // namespace

int installSignalHandler(void (*handler)(int, siginfo_t *, void *)) {
  struct sigaction action = {};
  action.sa_sigaction = handler;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  int result = 0;
  for (int signal : kTerminatingSignals)
    result = sigaction(signal, &action, nullptr);
  return result;
}

void ignoreSignal(int, siginfo_t *, void *) {}

void restoreDefaultSignals() {
  struct sigaction action = {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  for (int signal : kTerminatingSignals)
    sigaction(signal, &action, nullptr);
}

} // namespace tolvan
