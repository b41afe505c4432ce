//===- tests/e2e/run_program.h - Runs a test program as a user would ------------------------===//
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tolvan::e2e {

struct RunResult {
  std::string out;     ///< everything the program wrote on standard output
  int exitStatus = -1; ///< the exit status, or -1 when it did not exit normally
  int termSignal = 0;  ///< the signal that ended it, if one did
};

struct RunOptions {
  std::optional<std::string> config; ///< value of "tolvan_config"; unset when empty optional
  std::string workDir;               ///< working directory; the test's own temp dir when empty
  std::vector<std::string> args;     ///< arguments after the program name
  int timeoutSeconds = 60;
};

/// Runs tests/e2e/programs/<name> (under the cross emulator when there is one) and collects its
/// standard output and status. Standard error goes to the test's own.
RunResult runProgram(const std::string &name, const RunOptions &options = {});

/// A fresh empty directory under the test temp dir.
std::string makeTempDir();

/// The text of a file, or nullopt when it does not exist.
std::optional<std::string> readFile(const std::string &path);

} // namespace tolvan::e2e
