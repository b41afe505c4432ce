// The C library wrappers seen from a recorded run: memory that the program got from malloc and
// filled with strcpy, neither of them instrumented, shows in the call tree. The suite's name
// starts with "Forking" so that the AArch64 VM run picks it out; without ptrace it skips.
#include "run_program.h"
#include "tests/support/ptrace.h"

#include <gtest/gtest.h>

using namespace tolvan::e2e;

namespace {

TEST(ForkingWrappers, StringCopiedIntoMallocMemoryShowsThroughItsPointer) {
  SKIP_WITHOUT_PTRACE();
  RunOptions options;
  options.config = R"({"mode":"Dump","version":3001002,"output":""})";
  RunResult result = runProgram("wrappers_probe", options);
  // The calls of the C library functions have no frames; the heap block and the copied text
  // come from their wrappers.
  EXPECT_EQ(result.out, "- Process() => 0\n"
                        "  - GlobalCtors()\n"
                        "  - length(&\"wrapped\") => 7\n");
  EXPECT_EQ(result.exitStatus, 0);
}

} // namespace
