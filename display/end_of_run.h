//===- display/end_of_run.h - What the monitoring parent does once the child has ended ------===//
//
// Everything here reads the shared record as the recording child left it; by then no process
// writes to it any more.
//
//===----------------------------------------------------------------------------------------===//
#pragma once

#include "llvm/ADT/StringRef.h"
#include "llvm/Support/Error.h"
#include "llvm/Support/raw_ostream.h"

#include <cstdint>
#include <memory>

namespace tolvan {

/// The end-of-run action of the configured mode, run once by the monitoring parent after the
/// child's exit status is in the root frame. Sets the recording state to Idle first, whatever the
/// mode, so that nothing more is recorded in this process and the finaliser changes nothing.
/// "Dump" writes the call tree to its "output" target, and with "-" builds no text at all;
/// "Summary" prints an empty line, then "Totol Memory: <MiB>MB" and "Clock time: <ms>ms";
/// "Interact" prints nothing.
void finishRun();

/// Where the call-tree text of "Dump" goes.
struct DumpTarget {
  llvm::raw_ostream *stream = nullptr;        ///< standard output, the null sink or `file`
  std::unique_ptr<llvm::raw_fd_ostream> file; ///< set for a named file; closing flushes it
};

/// Chooses the "Dump" target from "output": empty for standard output, exactly "-" for a sink
/// that discards everything, anything else names a file to create (0666 before the umask) or to
/// truncate. A file that cannot be created gives an error that names it and says why.
llvm::Expected<DumpTarget> openDumpTarget(llvm::StringRef output);

/// In "Dump", creates the configured target once at start-up, so that one that cannot be created
/// ends the process before the program runs, with the message that the end of the run would give,
/// and status 1. The end of the run opens it again.
void checkDumpTarget();

/// The totals of a finished recording, as the summary reply serves them.
struct SummaryFigures {
  uint64_t funcNum;     ///< entries of `funcBoxIndex`
  uint64_t tFrameNum;   ///< frames taken
  uint64_t memoryUsage; ///< memoryTotal, in bytes
  uint64_t timeUsage;   ///< `cpuMillis`
};

/// Reads the figures: the box index's size under its lock, the frame count without one, then
/// memoryTotal and `cpuMillis`. Safe from several threads at once.
SummaryFigures summaryFigures();

} // namespace tolvan
