//===- recorder/runtime_log.h - The "runtime.log" debug log ---------------------------------===//
#pragma once

#include "store/shared_record.h"

namespace tolvan {

void writeRuntimeLogLine(const char *format, ...) __attribute__((format(printf, 1, 2)));

/// Formats into "runtime.log" when "debug-log" is set; otherwise costs one byte test, and the
/// arguments are not even evaluated into a format call.
#define writeRuntimeLog(...)                                                                     \
  do {                                                                                           \
    if (__builtin_expect(::tolvan::sharedRecord->config.debugLog, 0))                            \
      ::tolvan::writeRuntimeLogLine(__VA_ARGS__);                                                \
  } while (0)

/// Creates "monitor.log" (left empty) and "runtime.log", both unbuffered, when "debug-log" is set.
/// A log that cannot be opened stays null and receives nothing.
void openDebugLogs();

} // namespace tolvan
