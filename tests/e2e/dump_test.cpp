// "Dump" as a user meets it: the call tree of the recorded run, written by the parent once the
// child has ended, to standard output, to nothing, or to a file. The suite's name starts with
// "Forking" so that the AArch64 VM run picks it out; under qemu-user, which has no ptrace, it
// skips.
#include "run_program.h"
#include "tests/support/ptrace.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace tolvan::e2e;

namespace {

std::string dumpConfig(const std::string &output) {
  return R"({"mode":"Dump","version":3001002,"output":")" + output + "\"}";
}

// The whole text of `dump_probe calls 3`: one line per call, the values in every notation.
const char kCallsTree[] = "- Process() => 3\n"
                          "  - GlobalCtors()\n"
                          "  - add(2, 3) => 5\n"
                          "  - step(1) => 1\n"
                          "  - step(2) => 22\n"
                          "    - add(2, 20) => 22\n"
                          "  - step(3) => 3\n"
                          "  - chars('A', '0x0A', 65, true)\n"
                          "  - half(0.20000000000000001) => 0.10000000000000001\n"
                          "  - makePoint(1, 2) => Point {x=1, y=2}\n"
                          "  - *->scaledX(3) => 3\n"
                          "  - readInt(&7) => 7\n"
                          "  - readInt(0x0) => -1\n"
                          "  - length(&\"text\") => 4\n"
                          "  - headValue(&Node {value=1, next=*}) => 1\n"
                          "  - headValue(&Node {value=2, next=0x0}) => 2\n";

TEST(ForkingDump, TextGoesToStandardOutputNowhereOrAFile) {
  SKIP_WITHOUT_PTRACE();
  std::string dir = makeTempDir();
  std::string path = dir + "/tree.txt";
  struct Case {
    const char *name;
    std::string output;
    std::string out;  ///< what the run prints
    bool fileWritten; ///< whether `path` holds the text afterwards
  };
  const Case cases[] = {
      {"empty output: standard output", "", kCallsTree, false},
      {"dash: nowhere", "-", "", false},
      {"a path: the file", path, "", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    {
      // Longer than the text, so that a file that is not truncated shows it.
      std::ofstream earlier(path, std::ios::trunc);
      earlier << std::string(4096, '#');
    }
    RunOptions options;
    options.config = dumpConfig(c.output);
    options.args = {"calls", "3"};
    options.workDir = dir;
    RunResult result = runProgram("dump_probe", options);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(readFile(path), c.fileWritten ? kCallsTree : std::string(4096, '#'));
  }
  // "-" names no file: nothing of that name appears in the parent's working directory.
  EXPECT_EQ(readFile(dir + "/-"), std::nullopt);
}

// A function named in "ignore-functions" keeps its own frame, with arguments and result; nothing
// it calls gets one, whether named or not. A name that no function has changes nothing.
TEST(ForkingDump, IgnoredFunctionsKeepTheirFrameAndLoseTheCallsInside) {
  SKIP_WITHOUT_PTRACE();
  std::string withoutNested = kCallsTree;
  const std::string nested = "    - add(2, 20) => 22\n";
  withoutNested.erase(withoutNested.find(nested), nested.size());
  struct Case {
    const char *ignored;
    std::string out;
  };
  const Case cases[] = {
      {R"(["step"])", withoutNested},
      {R"(["add"])", kCallsTree},
      {R"(["nothing","step","step"])", withoutNested},
  };
  for (const Case &c : cases) {
    RunOptions options;
    options.config =
        std::string(R"({"mode":"Dump","version":3001002,"ignore-functions":)") + c.ignored + "}";
    options.args = {"calls", "3"};
    RunResult result = runProgram("dump_probe", options);
    EXPECT_EQ(result.out, c.out) << c.ignored;
    EXPECT_EQ(result.exitStatus, 0) << c.ignored;
  }
}

TEST(ForkingDump, FileThatCannotBeWrittenEndsTheParentWithAMessage) {
  SKIP_WITHOUT_PTRACE();
  RunOptions options;
  options.config = dumpConfig("/dev/full");
  options.args = {"calls", "0"};
  RunResult result = runProgram("dump_probe", options);
  EXPECT_EQ(result.out,
            "tolvan: cannot write the dump file \"/dev/full\": No space left on device\n");
  EXPECT_EQ(result.exitStatus, 1);
}

TEST(ForkingDump, KilledRunEndsItsOpenCallsAsAborted) {
  SKIP_WITHOUT_PTRACE();
  RunOptions options;
  options.config = dumpConfig("");
  options.args = {"kill"};
  RunResult result = runProgram("dump_probe", options);
  EXPECT_EQ(result.out, "killed 9\n"
                        "- Process() Aborted\n"
                        "  - GlobalCtors()\n"
                        "  - add(1, 1) => 2\n"
                        "  - die() Aborted\n");
  EXPECT_EQ(result.exitStatus, 0);
}

} // namespace
