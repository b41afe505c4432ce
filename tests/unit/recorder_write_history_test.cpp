#include "recorder/write_history.h"

#include "recorder/memory_blocks.h"
#include "recorder/runtime_state.h"
#include "recorder/thread_state.h"
#include "store/shared_record.h"
#include "tests/support/recording_record.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

using namespace tolvan;

namespace {

std::string outOfBounds(const char *who, uint64_t address) {
  char line[96];
  std::snprintf(line, sizeof line, "%s: Memory access out of bounds: %p\n", who,
                reinterpret_cast<void *>(address));
  return line;
}

// A record of its own for every test, made as the constructor makes it, and eight words of real
// memory for blocks whose contents are recorded and recovered.
class WriteHistoryTest : public ::testing::Test {
protected:
  void SetUp() override {
    record = test::newRecordingRecord();
    runtimeThreadState.unrecordedFrame = 0;
    std::memset(area, 0, sizeof area);
  }

  uint64_t at(unsigned offset) const { return reinterpret_cast<uint64_t>(area) + offset; }
  void nextMomentWillBe(uint64_t m) { record->moment.store(m - 1); }
  MemoryBlock alive(uint64_t start) { return record->liveBlocks.find(start)->record; }
  HistoryEntry &entry(uint32_t index) {
    return *reinterpret_cast<HistoryEntry *>(record->history.element(index));
  }
  uint32_t newest(uint64_t blockStart, uint64_t word) {
    return *shadowWordOf(alive(blockStart), word);
  }
  void setWord(unsigned index, uint64_t value) { area[index] = value; }

  SharedRecord *record = nullptr;
  alignas(64) uint64_t area[8];
};

struct WriteCase {
  const char *name;
  unsigned blockEnd;           // block [area, area + blockEnd)
  unsigned offset, length;     // the write
  std::vector<unsigned> words; // word offsets that get an entry
  bool outOfBounds;
};

TEST_F(WriteHistoryTest, WriteRecordsEveryTouchedWordOfItsBlock) {
  const WriteCase cases[] = {
      {"1 byte", 32, 3, 1, {0}, false},
      {"16 bytes unaligned", 32, 4, 16, {0, 8, 16}, false},
      {"one word", 32, 8, 8, {8}, false},
      {"last byte", 32, 31, 1, {24}, false},
      {"in no block", 32, 40, 8, {}, false},
      {"8 past the end", 32, 24, 16, {24}, true},
      {"past an unaligned end", 12, 8, 8, {8}, true},
      {"4 GiB long", 32, 16, 0, {16, 24}, true}, // length set below
  };
  for (const WriteCase &c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    registerBlock(at(0), at(c.blockEnd), Heap);
    for (unsigned i = 0; i < 8; ++i)
      setWord(i, uint64_t{0x0101010101010101} * (i + 1));
    uint64_t length = c.length ? c.length : uint64_t{1} << 32;
    uint32_t before = test::historyEntriesUsed();
    testing::internal::CaptureStdout();
    writeMemory(at(c.offset), length, 100);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              c.outOfBounds ? outOfBounds("writeMemory", at(c.offset)) : "");
    EXPECT_EQ(test::historyEntriesUsed() - before, c.words.size());
    for (unsigned word = 0; word < c.blockEnd; word += 8) {
      uint32_t n = newest(at(0), at(word));
      bool expected = std::find(c.words.begin(), c.words.end(), word) != c.words.end();
      EXPECT_EQ(n != 0, expected) << "word " << word;
      if (n != 0) {
        EXPECT_EQ(entry(n).value, area[word / 8]) << "the whole word after the write";
        EXPECT_EQ(entry(n).moment, 100u);
        EXPECT_EQ(entry(n).link, 0u);
      }
    }
  }
}

TEST_F(WriteHistoryTest, NothingIsRecordedWithoutMemoryRecording) {
  registerBlock(at(0), at(16), Heap);
  uint32_t before = test::historyEntriesUsed();
  writeMemory(0, 8, 100);
  writeMemory(at(0), 0, 100);
  runtimeState->setState(MemoryOff);
  writeMemory(at(0), 8, 100);
  runtimeState->setState(Recording);
  record->config.disableMemory = true;
  writeMemory(at(0), 8, 100);
  EXPECT_EQ(test::historyEntriesUsed(), before);
}

TEST_F(WriteHistoryTest, SameValueTwiceMakesTwoEntries) {
  registerBlock(at(0), at(8), Heap);
  setWord(0, 7);
  writeMemory(at(0), 8, 10);
  writeMemory(at(0), 8, 11);
  uint32_t n = newest(at(0), at(0));
  ASSERT_NE(n, 0u);
  EXPECT_EQ(entry(n).moment, 11u);
  ASSERT_NE(entry(n).link, 0u);
  EXPECT_EQ(entry(entry(n).link).moment, 10u);
  EXPECT_EQ(entry(entry(n).link).value, 7u);
}

// The reached budget and a full history pool both end memory recording for good.
TEST_F(WriteHistoryTest, MemoryLimitSwitchesRecordingOff) {
  registerBlock(at(0), at(16), Heap);
  record->config.memoryLimit = 0;
  uint32_t before = test::historyEntriesUsed();
  testing::internal::CaptureStdout();
  writeMemory(at(0), 8, 100);
  uint64_t switchedAt = record->moment.load();
  writeMemory(at(8), 8, 101);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "memory over, ignore after\n");
  EXPECT_EQ(runtimeState->currentState(), MemoryOff);
  EXPECT_EQ(runtimeState->memoryOverMoment.load(), switchedAt);
  EXPECT_EQ(test::historyEntriesUsed(), before);
}

TEST_F(WriteHistoryTest, FullHistoryPoolIsNeverWrittenPast) {
  registerBlock(at(0), at(16), Heap);
  record->config.memoryLimit = -1; // the pool, not the budget, is what is full
  auto &pool = record->history;
  pool.count = pool.capacity - 1;
  testing::internal::CaptureStdout();
  writeMemory(at(0), 16, 100); // the first word takes the last entry, the second finds none
  writeMemory(at(0), 8, 101);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "memory over, ignore after\n");
  EXPECT_EQ(pool.count, pool.capacity);
  EXPECT_EQ(runtimeState->currentState(), MemoryOff);
  EXPECT_EQ(newest(at(0), at(0)), pool.capacity - 1);
  EXPECT_EQ(newest(at(0), at(8)), 0u);
}

// The machine refusing the next pages of the history pool: a hole in its mapping where the next
// populate must go stands for memory that cannot be had. The program must see no fault, and
// recording must end as with a full pool. Where populating has no effect (qemu-user answers it
// without doing anything) a hole would only be found by a store, so the test has nothing to show.
TEST_F(WriteHistoryTest, RefusedPagesEndTheRecordingAsAFullPoolDoes) {
  long page = sysconf(_SC_PAGESIZE);
  void *probe = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(probe, MAP_FAILED);
  munmap(static_cast<uint8_t *>(probe) + page, page);
  Populated answer = populateSharedArea(probe, 2 * page);
  munmap(probe, page);
  if (answer != Populated::Refused)
    GTEST_SKIP() << "populating does not find missing pages here";

  registerBlock(at(0), at(16), Heap);
  auto &pool = record->history;
  constexpr uint32_t kFar = uint32_t{1} << 24; // far beyond what the pool has populated
  pool.count = kFar;
  uint64_t hole = uint64_t{kFar} * pool.kElementSize / page * page;
  ASSERT_EQ(munmap(pool.base + hole, page), 0);
  testing::internal::CaptureStdout();
  writeMemory(at(0), 16, 100);
  writeMemory(at(8), 8, 101);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "memory over, ignore after\n");
  EXPECT_EQ(runtimeState->currentState(), MemoryOff);
  EXPECT_EQ(pool.count, kFar);
  EXPECT_EQ(newest(at(0), at(0)), 0u);
  EXPECT_EQ(pool.allocate(1), nullptr) << "a refused pool stays refused";
}

// One word whose newest entry is prepared, then recordWord with the current value.
struct RecordWordCase {
  const char *name;
  RecordingState state;
  bool hasEntry;
  uint64_t newestMoment, newestValue, currentValue;
  bool dedupe;
  enum { NewEntry, InPlace, Nothing } outcome;
};

TEST_F(WriteHistoryTest, RecordWordAppendsRewritesOrSkips) {
  // The thread's unrecorded call began in frame 1, which started at 15.
  const RecordWordCase cases[] = {
      {"plain", Recording, true, 10, 1, 1, false, RecordWordCase::NewEntry},
      {"dedupe, same value", Recording, true, 10, 1, 1, true, RecordWordCase::Nothing},
      {"dedupe, new value", Recording, true, 10, 1, 2, true, RecordWordCase::NewEntry},
      {"dedupe, first entry", Recording, false, 0, 0, 1, true, RecordWordCase::NewEntry},
      {"ignored call", Ignoring, true, 16, 1, 2, false, RecordWordCase::InPlace},
      {"ignored call, dedupe", Ignoring, true, 16, 1, 1, true, RecordWordCase::InPlace},
      {"entry at the call's start", Ignoring, true, 15, 1, 2, false, RecordWordCase::NewEntry},
      {"ignoring, no entry", Ignoring, false, 0, 0, 2, false, RecordWordCase::NewEntry},
      {"collapsing", Collapsing, true, 16, 1, 2, false, RecordWordCase::NewEntry},
  };
  for (const RecordWordCase &c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    auto *frame = static_cast<TFrame *>(record->frames.allocate(1));
    frame->startMoment = 15;
    runtimeThreadState.unrecordedFrame = record->frames.indexOf(frame);
    registerBlock(at(0), at(8), Heap);
    ShadowWord *shadow = shadowWordOf(alive(at(0)), at(0));
    uint32_t prepared = 0;
    if (c.hasEntry) {
      prepared = test::historyEntriesUsed();
      record->history.allocate(1);
      entry(prepared) = {0, 0, c.newestValue, c.newestMoment};
      *shadow = prepared;
    }
    runtimeState->setState(c.state);
    setWord(0, c.currentValue);
    uint32_t count = test::historyEntriesUsed();
    EXPECT_TRUE(recordWord(at(0), shadow, 20, c.dedupe));
    switch (c.outcome) {
    case RecordWordCase::NewEntry:
      EXPECT_EQ(test::historyEntriesUsed(), count + 1);
      EXPECT_EQ(*shadow, count);
      EXPECT_EQ(entry(count).link, prepared);
      EXPECT_EQ(entry(count).value, c.currentValue);
      EXPECT_EQ(entry(count).moment, 20u);
      break;
    case RecordWordCase::InPlace:
      EXPECT_EQ(test::historyEntriesUsed(), count);
      EXPECT_EQ(*shadow, prepared);
      EXPECT_EQ(entry(prepared).value, c.currentValue);
      EXPECT_EQ(entry(prepared).moment, 20u);
      break;
    case RecordWordCase::Nothing:
      EXPECT_EQ(test::historyEntriesUsed(), count);
      EXPECT_EQ(*shadow, prepared);
      EXPECT_EQ(entry(prepared).moment, c.newestMoment);
      break;
    }
  }
}

class RecoveryTest : public WriteHistoryTest {
protected:
  // Recovers [offset, offset + length) of `block` into a cleared buffer.
  MemorySpan recover(const MemoryBlock &block, unsigned offset, unsigned length, uint64_t moment) {
    buffer.assign(recoveryBufferBytes(at(offset), length), 0);
    return recoverMemory(block, at(offset), length, moment, buffer.data());
  }
  uint64_t wordOf(const MemorySpan &span) {
    uint64_t value;
    std::memcpy(&value, span.begin, 8);
    return value;
  }
  std::vector<uint8_t> buffer;
};

TEST_F(RecoveryTest, WordIsAsItWasJustBeforeTheMoment) {
  // Registered at 5, written at 10 and 20, then changed without being recorded.
  nextMomentWillBe(5);
  registerBlock(at(0), at(8), Heap);
  setWord(0, 0xA);
  writeMemory(at(0), 8, 10);
  setWord(0, 0xB);
  writeMemory(at(0), 8, 20);
  setWord(0, 0xC);
  MemoryBlock block = alive(at(0));
  const struct {
    uint64_t moment, value;
  } cases[] = {{5, 0xC}, {10, 0xC}, {11, 0xA}, {20, 0xA}, {21, 0xB}, {1000, 0xB}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.moment);
    MemorySpan span = recover(block, 0, 8, c.moment);
    ASSERT_FALSE(span.empty());
    EXPECT_EQ(span.size(), 8u);
    EXPECT_EQ(wordOf(span), c.value);
  }
}

TEST_F(RecoveryTest, MomentOutsideTheBlockLifeGivesNothing) {
  nextMomentWillBe(5);
  registerBlock(at(0), at(8), Heap);
  writeMemory(at(0), 8, 10);
  nextMomentWillBe(30);
  retireBlock(at(0));
  MemoryBlock dead = record->deadBlocks.find({at(0), 5})->record;
  ASSERT_EQ(dead.deathMoment, 30u);
  testing::internal::CaptureStdout();
  EXPECT_TRUE(recover(dead, 0, 8, 4).empty());
  EXPECT_TRUE(recover(dead, 0, 8, 30).empty());
  EXPECT_FALSE(recover(dead, 0, 8, 29).empty());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(RecoveryTest, RangeOutsideTheBlockGivesNothing) {
  registerBlock(at(8), at(16), Heap);
  MemoryBlock block = alive(at(8));
  const struct {
    unsigned offset, length;
  } cases[] = {{12, 8}, {4, 8}, {16, 1}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.offset);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(recover(block, c.offset, c.length, 100).empty());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), outOfBounds("recoverMemory", at(c.offset)));
  }
}

TEST_F(RecoveryTest, UnalignedRangeStartsInsideTheFirstWord) {
  registerBlock(at(0), at(16), Heap);
  setWord(0, 0x0807060504030201);
  writeMemory(at(0), 8, 10);
  setWord(0, 0);
  MemorySpan span = recover(alive(at(0)), 3, 2, 11);
  EXPECT_EQ(buffer.size(), 8u);
  EXPECT_EQ(span.begin, buffer.data() + 3);
  ASSERT_EQ(span.size(), 2u);
  EXPECT_EQ(span.begin[0], 0x04);
  EXPECT_EQ(span.begin[1], 0x05);
}

TEST_F(RecoveryTest, EntriesOfAnEarlierBlockAtTheStartStayZero) {
  registerBlock(at(0), at(32), Heap);
  for (unsigned i = 0; i < 4; ++i)
    setWord(i, 0x100 + i);
  uint64_t written = nextMoment();
  writeMemory(at(0), 32, written);
  MemoryBlock old = alive(at(0));

  // The new, shorter block keeps the run; only its first word is written in its life.
  registerBlock(at(0), at(16), Heap);
  MemoryBlock reused = alive(at(0));
  ASSERT_EQ(reused.shadowIndex, old.shadowIndex);
  setWord(0, 0x200);
  setWord(1, 0x201);
  uint64_t later = nextMoment();
  writeMemory(at(0), 8, later);

  MemorySpan span = recover(reused, 0, 16, later + 1);
  ASSERT_FALSE(span.empty());
  uint64_t words[2];
  std::memcpy(words, span.begin, 16);
  EXPECT_EQ(words[0], 0x200u);
  EXPECT_EQ(words[1], 0u) << "its deciding entry belongs to the earlier block";

  // The dead copy still reads its own values through the shared chains.
  MemoryBlock dead = record->deadBlocks.find({at(0), old.birthMoment})->record;
  span = recover(dead, 0, 32, reused.birthMoment);
  ASSERT_FALSE(span.empty());
  uint64_t oldWords[4];
  std::memcpy(oldWords, span.begin, 32);
  for (unsigned i = 0; i < 4; ++i)
    EXPECT_EQ(oldWords[i], 0x100 + i);
}

// Memory that the reading process cannot read empties the answer instead of faulting.
TEST_F(RecoveryTest, UnreadableMemoryGivesNothing) {
  long page = sysconf(_SC_PAGESIZE);
  auto *pages = static_cast<uint8_t *>(
      mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(pages, MAP_FAILED);
  std::memset(pages, 0x5A, 2 * page);
  ASSERT_EQ(mprotect(pages + page, page, PROT_NONE), 0);
  uint64_t readable = reinterpret_cast<uint64_t>(pages);
  uint64_t hidden = readable + page;

  registerBlock(readable, hidden + 64, Heap);
  MemoryBlock block = alive(readable);
  std::vector<uint8_t> out(recoveryBufferBytes(hidden - 16, 32), 0);
  EXPECT_TRUE(recoverMemory(block, hidden - 16, 32, 100, out.data()).empty());
  MemorySpan visible = recoverMemory(block, hidden - 16, 16, 100, out.data());
  ASSERT_FALSE(visible.empty());
  EXPECT_EQ(visible.begin[15], 0x5A);

  // A mapped region is answered in place, where it can be read.
  MemoryBlock region{MappedRegion, 0, readable, hidden + page, 0, kNoMoment, kNoIndex, 0, 0};
  MemorySpan inPlace = recoverMemory(region, readable + 8, 100, 1, nullptr);
  EXPECT_EQ(inPlace.begin, pages + 8);
  EXPECT_EQ(inPlace.size(), 100u);
  EXPECT_TRUE(recoverMemory(region, hidden - 8, 16, 1, nullptr).empty());
  EXPECT_TRUE(recoverMemory(region, hidden + 8, 8, 1, nullptr).empty());
  munmap(pages, 2 * page);
}

} // namespace
