#include "recorder/memory/memory_blocks.h"
#include "recorder/memory/write_history.h"
#include "recorder/runtime_state.h"
#include "recorder/threads/thread_state.h"
#include "store/shared_record.h"
#include "tests/support/recording_record.h"
#include "tolvan/interface.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace tolvan;

namespace {

std::string format(const char *fmt, const void *p, uint64_t n = 0) {
  char line[128];
  std::snprintf(line, sizeof line, fmt, p, n);
  return line;
}

// A record of its own for every test, made as the constructor makes it, with "debug-log" set
// and the runtime log in a temporary file, and a fake shadow stack for the calling thread.
class MemoryHooksTest : public ::testing::Test {
protected:
  void SetUp() override {
    record = test::newRecordingRecord();
    record->config.debugLog = true;
    record->runtimeLog = std::tmpfile();
    stack = static_cast<uint8_t *>(record->shadowStacks.allocate(1));
    runtimeThreadState.shadowStackBase = stack;
    runtimeThreadState.shadowStackTop = kShadowStackEmpty;
    runtimeThreadState.unrecordedFrame = 0;
  }
  void TearDown() override {
    std::fclose(record->runtimeLog);
    runtimeThreadState.shadowStackBase = nullptr;
    runtimeThreadState.shadowStackTop = kShadowStackEmpty;
  }

  std::string log() {
    FILE *file = record->runtimeLog;
    std::fflush(file);
    std::string text(static_cast<size_t>(std::ftell(file)), '\0');
    std::rewind(file);
    size_t n = std::fread(text.data(), 1, text.size(), file);
    text.resize(n);
    return text;
  }
  uint64_t moment() const { return record->moment.load(); }
  bool isAlive(const void *start) {
    SpinLockGuard guard(record->liveBlocks.lock);
    return record->liveBlocks.find(reinterpret_cast<uint64_t>(start)) != record->liveBlocks.nil;
  }
  HistoryEntry &entry(uint32_t index) {
    return *reinterpret_cast<HistoryEntry *>(record->history.element(index));
  }
  uint32_t newest(const void *blockStart, const void *word) {
    MemoryBlock block = record->liveBlocks.find(reinterpret_cast<uint64_t>(blockStart))->record;
    return *shadowWordOf(block, reinterpret_cast<uint64_t>(word));
  }

  SharedRecord *record = nullptr;
  uint8_t *stack = nullptr;
  alignas(16) uint64_t area[4] = {};
};

struct IdleCase {
  const char *name;
  std::function<void(void *)> call;
  std::string (*entryLine)(void *);
};

TEST_F(MemoryHooksTest, IdleHooksOnlyLogTheirEntry) {
  const IdleCase cases[] = {
      {"logWrite", [](void *p) { tolvan_logWrite(p, 8); },
       [](void *p) { return format("logWrite %p %lu\n", p, 8); }},
      {"logNew", [](void *p) { tolvan_logNew(p, 16); },
       [](void *p) { return format("logNew %p %lu\n", p, 16); }},
      {"logDelete", [](void *p) { tolvan_logDelete(p); },
       [](void *p) { return format("logDelete %p\n", p); }},
      {"tnAlloca", [](void *) { EXPECT_EQ(tolvan_tnAlloca(24, 16), nullptr); },
       [](void *) { return std::string("tnAlloca 24\n"); }},
  };
  registerBlock(reinterpret_cast<uint64_t>(area), reinterpret_cast<uint64_t>(area + 4), Heap);
  runtimeState->setState(Idle);
  for (const IdleCase &c : cases) {
    SCOPED_TRACE(c.name);
    uint64_t m = moment();
    uint32_t entries = test::historyEntriesUsed();
    long logged = std::ftell(record->runtimeLog);
    c.call(area);
    EXPECT_EQ(moment(), m);
    EXPECT_EQ(test::historyEntriesUsed(), entries);
    EXPECT_EQ(log().substr(static_cast<size_t>(logged)), c.entryLine(area));
  }
  EXPECT_TRUE(isAlive(area));
  EXPECT_EQ(runtimeThreadState.shadowStackTop, kShadowStackEmpty);
}

TEST_F(MemoryHooksTest, LogWriteTakesAMomentEvenWhenNothingIsRecorded) {
  registerBlock(reinterpret_cast<uint64_t>(area), reinterpret_cast<uint64_t>(area + 4), Heap);
  area[1] = 42;
  uint64_t m = moment();
  tolvan_logWrite(&area[1], 8);
  EXPECT_EQ(moment(), m + 1);
  uint32_t n = newest(area, &area[1]);
  ASSERT_NE(n, 0u);
  EXPECT_EQ(entry(n).value, 42u);
  EXPECT_EQ(entry(n).moment, m + 1);

  runtimeState->setState(MemoryOff);
  uint32_t entries = test::historyEntriesUsed();
  tolvan_logWrite(&area[1], 8);
  EXPECT_EQ(moment(), m + 2);
  EXPECT_EQ(test::historyEntriesUsed(), entries);
  EXPECT_EQ(log(), format("logWrite %p %lu\n", &area[1], 8) +
                       format("logWrite %p %lu end\n", &area[1], 8) +
                       format("logWrite %p %lu\n", &area[1], 8) +
                       format("logWrite %p %lu end\n", &area[1], 8));
}

TEST_F(MemoryHooksTest, LogNewRegistersOnlyWhileRecording) {
  const struct {
    RecordingState state;
    bool disableMemory, registers;
  } cases[] = {{Recording, false, true}, {Recording, true, false}, {Ignoring, false, false},
               {Collapsing, false, false}, {MemoryOff, false, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.state);
    TearDown();
    SetUp();
    runtimeState->setState(c.state);
    record->config.disableMemory = c.disableMemory;
    area[0] = 1;
    area[1] = 2;
    tolvan_logNew(area, 12);
    EXPECT_EQ(isAlive(area), c.registers);
    EXPECT_EQ(test::historyEntriesUsed(), c.registers ? 3u : 1u) << "the present contents";
    EXPECT_EQ(log(), format("logNew %p %lu\n", area, 12) + format("logNew %p %lu end\n", area, 12));
  }
}

TEST_F(MemoryHooksTest, SecondLogNewRetiresTheFirstBlock) {
  tolvan_logNew(area, 32);
  uint64_t firstBirth = record->liveBlocks.find(reinterpret_cast<uint64_t>(area))->record.birthMoment;
  tolvan_logNew(area, 16);
  auto *dead = record->deadBlocks.find({reinterpret_cast<uint64_t>(area), firstBirth});
  ASSERT_NE(dead, record->deadBlocks.nil);
  EXPECT_EQ(dead->record.end, reinterpret_cast<uint64_t>(area + 4));
  EXPECT_EQ(record->liveBlocks.find(reinterpret_cast<uint64_t>(area))->record.end,
            reinterpret_cast<uint64_t>(area + 2));
}

TEST_F(MemoryHooksTest, LogDeleteRetiresOnlyAnExactStart) {
  tolvan_logNew(area, 32);
  std::fflush(record->runtimeLog);
  long logged = std::ftell(record->runtimeLog);
  uint64_t m = moment();
  tolvan_logDelete(&area[1]);
  EXPECT_EQ(moment(), m);
  EXPECT_TRUE(isAlive(area));
  EXPECT_EQ(log().substr(static_cast<size_t>(logged)),
            format("logDelete %p\n", &area[1]) + format("logDelete %p end\n", &area[1]));

  runtimeState->setState(MemoryOff); // blocks still end in MemoryOff
  tolvan_logDelete(area);
  EXPECT_EQ(moment(), m + 1);
  EXPECT_FALSE(isAlive(area));
}

struct AllocaCase {
  uint32_t top;
  uint64_t size;
  uint32_t alignment;
  uint32_t newTop; // kNoIndex: does not fit, null
  unsigned recordedWords;
};

TEST_F(MemoryHooksTest, TnAllocaTakesAlignedSpaceBelowTheTop) {
  const AllocaCase cases[] = {
      {kShadowStackEmpty, 24, 16, 0x7FFFE0, 3},
      {0x7FFFF4, 0, 8, 0x7FFFF0, 0},
      {0x7FFFF4, 4, 1, 0x7FFFF0, 1},
      {0x100, 0x100, 64, 0, 32},
      {16, 24, 8, kNoIndex, 0},
      {kShadowStackEmpty, uint64_t{1} << 32, 8, kNoIndex, 0},
  };
  for (const AllocaCase &c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " below " << std::hex << c.top);
    TearDown();
    SetUp();
    registerBlock(reinterpret_cast<uint64_t>(stack), reinterpret_cast<uint64_t>(stack) + kStackBytes,
                  ShadowStack);
    runtimeThreadState.shadowStackTop = c.top;
    uint64_t m = moment();
    void *result = tolvan_tnAlloca(c.size, c.alignment);
    if (c.newTop == kNoIndex) {
      EXPECT_EQ(result, nullptr);
      EXPECT_EQ(runtimeThreadState.shadowStackTop, c.top);
      EXPECT_EQ(moment(), m);
    } else {
      EXPECT_EQ(result, stack + c.newTop);
      EXPECT_EQ(runtimeThreadState.shadowStackTop, c.newTop);
      EXPECT_EQ(moment(), m + 1);
    }
    EXPECT_EQ(test::historyEntriesUsed() - 1, c.recordedWords);
    if (c.recordedWords) {
      uint32_t n = newest(stack, result);
      ASSERT_NE(n, 0u);
      EXPECT_EQ(entry(n).moment, m + 1);
    }
    EXPECT_EQ(log(), "tnAlloca " + std::to_string(c.size) + "\n" +
                         format("tnAlloca %p %lu end\n", result, c.size));
  }
}

TEST_F(MemoryHooksTest, TnAllocaWithoutShadowStackGivesNull) {
  runtimeThreadState.shadowStackBase = nullptr;
  EXPECT_EQ(tolvan_tnAlloca(8, 8), nullptr);
}

// Eight threads write their own words and one shared word at once; every entry taken lands in
// exactly one chain, and each own word's chain holds its thread's writes newest first.
TEST_F(MemoryHooksTest, ConcurrentWritesKeepEveryEntry) {
  constexpr unsigned kThreads = 8, kWrites = 2000;
  static uint64_t words[kThreads + 1];
  std::memset(words, 0, sizeof words);
  tolvan_logNew(words, sizeof words);
  uint32_t before = record->history.count;
  record->config.debugLog = false;

  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      while (!go.load())
        ;
      for (uint64_t i = 1; i <= kWrites; ++i) {
        words[t] = uint64_t{t} << 32 | i;
        tolvan_logWrite(&words[t], 8);
        __atomic_store_n(&words[kThreads], uint64_t{t} << 32 | i, __ATOMIC_RELAXED);
        tolvan_logWrite(&words[kThreads], 8);
      }
    });
  go.store(true);
  for (std::thread &thread : threads)
    thread.join();

  // Threads that meet on the pool reserve entries in runs, so the count may hold a few that no
  // chain uses; every write's entry must still be in exactly one chain.
  uint32_t count = record->history.count;
  ASSERT_GE(count - before, 2 * kThreads * kWrites);
  std::vector<uint8_t> seen(count, 0);
  auto walk = [&](unsigned w) {
    std::vector<uint32_t> chain;
    for (uint32_t n = newest(words, &words[w]); n != 0; n = entry(n).link) {
      ++seen[n];
      chain.push_back(n);
    }
    return chain;
  };
  for (unsigned t = 0; t < kThreads; ++t) {
    SCOPED_TRACE(t);
    std::vector<uint32_t> chain = walk(t);
    ASSERT_EQ(chain.size(), kWrites + 1); // and the entry of the logNew
    for (unsigned k = 0; k < kWrites; ++k) {
      EXPECT_EQ(entry(chain[k]).value, uint64_t{t} << 32 | (kWrites - k));
      EXPECT_GT(entry(chain[k]).moment, entry(chain[k + 1]).moment);
    }
  }
  EXPECT_EQ(walk(kThreads).size(), kThreads * kWrites + 1);
  for (uint32_t n = 1; n < count; ++n)
    ASSERT_LE(seen[n], 1) << "entry " << n;
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), 2 * kThreads * kWrites + kThreads + 1);
}

} // namespace
