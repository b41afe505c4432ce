// Start-up as a user meets it: the configuration variable, its errors and the run modes.
#include "run_program.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace tolvan::e2e;

namespace {

// One row of the start-up table: the configuration given to startup_probe and the exact output and
// exit status that must come back. The pointers own nothing, and copying a row copies just the
// pointers, so the text behind them has to live as long as the tests do.
struct StartupCase {
  const char *name;
  const char *config; ///< null: variable unset
  const char *expectedOut;
  // 0 where the probe gets to print its own line, 1 where start-up refuses the configuration.
  int expectedStatus;
};

const char kPure[] = "main: state 4, memoryOverMoment 0\n";
const char kDebug[] = "main: state 1, memoryOverMoment 18446744073709551615\n";
// The two numbers follow from the encoded versions: 3002000 in the VersionTooNew row reads as
// 3.2.0, and 3001002, which other rows use successfully, as 3.1.2.
const char kVersionLines[] = "tolvan version mismatch, please reinstall\n"
                             "tolvan: 3.2.0\n"
                             "libTolvan.so: 3.1.2 \n";

// Deep enough that a recursive parser would overflow the stack (and short enough for the kernel's
// limit of 128 KiB on one environment string): refused as any other bad configuration is.
const std::string kDeepNesting =
    R"({"mode":"Debug","version":3001002,"x":)" + std::string(100000, '[') + "}";

// Has to stay below kDeepNesting, whose c_str() it stores: globals of one source file are
// initialized in the order they are defined. Some rows carry two faults to pin which is reported:
// VersionTooNew also has a port of the wrong type, yet the version message wins, and
// BadModeBeforeBadVersion expects the mode error. DebugWithUnknownKey shows that 3001999 is
// accepted, so the last three digits need not match.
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
    // Found before the program runs, which would print its line first.
    {"DumpTargetCannotBeCreated",
     R"({"mode":"Dump","version":3001002,"output":"/nonexistent/dir/tree.txt"})",
     "tolvan: cannot create the dump file \"/nonexistent/dir/tree.txt\": No such file or "
     "directory\n",
     1},
    {"ProjectDirOk", R"({"mode":"Debug","version":3001002,"project-dir":"/"})", kDebug, 0},
    // 70000 is no port: refused before anything runs, not bound as 70000 modulo 65536.
    {"ServerPortAbove65535", R"({"mode":"Server","version":3001002,"port":70000})",
     "tolvan: \"port\" 70000 is above 65535\n", 1},
    {"ServerIndexPortAbove65535", R"({"mode":"ServerIndex","version":3001002,"port":65536})",
     "tolvan: \"port\" 65536 is above 65535\n", 1},
    // 2^63 as a double, which no 64-bit integer holds: refused without converting it to one.
    {"PortTwoToThe63", R"({"mode":"Debug","version":3001002,"port":9223372036854775808.0})",
     "tolvan: \"port\" 9.2233720368547758e+18 is above 65535\n", 1},
};

// GoogleTest finds this through the namespace of StartupCase; without it, a failing row would be
// shown as the raw bytes of its pointers.
void PrintTo(const StartupCase &c, std::ostream *os) { *os << c.name; }

class Startup : public ::testing::TestWithParam<StartupCase> {};

TEST_P(Startup, PrintsAndExits) {
  const StartupCase &c = GetParam();
  RunOptions options;
  // Unset leaves options.config as RunOptions made it, while Empty assigns "", so the two rows
  // stay distinct although both expect kPure.
  if (c.config)
    options.config = c.config;
  RunResult result = runProgram("startup_probe", options);
  EXPECT_EQ(result.out, c.expectedOut);
  EXPECT_EQ(result.exitStatus, c.expectedStatus);
}

// The row's name becomes the end of the test's name, as in
// Configurations/Startup.PrintsAndExits/Unset, so names must be unique and hold just letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Configurations, Startup, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

// Standard output keeps its one line; standard error says what is wrong and warns of every key
// that was ignored.
TEST(StartupMessages, StandardErrorNamesTheProblem) {
  struct Case {
    const char *config, *expectedOut, *expectedErr;
  };
  // Warnings are expected even when the configuration is then refused, as the "colour" row shows,
  // and "Output" is listed before "prot" although the text has them the other way round. In the
  // unclosed object, byte=15 is the length of the whole text.
  const Case cases[] = {
      {R"({"mode":"Debug","version":3001002,"port":"80"})", "argument error\n",
       "tolvan: bad configuration: expected integer at (root).port\n"},
      {R"({"mode":"debug","version":3001002})", "argument error\n",
       "tolvan: bad configuration: unknown mode (the modes are Server, ServerIndex, Interact, "
       "Dump, Summary, Pure and Debug, case included) at (root).mode\n"},
      {R"({"mode":"Debug","version":3001002,"ignore-functions":["f",2]})", "argument error\n",
       "tolvan: bad configuration: expected string at (root).ignore-functions[1]\n"},
      {R"({"mode":"Debug")", "argument error\n",
       "tolvan: bad configuration: [1:15, byte=15]: Expected , or } after object property\n"},
      {R"({"mode":"Debug","version":3001002,"prot":80,"Output":"x"})", kDebug,
       "tolvan: configuration key \"Output\" is not known and was ignored\n"
       "tolvan: configuration key \"prot\" is not known and was ignored\n"},
      {R"({"mode":"Debug","version":3001002,"colour":1,"watch":0})", "argument error\n",
       "tolvan: configuration key \"colour\" is not known and was ignored\n"
       "tolvan: bad configuration: expected boolean at (root).watch\n"},
  };
  std::string dir = makeTempDir();
  for (const Case &c : cases) {
    RunOptions options;
    options.config = c.config;
    // The same path serves every case, so it is read right after its run, before the next one
    // writes there.
    options.errPath = dir + "/stderr";
    RunResult result = runProgram("startup_probe", options);
    EXPECT_EQ(result.out, c.expectedOut) << c.config;
    // Compares addresses, not text: a case that expects success must name kDebug itself, since an
    // equal string literal would be taken for a failure and expect status 1.
    EXPECT_EQ(result.exitStatus, c.expectedOut == kDebug ? 0 : 1) << c.config;
    EXPECT_EQ(readFile(options.errPath), std::optional<std::string>(c.expectedErr)) << c.config;
  }
  std::filesystem::remove_all(dir);
}

TEST(StartupLogs, CreatedOnlyWithDebugLog) {
  std::string off = makeTempDir();
  RunOptions quiet;
  quiet.config = R"({"mode":"Debug","version":3001002})";
  // The logs are looked for in this fresh directory, so a file found there can only come from this
  // run.
  quiet.workDir = off;
  EXPECT_EQ(runProgram("startup_probe", quiet).exitStatus, 0);
  EXPECT_FALSE(readFile(off + "/monitor.log"));
  EXPECT_FALSE(readFile(off + "/runtime.log"));

  std::string on = makeTempDir();
  RunOptions logged;
  logged.config = R"({"mode":"Debug","version":3001002,"debug-log":true})";
  logged.workDir = on;
  EXPECT_EQ(runProgram("startup_probe", logged).exitStatus, 0);
  // The monitor's log must exist and be empty; a missing file would not equal an optional that
  // holds "".
  EXPECT_EQ(readFile(on + "/monitor.log"), std::optional<std::string>(""));
  // Checks existence alone, since an optional holding an empty string also counts as true.
  EXPECT_TRUE(readFile(on + "/runtime.log"));
}

} // namespace
