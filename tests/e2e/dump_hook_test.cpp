// tolvan_dump as a program meets it: the values of its call's arguments, one line each, in
// every mode the program can run in. The forking suite's name starts with "Forking" so that the
// AArch64 VM run picks it out; under qemu-user, which has no ptrace, it skips.
#include "run_program.h"
#include "tests/support/ptrace.h"

#include <gtest/gtest.h>

using namespace tolvan::e2e;

namespace {

// The run's whole standard output. Only pointers inside a pointee depend on the mode: they are
// followed into the recording, which "Pure" does not keep. The call inside the ignored `quiet`
// prints nothing where the handler gives it no frame, and its own line in "Pure", where every
// call of the hook gets one.
std::string expectedOut(bool recorded, bool quietPrints) {
  std::string out = "start\n"
                    "5\n"
                    "2.5\n"
                    "65\n" // a char passed to the variadic declaration is an int
                    "&Point {x=1, y=2}\n"
                    "&'h'\n" // a char pointer shows its first character
                    "Point {x=1, y=2}\n"
                    "'A'\n"
                    "'0x0A'\n"
                    "budget 0\n"
                    "*\n"
                    "&7\n"
                    "0x0\n"
                    "&*\n"
                    "&Point {x=1, y=2}\n" // passed as the address of a copy: shown at any budget
                    "budget 1\n"
                    "&Node {value=1, next=*}\n"
                    "&*\n"
                    "*\n" // a made-up address is not read
                    "budget 2\n";
  out += recorded ? "&Node {value=1, next=&7}\n&&7\n" : "&Node {value=1, next=*}\n&*\n";
  out += "quiet\n";
  if (quietPrints)
    out += "3\n";
  out += "end\n";
  return out;
}

const char kIgnoreQuiet[] = R"(,"ignore-functions":["quiet"])";

TEST(DumpHook, PureShowsLiveValuesAndNothingRecorded) {
  RunResult result = runProgram("dump_hook_probe");
  EXPECT_EQ(result.out, expectedOut(false, true));
  EXPECT_EQ(result.exitStatus, 0);
}

TEST(DumpHook, DebugFollowsPointersIntoTheRecordingAndSkipsCallsWithoutAFrame) {
  RunOptions options;
  options.config = std::string(R"({"mode":"Debug","version":3001002)") + kIgnoreQuiet + "}";
  RunResult result = runProgram("dump_hook_probe", options);
  EXPECT_EQ(result.out, expectedOut(true, false));
  EXPECT_EQ(result.exitStatus, 0);
}

TEST(ForkingDumpHook, DumpChildPrintsTheSameLines) {
  SKIP_WITHOUT_PTRACE();
  RunOptions options;
  // "-" discards the call tree, so what remains is the child's own output.
  options.config =
      std::string(R"({"mode":"Dump","version":3001002,"output":"-")") + kIgnoreQuiet + "}";
  RunResult result = runProgram("dump_hook_probe", options);
  EXPECT_EQ(result.out, expectedOut(true, false));
  EXPECT_EQ(result.exitStatus, 0);
}

} // namespace
