//===- tests/e2e/run_program.h - Runs a test program as a user would ------------------------===//
#pragma once

#include <optional>
#include <sys/types.h>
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
  std::string errPath;               ///< file to receive standard error; the test's own when empty
  int timeoutSeconds = 60;
};

/// A program started in the background: the leader of a process group of its own, its standard
/// output on the read end `out` of a pipe.
struct LaunchedProgram {
  pid_t pid = -1;
  int out = -1;
  std::string ownDir; ///< the working directory made for the run, when the options named none
};

/// Removes a run's own working directory, once its program has ended.
void removeOwnDir(const LaunchedProgram &program);

/// Starts tests/e2e/programs/<name> as runProgram does, without waiting for it. A cross build runs
/// it under the emulator it was configured with, except where TOLVAN_E2E_EMULATOR in the
/// environment says otherwise (empty: natively, as in the AArch64 VM).
LaunchedProgram launchProgram(const std::string &name, const RunOptions &options = {});

/// Waits for the program to end and gives how it ended.
void collectStatus(pid_t pid, RunResult &result);

/// Runs tests/e2e/programs/<name> and collects its standard output and status. Standard error
/// goes to the test's own.
RunResult runProgram(const std::string &name, const RunOptions &options = {});

/// A fresh empty directory under the test temp dir.
std::string makeTempDir();

/// The text of a file, or nullopt when it does not exist.
std::optional<std::string> readFile(const std::string &path);

} // namespace tolvan::e2e
