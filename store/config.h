//===- store/config.h - Run-time configuration and version text ------------------------------===//
//
// The whole configuration comes from one JSON object in the environment variable "tolvan_config".
// The constructor reads it once at start-up with `parseConfig` and copies the result into the
// shared record, where everything else reads it.
//
//===----------------------------------------------------------------------------------------===//
#pragma once

#include "llvm/Support/Error.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tolvan {

/// The library's own version, 3.1.2.
inline constexpr uint64_t kLibraryVersion = 3001002;
/// The library's line in every version message; the trailing blank belongs to it.
inline constexpr char kLibraryBanner[] = "libTolvan.so: 3.1.2 ";

/// What a run does. The names of the enumerators are the accepted texts of "mode".
enum class RunMode : uint32_t {
  Invalid = 0, ///< only ever seen in a reading that failed
  Server = 1,
  ServerIndex = 2,
  Interact = 3,
  Dump = 4,
  Summary = 5,
  Pure = 6,
  Debug = 7,
};

/// The configuration, with the defaults that hold for every key the object leaves out.
struct RuntimeConfig {
  RunMode mode = RunMode::Pure;
  bool disableMemory = false;
  bool disableRepair = false;
  bool verifyMemory = false; ///< read and checked, acted on by nothing
  bool external = false;     ///< serve on every interface instead of the loopback address
  bool watch = false;        ///< read and checked, acted on by nothing
  bool debugLog = false;
  int32_t port = 0;
  std::string projectDir;
  int32_t memoryLimit = 2048; ///< MiB; negative values are a budget that is never reached
  std::string output;
  std::string tnPath;
  std::vector<std::string> ignoreFunctions;
  std::vector<std::string> buildCommands;
};

/// Reads the JSON text of "tolvan_config" (`length` bytes at `text`, no terminator needed).
///
/// Fails with the JSON parser's error for a syntax error, otherwise with the error that
/// `llvm::json::Path::Root` builds from the last problem reported ("missing value at
/// (root).mode", "expected integer at (root).port", "unknown mode (...) at (root).mode").
///
/// When `unknownKeys` is given and the text is an object, the members that no setting reads are
/// appended to it in byte order, whether the reading succeeds or not.
///
/// A "version" outside 3001000..3001999 is not returned as an error: it prints the three lines of
/// the version message on standard output and ends the process with status 1.
llvm::Expected<RuntimeConfig> parseConfig(const char *text, size_t length,
                                          std::vector<std::string> *unknownKeys = nullptr);

/// Writes "major.minor.patch" of `n` (each part taken modulo 1000) into `buffer`, which must hold
/// 12 bytes; the longest text, "999.999.999", takes 11 and its terminator. Returns the number of
/// characters written, the terminator not counted.
unsigned formatVersion(uint64_t n, char *buffer);

/// Releases the record's lists and strings, leaving them empty.
void destroyConfig(RuntimeConfig &config);

} // namespace tolvan
