// Non-local exits over recorded calls, as a user meets them: the call tree of "Dump" after
// longjmp and siglongjmp out of a recorded chain, and the thread's runtime stack after many
// rounds of it. The forking suite's name starts with "Forking" so that the AArch64 VM run picks it
// out; under qemu-user, which has no ptrace, it skips.
#include "run_program.h"
#include "tests/support/ptrace.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace tolvan::e2e;

namespace {

// deep(top) down to deep(0), each a child of the one before, starting at `indent` spaces, each
// ending as the chain ended; `inner` follows deep(0) one level further in.
std::string chain(int top, size_t indent, const std::string &end, const std::string &inner = "") {
  std::string text;
  for (int n = top; n >= 0; --n, indent += 2)
    text += std::string(indent, ' ') + "- deep(" + std::to_string(n) + ")" + end + "\n";
  if (!inner.empty())
    text += std::string(indent, ' ') + "- " + inner + "\n";
  return text;
}

std::string after(int i, size_t indent) {
  return std::string(indent, ' ') + "- after(" + std::to_string(i) + ") => " + std::to_string(i) +
         "\n";
}

const char kHead[] = "- Process() => 0\n"
                     "  - GlobalCtors()\n";

// Every jump out of the chain leaves its frames open for good, and the next call is a sibling of
// the chain, under the frame of the function that called setjmp. A handler on an alternate stack
// above the chain runs inside it and returns, so the chain returns as usual.
TEST(ForkingLongjmp, AbandonedCallsEndAbortedAndTheNextCallIsTheirSibling) {
  SKIP_WITHOUT_PTRACE();
  std::string fromMain = kHead, fromRun = kHead, fromHandler = kHead;
  for (int i = 0; i < 3; ++i) {
    fromMain += chain(4, 2, " Aborted") + after(i, 2);
    fromHandler += chain(4, 2, " Aborted", "note(1) => 1") + after(i, 2);
  }
  fromRun += "  - run(2) => 2\n";
  for (int i = 0; i < 2; ++i)
    fromRun += chain(4, 4, " Aborted") + after(i, 4);
  // The last jump lands in run, which returns with no call after it.
  fromRun += chain(1, 4, " Aborted") + after(99, 2);
  std::string onAltStack = std::string(kHead) + chain(4, 2, " => 0", "note(2) => 2") + after(0, 2);
  // Deeper than the runs a thread keeps track of: a jump that lands above them all is seen whole.
  std::string overManyRuns = std::string(kHead) + chain(300, 2, " Aborted") + after(0, 2);
  // The state of the run the jump left (inside an ignored function) ends with it.
  std::string outOfIgnored = kHead;
  for (int i = 0; i < 3; ++i)
    outOfIgnored += "  - deep(4) Aborted\n" + after(i, 2);
  struct Case {
    const char *name;
    std::vector<std::string> args;
    std::string out;
    const char *ignored = "[]";
  };
  const Case cases[] = {
      {"longjmp to main", {"main", "3"}, fromMain},
      {"longjmp out of an ignored function", {"main", "3"}, outOfIgnored, R"(["deep"])"},
      {"longjmp to a recorded caller", {"inside", "2"}, fromRun},
      {"longjmp over 301 recorded calls", {"main", "1", "300"}, overManyRuns},
      {"siglongjmp out of a handler", {"signal", "3"}, fromHandler},
      {"a handler on an alternate stack above the chain", {"altstack"}, onAltStack},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions options;
    options.config =
        std::string(R"({"mode":"Dump","version":3001002,"ignore-functions":)") + c.ignored + "}";
    options.args = c.args;
    RunResult result = runProgram("longjmp_probe", options);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.exitStatus, 0);
  }
}

// Each round abandons five runs of the handler (on the fast road and the handler's unrecorded
// cases where nothing is recorded: Pure, or memory switched off from the start) and a recorded
// local; runtime and shadow stacks that kept them would have overflowed their 8 MiB long before
// the end. Two threads at once, each on its own stacks. The chain's calls are tail calls
// (deep(n) ends in deep(n - 1)), which leave nothing behind.
TEST(Longjmp, ManyRoundsGiveTheRuntimeStackBackOnEveryThread) {
  const struct {
    const char *name;
    std::optional<std::string> config;
    const char *said; ///< what the run says before the probe's lines
  } cases[] = {
      {"Debug", R"({"mode":"Debug","version":3001002})", ""},
      {"Pure, no configuration", std::nullopt, ""},
      // Once, however many threads find the budget spent at the same moment.
      {"memory off from the start", R"({"mode":"Debug","version":3001002,"memory-limit":0})",
       "memory over, ignore after\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions options;
    options.config = c.config;
    options.args = {"stacks", "100000"};
    RunResult result = runProgram("longjmp_probe", options);
    EXPECT_EQ(result.out, std::string(c.said) +
                              "runtime stack at top 1, shadow stack kept 1, frame kept 1\n"
                              "runtime stack at top 1, shadow stack kept 1, frame kept 1\n");
    EXPECT_EQ(result.exitStatus, 0);
  }
}

} // namespace
