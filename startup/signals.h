//===- startup/signals.h - The monitoring parent's terminating signals ------------------------===//
#pragma once

#include <csignal>

namespace tolvan {

/// Installs `handler` as the three-argument handler of SIGINT, SIGHUP, SIGTERM, SIGQUIT and
/// SIGABRT, in this order, with SA_SIGINFO alone (so interrupted system calls are not restarted)
/// and an empty mask. Gives the result of the last sigaction.
int installSignalHandler(void (*handler)(int, siginfo_t *, void *));

/// A handler that does nothing. While the child runs, a terminating signal sent to the whole
/// process group must end the child, not its monitor: the parent then only sees its wait
/// interrupted, and the child gets the signal handed on at its stop.
void ignoreSignal(int, siginfo_t *, void *);

/// Gives the five signals of installSignalHandler their default action again. The parent does
/// this once the trace loop has returned: the recording is complete, and the user must be able to
/// stop a long end-of-run action, a server above all, the usual way.
void restoreDefaultSignals();

} // namespace tolvan
