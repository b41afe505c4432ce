//===- monitor/tracer.h - The parent that traces the recording child --------------------------===//
//
// In the forking modes the parent becomes the monitor of the recording child. It traces every
// thread of the child, stops them at the calls that change mappings (only there, where the
// child's seccomp filter is in place; at every call otherwise) and re-reads the changed part of
// "/proc/<pid>/maps" into its region table (monitor/region_table.h) after them.
//
// Concurrency: while the child runs the monitor is the parent's only thread, and it shares only
// the moment counter with the child.
//
//===----------------------------------------------------------------------------------------===//
#pragma once

#include "monitor/region_table.h"

#include <cstdint>

namespace tolvan {

/// The parent's record of a forking run. Made once by createMonitorState and never freed.
struct MonitorState {
  uint64_t initialReadMoment; ///< the moment of the first read of the region table
  char **argv;                ///< the program's arguments as the constructor got them
  int64_t argc;
  RegionTable regions;
  /// Whether the trace loop has seen the child stop. A child that could not ask to be traced
  /// never stops; this is how the parent tells its exit from the program's.
  bool childStopped;
};

/// Set in the monitoring parent of the forking modes only; null in the recording child and in
/// "ServerIndex", "Debug" and "Pure".
extern MonitorState *monitorState;

/// The parent's step after the run's secrets (startup/run_secrets.h): reads the child's whole map
/// file into a fresh region table at a new moment, `initialReadMoment`.
void createMonitorState(int pid, int argc, char **argv);

/// Traces the child and every thread it starts from its first stop until it has ended,
/// refreshing the region table after `brk`, `munmap`, `mremap`, `mmap` and `mprotect` of any
/// thread as they change mappings, and handing every other signal on as it came. At the first stop
/// it sets the options that end the child with the monitor (PTRACE_O_EXITKILL). Processes the
/// child forks under its filter are traced as well, and waited for. Gives the child's exit code;
/// 0 for a child killed by a signal (after printing "killed <signal>"); and kNoChildStatus when
/// no child is left to wait for, which ends the loop as well.
int traceChild(unsigned pid);

/// What traceChild gives when the wait finds no child at all, so no exit status is known.
inline constexpr int kNoChildStatus = -1;

} // namespace tolvan
