// The end-of-run actions on a hand-made recording: the totals and their text, and the choice of
// the "Dump" target.
#include "display/end_of_run.h"
#include "recorder/runtime_state.h"
#include "startup/runtime.h"
#include "store/shared_record.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

using namespace tolvan;

namespace {

void start(const char *mode) {
  std::string config = std::string(R"({"mode":")") + mode + R"(","version":3001002})";
  initRuntime(config.c_str());
  runtimeState->setState(Recording);
}

FuncBox boxes[4];
CallExpr calls[2];

// 3 frames, 12 value bytes, 2 call sites, 5 live and 1 dead block, 10 history entries, 4
// indexed boxes and 20 shadow words: 1280 bytes in all.
void fillKnownRecording() {
  SharedRecord &r = *sharedRecord;
  r.frames.allocate(2);
  r.valueBytes.allocate(8);
  for (int i = 0; i < 2; ++i) {
    calls[i] = CallExpr{};
    calls[i].keyRange.begin = static_cast<uint32_t>(i);
    SpinLockGuard guard(r.callExprSet.lock);
    r.callExprSet.insert(calls[i]);
  }
  for (uint64_t i = 0; i < 5; ++i) {
    MemoryBlock block{};
    block.start = 0x1000 * (i + 1);
    SpinLockGuard guard(r.liveBlocks.lock);
    r.liveBlocks.insert(block);
  }
  {
    SpinLockGuard guard(r.deadBlocks.lock);
    r.deadBlocks.insert(MemoryBlock{});
  }
  r.history.allocate(9);
  for (uint64_t i = 0; i < 4; ++i) {
    boxes[i].address = i + 1;
    SpinLockGuard guard(r.funcBoxIndex.lock);
    r.funcBoxIndex.insert(&boxes[i]);
  }
  r.shadowWords.allocate(20);
}

TEST(SummaryFigures, CountWhatTheRecordingHolds) {
  start("Server");
  fillKnownRecording();
  sharedRecord->cpuMillis = 17;
  SummaryFigures f = summaryFigures();
  EXPECT_EQ(f.funcNum, 4u);
  EXPECT_EQ(f.tFrameNum, 3u);
  EXPECT_EQ(f.memoryUsage, 1280u);
  EXPECT_EQ(f.timeUsage, 17u);
}

std::string finishRunOutput() {
  testing::internal::CaptureStdout();
  finishRun();
  std::fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

struct SummaryCase {
  const char *name;
  uint64_t total; ///< bytes; 0 for the known recording
  const char *printed;
};

const SummaryCase kSummaryCases[] = {
    {"KnownRecording", 0, "\nTotol Memory: 0MB\nClock time: 42ms\n"},
    {"JustBelowTwoMiB", 2097151, "\nTotol Memory: 1MB\nClock time: 42ms\n"},
    {"TwoMiB", 2097152, "\nTotol Memory: 2MB\nClock time: 42ms\n"},
};

void PrintTo(const SummaryCase &c, std::ostream *os) { *os << c.name; }

class Summary : public ::testing::TestWithParam<SummaryCase> {};

TEST_P(Summary, PrintsWholeMiBAfterAnEmptyLine) {
  const SummaryCase &c = GetParam();
  start("Summary");
  if (c.total == 0)
    fillKnownRecording();
  else
    sharedRecord->valueBytes.allocate(static_cast<uint32_t>(c.total - memoryTotal()));
  sharedRecord->cpuMillis = 42;
  EXPECT_EQ(finishRunOutput(), c.printed);
  EXPECT_EQ(runtimeState->currentState(), Idle);
}

INSTANTIATE_TEST_SUITE_P(Totals, Summary, ::testing::ValuesIn(kSummaryCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(FinishRun, InteractPrintsNothingAndLeavesTheStateIdle) {
  start("Interact");
  EXPECT_EQ(finishRunOutput(), "");
  EXPECT_EQ(runtimeState->currentState(), Idle);
}

// A fresh directory for one test, removed with what the test left in it.
class TempDir {
public:
  TempDir() {
    const char *base = std::getenv("TMPDIR");
    path_ = std::string(base && *base ? base : "/tmp") + "/tolvan-dump-XXXXXX";
    EXPECT_TRUE(mkdtemp(path_.data()));
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string operator/(const char *name) const { return path_ + "/" + name; }

private:
  std::string path_;
};

std::string contents(const std::string &path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(DumpTarget, EmptyIsStandardOutputAndDashDiscards) {
  llvm::Expected<DumpTarget> out = openDumpTarget("");
  ASSERT_TRUE(bool(out));
  EXPECT_EQ(out->stream, &llvm::outs());
  EXPECT_FALSE(out->file);
  llvm::Expected<DumpTarget> sink = openDumpTarget("-");
  ASSERT_TRUE(bool(sink));
  EXPECT_EQ(sink->stream, &llvm::nulls());
}

TEST(DumpTarget, FileIsTruncatedAndHoldsExactlyTheText) {
  TempDir dir;
  std::string path = dir / "dump.txt";
  std::ofstream(path) << "an earlier, longer text\n";
  {
    llvm::Expected<DumpTarget> target = openDumpTarget(path);
    ASSERT_TRUE(bool(target));
    *target->stream << "tree\n";
  }
  EXPECT_EQ(contents(path), "tree\n");
}

TEST(DumpTarget, FileThatCannotBeCreatedIsAnErrorNamingIt) {
  TempDir dir;
  std::string path = dir / "missing/dump.txt";
  llvm::Expected<DumpTarget> target = openDumpTarget(path);
  ASSERT_FALSE(bool(target));
  EXPECT_EQ(llvm::toString(target.takeError()),
            "cannot create the dump file \"" + path + "\": No such file or directory");
}

} // namespace
