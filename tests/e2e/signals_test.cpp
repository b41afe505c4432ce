// Signal handlers that run recorded code while their thread may be inside the library: the
// program must finish, and the recording must stay a well-formed tree in which every handler
// call that got a frame shows once. signal_probe says how many did; its own watchdog ends a
// hung run (the program's timer replaces the driver's alarm). The forking suite's name starts
// with "Forking" so that the AArch64 VM run picks it out; under qemu-user it skips.
#include "run_program.h"
#include "tests/support/ptrace.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <sstream>
#include <string>

using namespace tolvan::e2e;

namespace {

const char *const kModes[] = {"alone", "threads", "altstack"};

struct Counts {
  long ticks = -1, recorded = -1, waitingTicks = -1, waitingRecorded = -1;
};

// The program's own lines, before the tree.
Counts countsOf(const std::string &out) {
  Counts c;
  size_t at = out.find("ticks ");
  if (at != std::string::npos)
    std::sscanf(out.c_str() + at, "ticks %ld recorded %ld", &c.ticks, &c.recorded);
  at = out.find("waiting ticks ");
  if (at != std::string::npos)
    std::sscanf(out.c_str() + at, "waiting ticks %ld recorded %ld", &c.waitingTicks,
                &c.waitingRecorded);
  return c;
}

void expectFinished(const RunResult &result, const char *mode) {
  EXPECT_EQ(result.exitStatus, 0) << "signal " << result.termSignal << "\n" << result.out;
  Counts c = countsOf(result.out);
  EXPECT_GE(c.ticks, 2000) << result.out;
  EXPECT_LE(c.recorded, c.ticks);
  if (std::string(mode) == "threads")
    EXPECT_GE(c.waitingTicks, 500) << result.out;
}

// Every mode of one process: recorded, frames only ("memory-limit" 0 turns memory off at once),
// and nothing recorded ("Pure", the gate's fast road on x86_64).
TEST(Signals, HandlersThatInterruptTheLibraryLetTheProgramFinish) {
  const struct {
    const char *config;
    bool recordsFrames;
  } configs[] = {
      {R"({"mode":"Debug","version":3001002})", true},
      {R"({"mode":"Debug","version":3001002,"memory-limit":0})", false},
      {"", false},
  };
  for (const auto &config : configs)
    for (const char *mode : kModes) {
      SCOPED_TRACE(std::string(mode) + " " + config.config);
      RunOptions options;
      if (*config.config)
        options.config = config.config;
      options.args = {mode};
      RunResult result = runProgram("signal_probe", options);
      expectFinished(result, mode);
      // While the main thread waits outside the library, the handlers that run on it are
      // recorded, whatever the other thread holds.
      Counts c = countsOf(result.out);
      if (std::string(mode) == "threads" && config.recordsFrames)
        EXPECT_EQ(c.waitingRecorded, c.waitingTicks);
    }
}

// The tree of "Dump": one line per recorded call; a handler's tick is a leaf under the root or
// under the round it interrupted, and there are exactly as many as got frames.
TEST(ForkingSignals, HandlersThatInterruptTheLibraryLeaveAWellFormedTree) {
  SKIP_WITHOUT_PTRACE();
  const std::regex round(R"(  - fillRound\(&\d+, \d+\) => \d+)");
  const std::regex tick(R"((  |    )- tick\(\d+\) => [01])");
  for (const char *mode : kModes) {
    SCOPED_TRACE(mode);
    RunOptions options;
    options.config = R"({"mode":"Dump","version":3001002})";
    options.args = {mode};
    RunResult result = runProgram("signal_probe", options);
    expectFinished(result, mode);
    Counts c = countsOf(result.out);
    if (std::string(mode) == "threads")
      EXPECT_EQ(c.waitingRecorded, c.waitingTicks);

    size_t treeAt = result.out.find("- Process() => 0\n  - GlobalCtors()\n");
    ASSERT_NE(treeAt, std::string::npos) << result.out;
    std::istringstream tree(result.out.substr(treeAt));
    std::string line;
    std::getline(tree, line);
    std::getline(tree, line);
    long ticks = 0;
    bool inRound = false;
    while (std::getline(tree, line)) {
      if (std::regex_match(line, round)) {
        inRound = true;
      } else if (std::regex_match(line, tick)) {
        ++ticks;
        bool nested = line[2] == ' ';
        EXPECT_TRUE(!nested || inRound) << line;
        inRound = inRound && nested;
      } else {
        ADD_FAILURE() << "not a line of this tree: " << line;
        break;
      }
    }
    EXPECT_EQ(ticks, c.recorded);
  }
}

} // namespace
