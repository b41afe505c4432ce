// Start-up as a user meets it: the configuration variable, its errors and the run modes.
#include "run_program.h"

#include <gtest/gtest.h>

using namespace tolvan::e2e;

namespace {

struct StartupCase {
  const char *name;
  const char *config; ///< null: variable unset
  const char *expectedOut;
  int expectedStatus;
};

const char kPure[] = "main: state 4, memoryOverMoment 0\n";
const char kDebug[] = "main: state 1, memoryOverMoment 18446744073709551615\n";
const char kVersionLines[] = "tolvan version mismatch, please reinstall\n"
                             "tolvan: 3.2.0\n"
                             "libTolvan.so: 3.1.2 \n";

// Deep enough that a recursive parser would overflow the stack (and short enough for the kernel's
// limit of 128 KiB on one environment string): refused as any other bad configuration is.
const std::string kDeepNesting =
    R"({"mode":"Debug","version":3001002,"x":)" + std::string(100000, '[') + "}";

const StartupCase kCases[] = {
    {"Unset", nullptr, kPure, 0},
    {"Empty", "", kPure, 0},
    {"Pure", R"({"mode":"Pure","version":3001002})", kPure, 0},
    {"Debug", R"({"mode":"Debug","version":3001002})", kDebug, 0},
    {"DebugWithUnknownKey", R"({"mode":"Debug","version":3001999,"colour":"red"})", kDebug, 0},
    {"EmptyObject", "{}", "argument error\n", 1},
    {"NotJson", "mode=Debug", "argument error\n", 1},
    {"ModeCase", R"({"mode":"debug","version":3001002})", "argument error\n", 1},
    {"NoVersion", R"({"mode":"Server"})", "argument error\n", 1},
    {"VersionAsFraction", R"({"mode":"Dump","version":3001002.0})", "argument error\n", 1},
    {"VersionTooNew", R"({"mode":"Dump","version":3002000,"port":"x"})", kVersionLines, 1},
    {"BadModeBeforeBadVersion", R"({"mode":"Nope","version":3002000})", "argument error\n", 1},
    {"DeepNesting", kDeepNesting.c_str(), "argument error\n", 1},
    {"BadBoolean", R"({"mode":"Debug","version":3001002,"disable-memory":1})", "argument error\n", 1},
    {"ProjectDirMissing", R"({"mode":"Debug","version":3001002,"project-dir":"/nonexistent/dir"})",
     "project-dir is not a directory\n", 1},
    {"ProjectDirIsFile", R"({"mode":"Debug","version":3001002,"project-dir":"/etc/passwd"})",
     "project-dir is not a directory\n", 1},
    {"ProjectDirOk", R"({"mode":"Debug","version":3001002,"project-dir":"/"})", kDebug, 0},
    // Without a port above 0 nothing listens: the server announces itself and the run ends.
    {"ServerIndexPortZero", R"({"mode":"ServerIndex","version":3001002})",
     "\nServer is running on:\n  http://127.0.0.1:0\n", 0},
    {"ServerIndexNegativePort", R"({"mode":"ServerIndex","version":3001002,"port":-1})",
     "\nServer is running on:\n  http://127.0.0.1:-1\n", 0},
};

void PrintTo(const StartupCase &c, std::ostream *os) { *os << c.name; }

class Startup : public ::testing::TestWithParam<StartupCase> {};

TEST_P(Startup, PrintsAndExits) {
  const StartupCase &c = GetParam();
  RunOptions options;
  if (c.config)
    options.config = c.config;
  RunResult result = runProgram("startup_probe", options);
  EXPECT_EQ(result.out, c.expectedOut);
  EXPECT_EQ(result.exitStatus, c.expectedStatus);
}

INSTANTIATE_TEST_SUITE_P(Configurations, Startup, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(StartupLogs, CreatedOnlyWithDebugLog) {
  std::string off = makeTempDir();
  RunOptions quiet;
  quiet.config = R"({"mode":"Debug","version":3001002})";
  quiet.workDir = off;
  EXPECT_EQ(runProgram("startup_probe", quiet).exitStatus, 0);
  EXPECT_FALSE(readFile(off + "/monitor.log"));
  EXPECT_FALSE(readFile(off + "/runtime.log"));

  std::string on = makeTempDir();
  RunOptions logged;
  logged.config = R"({"mode":"Debug","version":3001002,"debug-log":true})";
  logged.workDir = on;
  EXPECT_EQ(runProgram("startup_probe", logged).exitStatus, 0);
  EXPECT_EQ(readFile(on + "/monitor.log"), std::optional<std::string>(""));
  EXPECT_TRUE(readFile(on + "/runtime.log"));
}

} // namespace
