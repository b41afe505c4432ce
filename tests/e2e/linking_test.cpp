// Module linking as a program meets it: the version window, the slot numbers of the modules in
// link-map order, programs that are not instrumented themselves, and a record reached through a
// library that only depends on its module. The programs (linking/) print their records after
// start-up, when the library has numbered and chained them.
#include "run_program.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

using namespace tolvan::e2e;

namespace {

const std::string kProgramDir = TOLVAN_E2E_PROGRAM_DIR;

std::string versionLines(const std::string &path, const char *version) {
  return path + ": version mismatch, please rebuild\nlibTolvan.so: 3.1.2 \n" + path + ": " +
         version + "\n";
}

const std::string kFiveBoxLibraryAlone =
    "library: baseSlot 3, boxes 5, next none, strlen box filled\n";

struct LinkingCase {
  const char *name;
  const char *program;
  std::string expectedOut;
  int expectedStatus;
};
void PrintTo(const LinkingCase &c, std::ostream *os) { *os << c.program; }

const LinkingCase kCases[] = {
    {"OldestVersionInWindow", "link_version_3001000", "baseSlot 3\n", 0},
    {"NewestVersionInWindow", "link_version_3001999", "baseSlot 3\n", 0},
    // The main program's path is empty.
    {"VersionBelowWindow", "link_version_3000999", versionLines("", "3.0.999"), 1},
    {"VersionAboveWindow", "link_version_3002000", versionLines("", "3.2.0"), 1},
    {"LibraryVersionAboveWindow", "link_bad_library",
     versionLines(kProgramDir + "/liblink_bad_version.so", "3.2.0"), 1},
    // The program's own InitExternFuncBoxes completes the library's C library box as well.
    {"TwoModulesInLinkMapOrder", "link_two_modules",
     "main: baseSlot 3, boxes 10, next library, malloc box filled\n"
     "library: baseSlot 13, boxes 5, next none, strlen box filled\n",
     0},
    // A lookup through the program's handle finds the library's record; it is chained only at the
    // library's own place, and the library's InitExternFuncBoxes is the one called.
    {"UninstrumentedProgram", "link_plain_main", kFiveBoxLibraryAlone, 0},
    // Likewise through the handle of a library that only depends on the instrumented one.
    {"RecordSeenThroughADependency", "link_dependency", kFiveBoxLibraryAlone, 0},
};

class Linking : public ::testing::TestWithParam<LinkingCase> {};

TEST_P(Linking, PrintsAndExits) {
  const LinkingCase &c = GetParam();
  RunResult result = runProgram(c.program);
  EXPECT_EQ(result.out, c.expectedOut);
  EXPECT_EQ(result.exitStatus, c.expectedStatus);
}

INSTANTIATE_TEST_SUITE_P(Modules, Linking, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

// The kit's own guard: a record that is filled in by the program's initialisers would be read
// by the library before they ran.
TEST(LinkingKit, RecordMadeAtRunTimeIsRefused) {
  RunResult result = runProgram("link_late_record");
  EXPECT_EQ(result.out,
            "tolvan kit: a function box was not initialised before the program's initialisers ran\n");
  EXPECT_EQ(result.exitStatus, 99);
}

} // namespace
