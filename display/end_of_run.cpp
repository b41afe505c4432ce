#include "display/end_of_run.h"

#include "display/server/server.h"
#include "display/views/call_tree_text.h"
#include "recorder/runtime_state.h"
#include "store/shared_record.h"

#include "llvm/Support/FileSystem.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace tolvan {

llvm::Expected<DumpTarget> openDumpTarget(llvm::StringRef output) {
  DumpTarget target;
  if (output.empty()) {
    target.stream = &llvm::outs();
  } else if (output == "-") {
    target.stream = &llvm::nulls();
  } else {
    std::error_code error;
    target.file = std::make_unique<llvm::raw_fd_ostream>(output, error, llvm::sys::fs::OF_None);
    if (error)
      return llvm::createStringError(error, "cannot create the dump file \"%s\": %s",
                                     output.str().c_str(), error.message().c_str());
    target.stream = target.file.get();
  }
  return target;
}

SummaryFigures summaryFigures() {
  SharedRecord &r = *sharedRecord;
  SummaryFigures figures;
  {
    SpinLockGuard guard(r.funcBoxIndex.lock);
    figures.funcNum = r.funcBoxIndex.size();
  }
  figures.tFrameNum = r.frames.countRelaxed();
  figures.memoryUsage = memoryTotal();
  figures.timeUsage = r.cpuMillis;
  return figures;
}

namespace {

/// The configured target, or the end of the process with the reason why it cannot be created.
DumpTarget openDumpTargetOrExit(llvm::StringRef output) {
  llvm::Expected<DumpTarget> target = openDumpTarget(output);
  if (!target) {
    std::printf("tolvan: %s\n", llvm::toString(target.takeError()).c_str());
    std::fflush(stdout);
    std::exit(1);
  }
  return std::move(*target);
}

void dumpCallTree() {
  // A copy: the configuration's text must stay as it is for anything that reads it later.
  std::string output = sharedRecord->config.output;
  // Text that nobody reads is not built.
  if (output == "-")
    return;
  DumpTarget target = openDumpTargetOrExit(output);
  // Whatever the monitor printed must come before the text, which has its own buffer.
  std::fflush(stdout);
  printCallTree(*target.stream, 0, 0);
  target.stream->flush();
  if (target.file && target.file->has_error()) {
    std::printf("tolvan: cannot write the dump file \"%s\": %s\n", output.c_str(),
                target.file->error().message().c_str());
    target.file->clear_error();
    std::fflush(stdout);
    std::exit(1);
  }
}

void printSummary() {
  uint64_t total = memoryTotal();
  std::printf("\n");
  std::printf("Totol Memory: %luMB\n", total >> 20);
  std::printf("Clock time: %lums\n", sharedRecord->cpuMillis);
}

} // namespace

void checkDumpTarget() {
  const RuntimeConfig &config = sharedRecord->config;
  if (config.mode == RunMode::Dump)
    openDumpTargetOrExit(config.output);
}

void finishRun() {
  runtimeState->setState(Idle);
  switch (sharedRecord->config.mode) {
  case RunMode::Server:
    // The server's code and the HTTP library keep no static object that needs constructing (see
    // display/server/server.cpp), so there is nothing to start before the server itself.
    server::runServer();
    return;
  case RunMode::Dump:
    dumpCallTree();
    return;
  case RunMode::Summary:
    printSummary();
    return;
  default:
    return;
  }
}

} // namespace tolvan
