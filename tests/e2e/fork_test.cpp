// A recorded program that forks: the recording follows the recorded process alone. Its forked
// child runs as without the library (its calls take no frames, its writes enter no history, its
// exit closes nothing of the record), and a program it starts does not see "tolvan_config". The
// suite's name starts with "Forking" so that the AArch64 VM run picks it out; the "Dump" cases
// skip where there is no ptrace.
#include "run_program.h"
#include "tests/support/ptrace.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

using namespace tolvan::e2e;

namespace {

// What `fork_probe tree` prints itself; the child's farewell only when it ends by exit, and 0 for
// its thread's result where it starts none.
std::string probeText(bool childExits, int frame, bool childThread) {
  return std::string("child 66 2 ") + (childThread ? "29" : "0") + " 5\n" +
         (childExits ? "farewell child 30\n" : "") +
         "child ended 0\nframe " + std::to_string(frame) + "\nfarewell parent 30\n";
}

// Only the parent's calls, and the value it stored itself: frame 7 is the eighth, after the
// root, "GlobalCtors", spawn, three work calls and show.
const char kParentTree[] = "- Process() => 0\n"
                           "  - GlobalCtors()\n"
                           "  - spawn() => 1\n"
                           "  - work(1, 1) => 11\n"
                           "  - work(1, 2) => 12\n"
                           "  - work(1, 3) => 13\n"
                           "  - show(&1) => 1\n"
                           "  - frameId() => 7\n"
                           "  - work(3, 0) => 30\n";

std::string config(const char *mode, const std::string &extra = "") {
  return std::string(R"({"mode":")") + mode + R"(","version":3001002)" + extra + "}";
}

struct TreeCase {
  const char *name;
  const char *mode;
  const char *childEnd;
  int frame; ///< the parent's last frame index: 0 in "Pure", which records no such frame
  bool log = false; ///< with "debug-log": "runtime.log" holds the parent's calls alone
};

void PrintTo(const TreeCase &c, std::ostream *os) { *os << c.name; }

class ForkingChild : public ::testing::TestWithParam<TreeCase> {};

TEST_P(ForkingChild, LeavesTheRecordToTheRecordedProcess) {
  const TreeCase &c = GetParam();
  bool dump = std::string(c.mode) == "Dump";
  if (dump)
    SKIP_WITHOUT_PTRACE();
  RunOptions options;
  options.config = config(c.mode, c.log ? R"(,"debug-log":true)" : "");
  // qemu-user (told by its missing ptrace) fails on its own when a process forked from one with
  // several threads (in "Debug" the library's populating thread is one) starts a thread; the
  // AArch64 VM runs these cases natively, thread included.
  bool childThread = tolvan::test::ptraceWorks();
  options.args = {"tree", c.childEnd, childThread ? "thread" : "nothread"};
  options.workDir = makeTempDir();
  RunResult result = runProgram("fork_probe", options);
  bool childExits = std::string(c.childEnd) == "exit";
  EXPECT_EQ(result.out, probeText(childExits, c.frame, childThread) + (dump ? kParentTree : ""));
  EXPECT_EQ(result.exitStatus, 0);
  if (c.log) {
    // work(1, 1 to 3) and the parent's farewell call; the child's six calls of work (its three,
    // its thread's, its grandchild's, its farewell) write no line.
    std::string log = readFile(options.workDir + "/runtime.log").value_or("");
    size_t lines = 0;
    for (size_t at = log.find("callFrame work start\n"); at != std::string::npos;
         at = log.find("callFrame work start\n", at + 1))
      ++lines;
    EXPECT_EQ(lines, 4u);
    // Only the child asks for recorded storage.
    EXPECT_EQ(log.find("tnAlloca"), std::string::npos);
  }
}

const TreeCase kTreeCases[] = {
    {"DumpChildExits", "Dump", "exit", 7},
    {"DumpChildQuits", "Dump", "_exit", 7},
    {"DebugChildExits", "Debug", "exit", 7},
    {"DebugChildQuits", "Debug", "_exit", 7},
    {"PureChildExits", "Pure", "exit", 0},
    {"DebugLoggedChildExits", "Debug", "exit", 7, true},
};
INSTANTIATE_TEST_SUITE_P(Modes, ForkingChild, ::testing::ValuesIn(kTreeCases),
                         [](const auto &info) { return std::string(info.param.name); });

// The command line that runs the probe as the test runs it, under the emulator of a cross build.
std::string probeCommand(const std::string &args) {
  const char *emulator = std::getenv("TOLVAN_E2E_EMULATOR");
  if (!emulator)
    emulator = TOLVAN_E2E_EMULATOR;
  std::string command = *emulator ? std::string(emulator) + " " : std::string();
  return command + TOLVAN_E2E_PROGRAM_DIR + "/fork_probe " + args;
}

// A program started with system() finds no configuration and runs in "Pure": it prints only its
// own line, and neither overwrites the recorded process's "Dump" file nor writes one of its own.
TEST(ForkingStartedProgram, RunsWithoutTheConfiguration) {
  struct Case {
    const char *mode;
    bool dump;
  };
  for (const Case &c : {Case{"Debug", false}, Case{"Dump", true}}) {
    SCOPED_TRACE(c.mode);
    if (c.dump && !tolvan::test::ptraceWorks())
      continue;
    std::string dir = makeTempDir();
    RunOptions options;
    options.config = config(c.mode, R"(,"output":"tree.txt")");
    options.args = {"system", probeCommand("plain")};
    options.workDir = dir;
    RunResult result = runProgram("fork_probe", options);
    EXPECT_EQ(result.out, "plain unconfigured\nsystem 0\n");
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(readFile(dir + "/tree.txt"),
              c.dump ? std::optional<std::string>("- Process() => 0\n  - GlobalCtors()\n")
                     : std::nullopt);
    size_t files = 0;
    for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator(dir))
      ++files;
    EXPECT_EQ(files, c.dump ? 1u : 0u);
  }
}

} // namespace
