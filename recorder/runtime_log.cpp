#include "recorder/runtime_log.h"

#include "recorder/runtime_state.h"

#include <cstdarg>
#include <cstdio>

namespace tolvan {

void writeRuntimeLogLine(const char *format, ...) {
  FILE *log = sharedRecord->runtimeLog;
  // A forked process shares the log's file with the recorded one, whose lines it would break.
  if (!log || (runtimeState && runtimeState->currentState() == Detached))
    return;
  va_list args;
  va_start(args, format);
  std::vfprintf(log, format, args);
  va_end(args);
}

static FILE *openUnbuffered(const char *path) {
  FILE *file = std::fopen(path, "w");
  if (file)
    std::setvbuf(file, nullptr, _IONBF, 0);
  return file;
}

void openDebugLogs() {
  if (!sharedRecord->config.debugLog)
    return;
  sharedRecord->monitorLog = openUnbuffered("monitor.log");
  sharedRecord->runtimeLog = openUnbuffered("runtime.log");
}

} // namespace tolvan
