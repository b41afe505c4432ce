// The forking modes as a user meets them: what the monitor prints about the child's end and its
// mappings, the end-of-run output, and the parent's own status. The suites' names start with
// "Forking" so that the AArch64 VM run, the one place where these run on that target, picks them
// out; under qemu-user, which has no ptrace, they skip.
#include "run_program.h"
#include "tests/support/ptrace.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <poll.h>
#include <regex>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace tolvan::e2e;

namespace {

using tolvan::test::ptraceWorks;

std::string config(const char *mode, const std::string &extra = "") {
  return std::string(R"({"mode":")") + mode + R"(","version":3001002)" + extra + "}";
}

const char kSummary[] = "\nTotol Memory: [0-9]+MB\nClock time: [0-9]+ms\n";

struct EndCase {
  const char *name;
  const char *mode;
  std::vector<std::string> args;
  std::string output; ///< a regular expression for the whole output
  int status;
};

const EndCase kEndCases[] = {
    {"InteractAddsNothing", "Interact", {"exit", "3"}, "", 0},
    {"SummaryAfterTheProgram", "Summary", {"exit", "3"}, kSummary, 0},
    {"KilledChild", "Interact", {"kill"}, "killed 9\n", 0},
    {"SegvIsDeliveredToTheChild", "Interact", {"segv"}, "killed 11\n", 0},
    // As in "Pure" and "Debug", the program's own SIGTRAP ends it.
    {"OwnSigtrapEndsTheChild", "Dump", {"trap"},
     "killed 5\n- Process\\(\\) Aborted\n  - GlobalCtors\\(\\)\n", 0},
    {"SummaryAfterAKill", "Summary", {"kill"}, std::string("killed 9\n") + kSummary, 0},
};

void PrintTo(const EndCase &c, std::ostream *os) { *os << c.name; }

class ForkingEnds : public ::testing::TestWithParam<EndCase> {};

TEST_P(ForkingEnds, MonitorReportsAndTheParentSucceeds) {
  SKIP_WITHOUT_PTRACE();
  const EndCase &c = GetParam();
  RunOptions options;
  options.config = config(c.mode);
  options.args = c.args;
  RunResult result = runProgram("monitor_probe", options);
  EXPECT_TRUE(std::regex_match(result.out, std::regex(c.output))) << result.out;
  EXPECT_EQ(result.exitStatus, c.status);
}

INSTANTIATE_TEST_SUITE_P(Monitor, ForkingEnds, ::testing::ValuesIn(kEndCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(ForkingDumpTarget, OutputFileThatCannotBeCreatedEndsTheParentWithAMessage) {
  SKIP_WITHOUT_PTRACE();
  RunOptions options;
  std::string path = makeTempDir() + "/missing/dump.txt";
  options.config = config("Dump", R"(,"output":")" + path + "\"");
  options.args = {"exit", "0"};
  RunResult result = runProgram("monitor_probe", options);
  EXPECT_EQ(result.out,
            "tolvan: cannot create the dump file \"" + path + "\": No such file or directory\n");
  EXPECT_EQ(result.exitStatus, 1);
}

TEST(ForkingRegions, MremapPrintsTheTableBeforeAndAfter) {
  SKIP_WITHOUT_PTRACE();
  RunOptions options;
  options.config = config("Interact");
  options.args = {"remap"};
  RunResult result = runProgram("monitor_probe", options);
  ASSERT_EQ(result.exitStatus, 0) << result.out;

  // The tables come first: the monitor prints them while the child waits in mremap, and the
  // child's own line leaves its buffer only when it exits.
  std::smatch remapped;
  ASSERT_TRUE(std::regex_search(
      result.out, remapped, std::regex("remapped (0x[0-9a-f]+) (0x[0-9a-f]+) (0x[0-9a-f]+)\n$")))
      << result.out;
  std::string text = result.out.substr(0, static_cast<size_t>(remapped.position(0)));
  std::vector<std::string> table;
  std::regex line("0x[0-9a-f]+ 0x[0-9a-f]+ [0-9]+ [0-9]+ [-r][-w][-x][-p] [0-9a-f]+ "
                  "[0-9a-f]+:[0-9a-f]+ -?[0-9]+");
  for (size_t from = 0, nl; (nl = text.find('\n', from)) != std::string::npos; from = nl + 1) {
    table.push_back(text.substr(from, nl - from));
    EXPECT_TRUE(std::regex_match(table.back(), line)) << table.back();
  }
  // The second table holds one record more: the shrunk mapping.
  ASSERT_EQ(table.size() % 2, 1u) << text;
  std::string before, after;
  for (size_t i = 0; i < table.size(); ++i)
    (i < table.size() / 2 ? before : after) += table[i] + "\n";

  std::string start = remapped[1], newEnd = remapped[2], oldEnd = remapped[3];
  std::smatch found;
  // Alive before; after, dead at the moment at which the shrunk mapping was read.
  ASSERT_TRUE(std::regex_search(
      before, found, std::regex(start + " " + oldEnd + " ([0-9]+) 18446744073709551615 r--p ")))
      << text;
  std::string birth = found[1];
  ASSERT_TRUE(std::regex_search(
      after, found, std::regex(start + " " + oldEnd + " " + birth + " ([0-9]+) r--p "))) << text;
  std::string death = found[1];
  EXPECT_NE(death, "18446744073709551615");
  EXPECT_TRUE(std::regex_search(
      after, std::regex(start + " " + newEnd + " " + death + " 18446744073709551615 r--p ")))
      << text;
  EXPECT_EQ(before.find(start + " " + newEnd + " "), std::string::npos) << text;
}

// Appends the program's output to `out` until `done` holds for it or the output ends. A child
// that outlives its monitor keeps the pipe open, so the reading has its own deadline of a minute.
void readOutput(int fd, std::string &out, const std::function<bool(const std::string &)> &done) {
  char buffer[4096];
  for (int waited = 0; !done(out) && waited < 60000;) {
    pollfd ready{fd, POLLIN, 0};
    int polled = poll(&ready, 1, 100);
    if (polled == 0) {
      waited += 100;
      continue;
    }
    if (polled < 0 && errno == EINTR)
      continue;
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return;
    out.append(buffer, static_cast<size_t>(n));
  }
}

bool untilTheEnd(const std::string &) { return false; }

// Runs the program as the leader of a process group of its own, sends SIGINT to the whole group
// once the program has printed "ready", and collects the rest as runProgram does.
RunResult interruptGroup(const std::string &configText) {
  RunOptions options;
  options.config = configText;
  options.args = {"wait"};
  LaunchedProgram program = launchProgram("monitor_probe", options);
  pid_t pid = program.pid;
  RunResult result;
  readOutput(program.out, result.out,
             [](const std::string &out) { return out.find("ready\n") != std::string::npos; });
  if (result.out.find("ready\n") != std::string::npos) {
    kill(-pid, SIGINT);
    readOutput(program.out, result.out, untilTheEnd);
  }
  close(program.out);
  kill(-pid, SIGKILL); // whatever is left of the group, once its output is in
  collectStatus(pid, result);
  removeOwnDir(program);
  return result;
}

TEST(ForkingSignals, InterruptToTheGroupEndsTheChildAndTheParentGoesOn) {
  SKIP_WITHOUT_PTRACE();
  RunResult result = interruptGroup(config("Summary"));
  EXPECT_TRUE(std::regex_match(result.out, std::regex(std::string("ready\nkilled 2\n") + kSummary)))
      << result.out;
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.termSignal, 0);
}

// Whether the process is gone or only a zombie waiting to be reaped by whoever inherited it.
bool hasEnded(pid_t pid) {
  std::optional<std::string> stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat)
    return true;
  size_t close = stat->rfind(')');
  return close != std::string::npos && stat->compare(close, 4, ") Z ") == 0;
}

// A killed monitor takes the program with it, rather than leaving it to run on untraced.
TEST(ForkingSignals, KillingTheMonitorEndsTheProgram) {
  SKIP_WITHOUT_PTRACE();
  RunOptions options;
  options.config = config("Interact");
  options.args = {"hold"};
  LaunchedProgram program = launchProgram("monitor_probe", options);
  std::string out;
  std::regex holding("holding ([0-9]+)\n");
  readOutput(program.out, out, [&](const std::string &text) {
    return std::regex_search(text, holding);
  });
  std::smatch found;
  pid_t child = std::regex_search(out, found, holding) ? std::stoi(found[1]) : -1;
  ASSERT_GT(child, 0) << out;
  kill(program.pid, SIGKILL);
  RunResult result;
  collectStatus(program.pid, result);
  EXPECT_EQ(result.termSignal, SIGKILL);
  bool ended = false;
  for (int waited = 0; !(ended = hasEnded(child)) && waited < 60000; waited += 10)
    usleep(10000);
  EXPECT_TRUE(ended) << "the program outlived its monitor";
  kill(-program.pid, SIGKILL); // whatever is left of the group
  close(program.out);
  removeOwnDir(program);
}

// Under qemu-user the child cannot ask to be traced. It must say so and end, rather than stop
// itself with nobody to resume it, and the parent must not go on as if a recording existed.
TEST(Untraceable, ForkingModeSaysWhyAndFails) {
  if (ptraceWorks())
    GTEST_SKIP() << "ptrace works here";
  RunOptions options;
  options.config = config("Summary");
  options.args = {"exit", "0"};
  options.timeoutSeconds = 20;
  RunResult result = runProgram("monitor_probe", options);
  EXPECT_EQ(result.out, "tolvan: the monitor cannot trace the program: Function not implemented\n");
  EXPECT_EQ(result.exitStatus, 1);
}

} // namespace
