//===- recorder/forked_run.h - The fork of "Server", "Interact", "Dump" and "Summary" -------===//
//
// The child records the program under the parent's trace; the parent traces it, keeps its exit
// status as the root frame's result and then runs the mode's end-of-run action.
//
//===----------------------------------------------------------------------------------------===//
#pragma once

#include <sys/types.h>

namespace tolvan {

/// Forks. The child sets itself up for recording under the parent's trace and returns into the
/// program; the parent never returns: it monitors the child, runs the end-of-run action and exits
/// with status 0. A fork that fails prints why and exits with status 1.
void forkRecording(int argc, char **argv, char **envp);

/// The child's steps up to its first stop: address randomisation off, state Recording, the start
/// CPU time in `cpuMillis`, SIGKILL as its parent-death signal (false at once when `monitor`, the
/// process that forked it, is no longer its parent), PTRACE_TRACEME, the filter that stops only the mapping calls (unless
/// `filterMappingCalls` is false, as where the kernel refuses it), then SIGCONT against itself,
/// where it stops until the trace loop resumes it. When the kernel refuses the trace (qemu-user has no ptrace at all;
/// a process traced already cannot be traced twice) it prints why and gives false without
/// raising the signal, which an untraced child would take without stopping and its parent would
/// never see.
bool startTracedChild(pid_t monitor, bool filterMappingCalls = true);

/// The exit status of a child that could not be traced. Its parent, having seen no stop, ends
/// with status 1 instead of acting on an empty recording.
inline constexpr int kUntracedChildStatus = 125;

/// The parent's steps up to the end-of-run action: the ignoring handlers, the monitor state, the
/// trace loop, and the child's exit status stored as a signed 32-bit number in the root frame's
/// value pack. Gives that status.
int monitorChild(pid_t pid, int argc, char **argv);

} // namespace tolvan
