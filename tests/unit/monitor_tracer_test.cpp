// The monitor: the region table read from this process's own map file, and the trace loop over
// a forked child of the test process, driven through the same functions as the library's fork.
#include "display/server/run_secrets.h"
#include "monitor/mapping_call_filter.h"
#include "monitor/tracer.h"
#include "recorder/memory/block_inspection.h"
#include "recorder/memory/memory_blocks.h"
#include "startup/forked_run.h"
#include "startup/run_secrets.h"
#include "startup/runtime.h"
#include "startup/signals.h"
#include "store/shared_record.h"
#include "tests/support/ptrace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <regex>
#include <string>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <vector>

using namespace tolvan;
using Region = regions::MappedRegion;

namespace {

const uint64_t P = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));

unsigned self() { return static_cast<unsigned>(getpid()); }

// A file of `pages` pages, already unlinked; its descriptor stays open for mapping.
int pagesFile(uint64_t pages) {
  char path[] = "/tmp/tolvan-monitor-XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  unlink(path);
  EXPECT_EQ(ftruncate(fd, static_cast<off_t>(pages * P)), 0);
  return fd;
}

// [base, base + pages * P): a PROT_NONE reservation with a page of its own on each side, so that
// no mapping placed inside it merges with a neighbour the test does not know.
uint64_t reserve(uint64_t pages) {
  void *area = mmap(nullptr, (pages + 2) * P, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  EXPECT_NE(area, MAP_FAILED);
  return reinterpret_cast<uint64_t>(area) + P;
}

void mapFileAt(uint64_t address, uint64_t pages, int prot, int fd) {
  void *at = mmap(reinterpret_cast<void *>(address), pages * P, prot, MAP_PRIVATE | MAP_FIXED, fd, 0);
  ASSERT_EQ(reinterpret_cast<uint64_t>(at), address);
}

const Region &recordIn(RegionTable &table, uint64_t start, uint64_t birth) {
  static const Region none{};
  RegionTable::Node *n = table.find({start, birth});
  return n == table.nil ? none : n->record;
}

class RegionTableTest : public ::testing::Test {
protected:
  void SetUp() override { initRegionTree(table); }

  // The record with this key; all zeros when there is none, so that checks fail, not crash.
  const Region &record(uint64_t start, uint64_t birth) { return recordIn(table, start, birth); }
  // Records born at `birth`, in key order.
  std::vector<Region> bornAt(uint64_t birth) {
    std::vector<Region> found;
    for (auto *n = table.firstNode(); n != table.nil && n != table.head; n = table.nextNode(n))
      if (n->record.birthMoment == birth)
        found.push_back(n->record);
    return found;
  }
  MemoryBlock lookup(uint64_t address, uint64_t moment) {
    return blockOfMappedRegions(findMappedRegions(table, address, moment));
  }

  RegionTable table;
};

TEST_F(RegionTableTest, LinesAreParsedFieldByField) {
  int fd = pagesFile(3);
  uint64_t p = reserve(3);
  mapFileAt(p, 3, PROT_READ | PROT_EXEC, fd);
  readProcMaps(table, self(), p, p + 1, 7);

  std::vector<Region> found = bornAt(7);
  ASSERT_EQ(found.size(), 1u);
  const Region &r = found[0];
  EXPECT_EQ(r.start, p);
  EXPECT_EQ(r.end, p + 3 * P);
  EXPECT_EQ(r.deathMoment, kNoMoment);
  EXPECT_EQ(r.permissions, kRegionReadable | kRegionExecutable | kRegionPrivate);
  EXPECT_EQ(r.offset, 0u);
  struct stat st;
  ASSERT_EQ(fstat(fd, &st), 0);
  char device[16];
  std::snprintf(device, sizeof device, "%02x:%02x", major(st.st_dev), minor(st.st_dev));
  EXPECT_STREQ(r.device, device);
  EXPECT_EQ(r.inode, static_cast<int64_t>(st.st_ino));
  close(fd);
}

TEST_F(RegionTableTest, ReadingTakesOnlyLinesOverlappingTheRange) {
  int fd = pagesFile(3);
  uint64_t p = reserve(3);
  mapFileAt(p, 3, PROT_READ, fd);
  struct Case {
    uint64_t lo, hi;
    bool found;
  };
  const Case cases[] = {
      {p + P, p + P + 1, true},         // inside
      {p + 3 * P - 1, kNoMoment, true}, // the last byte
      {p + 3 * P, kNoMoment, false},    // ends at lo
      {0, p, false},                    // starts at hi: the reading stops there
  };
  uint64_t moment = 1;
  for (const Case &c : cases) {
    readProcMaps(table, self(), c.lo, c.hi, moment);
    EXPECT_EQ(record(p, moment).start == p, c.found) << "lo " << c.lo - p << " hi " << c.hi - p;
    ++moment;
  }
  close(fd);
}

TEST_F(RegionTableTest, UnmappingTheMiddleRetiresTheMappingAndReadsBothPieces) {
  int fd = pagesFile(3);
  uint64_t p = reserve(3);
  mapFileAt(p, 3, PROT_READ, fd);
  readProcMaps(table, self(), 0, kNoMoment, 1);
  ASSERT_EQ(munmap(reinterpret_cast<void *>(p + P), P), 0);
  refreshRegions(table, self(), p + P, p + 2 * P, 2);

  EXPECT_EQ(record(p, 1).deathMoment, 2u);
  std::vector<Region> pieces = bornAt(2);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0].start, p);
  EXPECT_EQ(pieces[0].end, p + P);
  EXPECT_EQ(pieces[1].start, p + 2 * P);
  EXPECT_EQ(pieces[1].end, p + 3 * P);
  EXPECT_EQ(pieces[1].deathMoment, kNoMoment);
  close(fd);
}

// A = [p, p + 2P) writable, B = [p + 2P, p + 3P) read-only, each of its own file.
class TwoMappings : public RegionTableTest {
protected:
  void SetUp() override {
    RegionTableTest::SetUp();
    fdA = pagesFile(2);
    fdB = pagesFile(1);
    p = reserve(3);
    mapFileAt(p, 2, PROT_READ | PROT_WRITE, fdA);
    mapFileAt(p + 2 * P, 1, PROT_READ, fdB);
    readProcMaps(table, self(), 0, kNoMoment, 1);
  }
  void TearDown() override {
    munmap(reinterpret_cast<void *>(p - P), 5 * P);
    close(fdA);
    close(fdB);
  }
  int fdA, fdB;
  uint64_t p;
};

TEST_F(TwoMappings, WidenedRangeReadsUnchangedLinesAgain) {
  ASSERT_EQ(mprotect(reinterpret_cast<void *>(p + P), 2 * P, PROT_READ), 0);
  refreshRegions(table, self(), p + P, p + 3 * P, 2);

  EXPECT_EQ(record(p, 1).deathMoment, 2u);
  // B did not change, yet the range covered it: read again, and its old record stays current.
  EXPECT_EQ(record(p + 2 * P, 1).deathMoment, kNoMoment);
  std::vector<Region> reread = bornAt(2);
  ASSERT_EQ(reread.size(), 3u);
  EXPECT_EQ(reread[0].end, p + P);
  EXPECT_EQ(reread[0].permissions & kRegionWritable, kRegionWritable);
  EXPECT_EQ(reread[1].start, p + P);
  EXPECT_EQ(reread[1].permissions & kRegionWritable, 0);
  EXPECT_EQ(reread[2].start, p + 2 * P);
}

TEST_F(TwoMappings, UnmappingSeveralMappingsRetiresOnlyTheOneHoldingTheFirstAddress) {
  ASSERT_EQ(munmap(reinterpret_cast<void *>(p + P), 2 * P), 0);
  refreshRegions(table, self(), p + P, p + 3 * P, 2);

  EXPECT_EQ(record(p, 1).deathMoment, 2u);
  EXPECT_EQ(record(p + 2 * P, 1).deathMoment, kNoMoment);
  std::vector<Region> reread = bornAt(2);
  ASSERT_EQ(reread.size(), 1u);
  EXPECT_EQ(reread[0].start, p);
  EXPECT_EQ(reread[0].end, p + P);
}

int writableGlobal = 1;

TEST_F(RegionTableTest, LookupsAnswerMappedRegionOnlyForReadOnlyMemory) {
  int fd = pagesFile(1);
  uint64_t p = reserve(1);
  mapFileAt(p, 1, PROT_READ, fd);
  readProcMaps(table, self(), 0, kNoMoment, 5);

  uint64_t code = reinterpret_cast<uint64_t>(&self);
  MemoryBlock inCode = lookup(code, 5);
  EXPECT_EQ(inCode.kind, MappedRegion);
  EXPECT_LE(inCode.start, code);
  EXPECT_GT(inCode.end, code);
  EXPECT_EQ(inCode.birthMoment, 0u);
  EXPECT_EQ(inCode.deathMoment, kNoMoment);
  EXPECT_EQ(inCode.shadowIndex, kNoIndex);
  EXPECT_EQ(lookup(reinterpret_cast<uint64_t>(&writableGlobal), 5).kind, Unknown);
  EXPECT_EQ(lookup(p - 1, 5).kind, Unknown); // the reservation's guard: no access at all
  EXPECT_EQ(lookup(p, 4).kind, Unknown);     // before the read
  EXPECT_EQ(lookup(p, 5).kind, MappedRegion);

  ASSERT_EQ(munmap(reinterpret_cast<void *>(p), P), 0);
  refreshRegions(table, self(), p, p + P, 6);
  EXPECT_EQ(lookup(p, 5).kind, MappedRegion);
  EXPECT_EQ(lookup(p, 6).kind, Unknown);
  close(fd);
}

TEST_F(RegionTableTest, PrintedInKeyOrderOneLineEach) {
  Region a{0x2000, 0x3000, 4, 9, kRegionReadable | kRegionPrivate, 0x1f000, "fd:01", 1234};
  Region b{0x2000, 0x2800, 9, kNoMoment, kRegionReadable | kRegionWritable | kRegionExecutable,
           0, "00:00", 0};
  Region c{0x1000, 0x2000, 4, kNoMoment, 0, 0, "08:11", -1};
  for (const Region &r : {a, b, c})
    insertRegion(table, r);
  insertRegion(table, Region{0x2000, 0x9000, 4}); // same key as `a`: `a` stays

  testing::internal::CaptureStdout();
  printRegions(table);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "0x1000 0x2000 4 18446744073709551615 ---- 0 08:11 -1\n"
            "0x2000 0x3000 4 9 r--p 1f000 fd:01 1234\n"
            "0x2000 0x2800 9 18446744073709551615 rwx- 0 00:00 0\n");
}

TEST(MonitorState, StartsWithSecretsAndTheWholeMapReadAtOneMoment) {
  initRuntime(R"({"mode":"Interact","version":3001002})");
  char arg0[] = "program", arg1[] = "x";
  char *argv[] = {arg0, arg1, nullptr};
  createRunSecrets();
  createMonitorState(getpid(), 2, argv);

  ASSERT_TRUE(monitorState);
  ASSERT_TRUE(runSecrets);
  EXPECT_EQ(monitorState->argc, 2);
  EXPECT_EQ(monitorState->argv, argv);
  EXPECT_TRUE(std::regex_match(runSecrets->authToken, std::regex("[1-9A-F][0-9A-F]{0,15}|0")))
      << runSecrets->authToken;
  uint64_t m = monitorState->initialReadMoment;
  EXPECT_EQ(m, sharedRecord->moment.load());
  RegionTable &table = monitorState->regions;
  ASSERT_GT(table.size(), 3u);
  for (auto *n = table.firstNode(); n != table.head; n = table.nextNode(n)) {
    EXPECT_EQ(n->record.birthMoment, m);
    EXPECT_EQ(n->record.deathMoment, kNoMoment);
  }
  uint8_t zeroKey[32] = {};
  EXPECT_NE(std::memcmp(runSecrets->handleKey, zeroKey, 32), 0);
}

// --- The trace loop --------------------------------------------------------------------------
// The suites' names start with "Forking": the AArch64 VM run picks them out by it.

using tolvan::test::ptraceWorks;

// Addresses the child reports to the test, in a page shared across the fork.
struct Report {
  uint64_t address;
  uint64_t brk;
  uint64_t filtered; ///< the child's mappingCallFilterInstalled
};

class ForkingTrace : public ::testing::Test {
public:
  void SetUp() override {
    if (!ptraceWorks())
      GTEST_SKIP() << "ptrace is not available here (qemu-user)";
    initRuntime(R"({"mode":"Interact","version":3001002})");
    void *page = mmap(nullptr, P, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    report = static_cast<Report *>(page);
    fd = pagesFile(3);
    mapping = reserve(3);
    mapFileAt(mapping, 3, PROT_READ, fd);
  }
  void TearDown() override {
    restoreDefaultSignals();
    if (fd >= 0)
      close(fd);
  }

  // Forks a child that runs `body` traced and ends with `_exit(code)`; monitors it as the
  // library's parent does and gives the status, capturing what the monitor printed.
  int trace(const std::function<void()> &body, int code = 0) {
    pid_t monitor = getpid();
    pid_t pid = fork();
    if (pid == 0) {
      if (!startTracedChild(monitor, filterMappingCalls))
        _exit(kUntracedChildStatus);
      report->filtered = mappingCallFilterInstalled;
      body();
      _exit(code);
    }
    testing::internal::CaptureStdout();
    int status = monitorChild(pid, 0, nullptr);
    printed = testing::internal::GetCapturedStdout();
    return status;
  }

  int32_t rootValue() {
    int32_t value;
    std::memcpy(&value, sharedRecord->valueBytes.element(sharedRecord->frame(0).valueOffset), 4);
    return value;
  }
  uint64_t momentsAfterInitialRead() {
    return sharedRecord->moment.load() - monitorState->initialReadMoment;
  }
  const Region &record(uint64_t start, uint64_t birth) {
    return recordIn(monitorState->regions, start, birth);
  }

  /// Whether the child installs its filter; without it the monitor stops at every call, as it
  /// does where the kernel refuses the filter.
  bool filterMappingCalls = true;
  Report *report = nullptr;
  int fd = -1;
  uint64_t mapping = 0; ///< three read-only file pages, mapped before the fork
  std::string printed;
};

struct EndCase {
  const char *name;
  void (*body)();
  int exitCode;
  int status;
  const char *printed;
};

const EndCase kEndCases[] = {
    {"Exits", [] {}, 3, 3, ""},
    {"Killed", [] { raise(SIGKILL); }, 1, 0, "killed 9\n"},
    // Not delivered, the signal would be lost and the child would exit with 1.
    {"SegvIsDelivered", [] { raise(SIGSEGV); }, 1, 0, "killed 11\n"},
    // The program's own SIGTRAP is no system-call stop: it ends the child as it would untraced,
    // or reaches the program's handler.
    {"OwnSigtrapIsDelivered", [] { raise(SIGTRAP); }, 1, 0, "killed 5\n"},
    {"OwnSigtrapReachesItsHandler",
     [] {
       signal(SIGTRAP, [](int) { _exit(6); });
       raise(SIGTRAP);
     },
     1, 6, ""},
    // The stop is handed on and ends; the child runs on to its exit.
    {"StopSignalIsHandedOn", [] { raise(SIGSTOP); }, 3, 3, ""},
    // The kernel's SIGTRAP after an exec is the monitor's, not the program's.
    {"ExecRunsTheNewProgram",
     [] { execl("/bin/sh", "sh", "-c", "exit 4", static_cast<char *>(nullptr)); }, 1, 4, ""},
    // A forked process keeps the child's filter, under which a mapping call without a tracer
    // fails: it must map memory and run another program as it would untraced.
    {"ForkedProcessMapsAndExecs",
     [] {
       pid_t forked = fork();
       if (forked == 0) {
         void *p = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
         if (p == MAP_FAILED)
           _exit(1);
         execl("/bin/sh", "sh", "-c", "exit 7", static_cast<char *>(nullptr));
         _exit(2);
       }
       int status = 0;
       while (waitpid(forked, &status, 0) < 0 && errno == EINTR) {
       }
       _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 3);
     },
     1, 7, ""},
    {"TerminatingSignalIsHandedOn", [] { raise(SIGINT); }, 1, 0, "killed 2\n"},
};

void PrintTo(const EndCase &c, std::ostream *os) { *os << c.name; }

class ForkingChildEnds : public ForkingTrace, public ::testing::WithParamInterface<EndCase> {};

TEST_P(ForkingChildEnds, StatusReachesTheRootFrame) {
  const EndCase &c = GetParam();
  EXPECT_EQ(trace(c.body, c.exitCode), c.status);
  EXPECT_EQ(printed, c.printed);
  EXPECT_EQ(rootValue(), c.status);
  EXPECT_TRUE(monitorState->childStopped);
}

INSTANTIATE_TEST_SUITE_P(Trace, ForkingChildEnds, ::testing::ValuesIn(kEndCases),
                         [](const auto &info) { return std::string(info.param.name); });

// Each case runs one system call (or none that the monitor acts on) in the child. `moments` is
// how many moments the monitor took after its first read; `check` looks at the table after.
struct CallCase {
  const char *name;
  void (*body)(uint64_t mapping, Report *report);
  uint64_t moments;
  void (*check)(ForkingTrace &t, uint64_t mapping, const Report &report, uint64_t m0);
};

long sysBrk(uint64_t address) { return syscall(SYS_brk, address); }

const CallCase kCallCases[] = {
    {"BrkQueryTakesNoMoment", [](uint64_t, Report *) { sysBrk(0); }, 0, nullptr},
    {"BrkLoweringTakesNoMoment",
     [](uint64_t, Report *) { sysBrk(static_cast<uint64_t>(sysBrk(0)) - P); }, 0, nullptr},
    {"BrkRaisingReadsTheGrownHeap",
     [](uint64_t, Report *r) {
       r->brk = static_cast<uint64_t>(sysBrk(static_cast<uint64_t>(sysBrk(0)) + 64 * P));
     },
     1,
     [](ForkingTrace &t, uint64_t, const Report &r, uint64_t m0) {
       auto *n = monitorState->regions.lastNotAbove({r.brk, kNoMoment});
       ASSERT_TRUE(n);
       EXPECT_EQ(n->record.birthMoment, m0 + 1);
       EXPECT_EQ(n->record.end, (r.brk + P - 1) / P * P);
     }},
    {"FailedMmapTakesNoMoment",
     [](uint64_t, Report *) { mmap(nullptr, 0, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0); }, 0,
     nullptr},
    {"MmapReadsTheNewMapping",
     [](uint64_t, Report *r) {
       r->address = reinterpret_cast<uint64_t>(
           mmap(nullptr, 4 * P, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
     },
     1,
     [](ForkingTrace &t, uint64_t, const Report &r, uint64_t m0) {
       auto found = findMappedRegions(monitorState->regions, r.address, m0 + 1);
       ASSERT_EQ(found.size(), 1u);
       EXPECT_EQ(found[0].birthMoment, m0 + 1);
       EXPECT_GE(found[0].end, r.address + 4 * P);
     }},
    {"FailedMprotectTakesNoMoment",
     [](uint64_t p, Report *) { mprotect(reinterpret_cast<void *>(p + 1), P, PROT_READ); }, 0,
     nullptr},
    {"MprotectRereadsTheChangedMapping",
     [](uint64_t p, Report *) {
       mprotect(reinterpret_cast<void *>(p + P), P, PROT_READ | PROT_WRITE);
     },
     1,
     [](ForkingTrace &t, uint64_t p, const Report &, uint64_t m0) {
       EXPECT_EQ(t.record(p, m0).deathMoment, m0 + 1);
       EXPECT_EQ(t.record(p + P, m0 + 1).permissions & kRegionWritable, kRegionWritable);
       EXPECT_EQ(t.record(p, m0 + 1).end, p + P);
       EXPECT_EQ(t.record(p + 2 * P, m0 + 1).end, p + 3 * P);
     }},
    {"FailedMunmapStillTakesAMoment",
     [](uint64_t p, Report *) { munmap(reinterpret_cast<void *>(p + 1), P); }, 1,
     [](ForkingTrace &t, uint64_t p, const Report &, uint64_t m0) {
       EXPECT_EQ(t.record(p, m0).deathMoment, m0 + 1);
       EXPECT_EQ(t.record(p, m0 + 1).end, p + 3 * P);
     }},
    {"MunmapOfTheMiddleLeavesTwoPieces",
     [](uint64_t p, Report *) { munmap(reinterpret_cast<void *>(p + P), P); }, 1,
     [](ForkingTrace &t, uint64_t p, const Report &, uint64_t m0) {
       EXPECT_EQ(t.record(p, m0).deathMoment, m0 + 1);
       EXPECT_EQ(t.record(p, m0 + 1).end, p + P);
       EXPECT_EQ(t.record(p + 2 * P, m0 + 1).end, p + 3 * P);
     }},
    {"FailedMremapTakesNoMomentAndPrintsNothing",
     [](uint64_t p, Report *) { mremap(reinterpret_cast<void *>(p + 1), P, 2 * P, 0); }, 0,
     [](ForkingTrace &t, uint64_t, const Report &, uint64_t) { EXPECT_EQ(t.printed, ""); }},
};

void PrintTo(const CallCase &c, std::ostream *os) { *os << c.name; }

// Each case with the child's filter and without it.
class ForkingSystemCalls : public ForkingTrace,
                           public ::testing::WithParamInterface<std::tuple<CallCase, bool>> {};

std::string filterName(bool filtered) { return filtered ? "Filtered" : "EveryCallStops"; }

TEST_P(ForkingSystemCalls, RefreshOnlyAfterCallsThatChangedMappings) {
  const CallCase &c = std::get<0>(GetParam());
  filterMappingCalls = std::get<1>(GetParam());
  uint64_t p = mapping;
  Report *r = report;
  auto body = c.body;
  EXPECT_EQ(trace([=] { body(p, r); }), 0);
  EXPECT_EQ(report->filtered, filterMappingCalls ? 1u : 0u) << "the filter is not in place";
  EXPECT_EQ(momentsAfterInitialRead(), c.moments);
  if (c.check)
    c.check(*this, mapping, *report, monitorState->initialReadMoment);
}

INSTANTIATE_TEST_SUITE_P(Trace, ForkingSystemCalls,
                         ::testing::Combine(::testing::ValuesIn(kCallCases), ::testing::Bool()),
                         [](const auto &info) {
                           return std::string(std::get<0>(info.param).name) +
                                  filterName(std::get<1>(info.param));
                         });

class ForkingThreads : public ForkingTrace, public ::testing::WithParamInterface<bool> {};

// A second thread maps three file pages into a reservation, makes the middle one writable and
// unmaps them, while the first thread keeps running.
TEST_P(ForkingThreads, MappingsOfASecondThreadAreFollowed) {
  filterMappingCalls = GetParam();
  uint64_t p = reserve(3);
  int file = fd;
  EXPECT_EQ(trace([p, file] {
              std::atomic<bool> done{false};
              std::thread second([&] {
                mmap(reinterpret_cast<void *>(p), 3 * P, PROT_READ, MAP_PRIVATE | MAP_FIXED, file,
                     0);
                mprotect(reinterpret_cast<void *>(p + P), P, PROT_READ | PROT_WRITE);
                munmap(reinterpret_cast<void *>(p), 3 * P);
                done = true;
              });
              while (!done) {
              }
              second.join();
            }),
            0);

  RegionTable &table = monitorState->regions;
  const Region *mapped = nullptr, *changed = nullptr;
  for (auto *n = table.firstNode(); n != table.nil && n != table.head; n = table.nextNode(n)) {
    const Region &r = n->record;
    if (r.start == p && r.end == p + 3 * P)
      mapped = &r;
    if (r.start == p + P && r.end == p + 2 * P && (r.permissions & kRegionWritable))
      changed = &r;
  }
  ASSERT_TRUE(mapped && changed) << "the second thread's mappings were not followed";
  EXPECT_GT(mapped->birthMoment, monitorState->initialReadMoment);
  EXPECT_EQ(mapped->deathMoment, changed->birthMoment);
  const Region &front = record(p, changed->birthMoment);
  EXPECT_EQ(front.end, p + P);
  EXPECT_NE(front.deathMoment, kNoMoment); // unmapped
  EXPECT_TRUE(findMappedRegions(table, p, sharedRecord->moment.load()).empty());
}

INSTANTIATE_TEST_SUITE_P(Trace, ForkingThreads, ::testing::Bool(),
                         [](const auto &info) { return filterName(info.param); });

std::vector<std::string> lines(const std::string &text) {
  std::vector<std::string> out;
  size_t from = 0;
  for (size_t nl; (nl = text.find('\n', from)) != std::string::npos; from = nl + 1)
    out.push_back(text.substr(from, nl - from));
  return out;
}

TEST_F(ForkingTrace, MremapPrintsTheTableBeforeAndAfter) {
  uint64_t p = mapping;
  EXPECT_EQ(trace([p] { mremap(reinterpret_cast<void *>(p), 3 * P, P, 0); }), 0);
  uint64_t m0 = monitorState->initialReadMoment;
  EXPECT_EQ(momentsAfterInitialRead(), 1u);
  EXPECT_EQ(record(p, m0).deathMoment, m0 + 1);
  EXPECT_EQ(record(p, m0 + 1).end, p + P);

  // The second table holds the one new record more.
  std::vector<std::string> all = lines(printed);
  ASSERT_EQ(all.size() % 2, 1u);
  size_t before = all.size() / 2;
  char old[128], retired[128], fresh[128];
  std::snprintf(old, sizeof old, "%p %p %lu 18446744073709551615 r--p ",
                reinterpret_cast<void *>(p), reinterpret_cast<void *>(p + 3 * P), m0);
  std::snprintf(retired, sizeof retired, "%p %p %lu %lu r--p ", reinterpret_cast<void *>(p),
                reinterpret_cast<void *>(p + 3 * P), m0, m0 + 1);
  std::snprintf(fresh, sizeof fresh, "%p %p %lu 18446744073709551615 r--p ",
                reinterpret_cast<void *>(p), reinterpret_cast<void *>(p + P), m0 + 1);
  auto has = [](auto begin, auto end, const char *prefix) {
    return std::any_of(begin, end, [&](const std::string &l) { return l.rfind(prefix, 0) == 0; });
  };
  EXPECT_TRUE(has(all.begin(), all.begin() + before, old)) << printed;
  EXPECT_TRUE(has(all.begin() + before, all.end(), retired)) << printed;
  EXPECT_TRUE(has(all.begin() + before, all.end(), fresh)) << printed;
}

} // namespace
