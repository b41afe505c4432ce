#include "recorder/memory/block_inspection.h"
#include "recorder/memory/write_history.h"

#include "recorder/memory/memory_blocks.h"
#include "recorder/runtime_state.h"
#include "recorder/threads/thread_state.h"
#include "store/shared_record.h"
#include "tests/support/recording_record.h"
#include "tests/support/test_monitor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <sys/mman.h>
#include <thread>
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

// A chain's 64th entry needs a checkpoint; with none left it ends memory recording like a full
// history pool, and the chain stays as it was.
TEST_F(WriteHistoryTest, FullCheckpointPoolSwitchesRecordingOff) {
  registerBlock(at(0), at(8), Heap);
  auto &pool = record->historyCheckpoints;
  pool.count = pool.kCapacity;
  for (uint64_t m = 1; m <= 63; ++m)
    writeMemory(at(0), 8, m);
  uint32_t last = newest(at(0), at(0));
  uint32_t entries = record->history.count;
  testing::internal::CaptureStdout();
  writeMemory(at(0), 8, 64);
  writeMemory(at(0), 8, 65);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "memory over, ignore after\n");
  EXPECT_EQ(runtimeState->currentState(), MemoryOff);
  EXPECT_EQ(pool.count, pool.kCapacity);
  EXPECT_EQ(record->history.count, entries);
  EXPECT_EQ(newest(at(0), at(0)), last);
  EXPECT_EQ(entry(last).moment, 63u);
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
  test::TestMonitor monitor;
  monitor.addRegion(readable, hidden + page, kRegionReadable);
  MemoryBlock region{MappedRegion, 0, readable, hidden + page, 0, kNoMoment, kNoIndex, 0, 0};
  MemorySpan inPlace = recoverMemory(region, readable + 8, 100, 1, nullptr);
  EXPECT_EQ(inPlace.begin, pages + 8);
  EXPECT_EQ(inPlace.size(), 100u);
  EXPECT_TRUE(recoverMemory(region, hidden - 8, 16, 1, nullptr).empty());
  EXPECT_TRUE(recoverMemory(region, hidden + 8, 8, 1, nullptr).empty());
  munmap(pages, 2 * page);
}

// A region block reads this process's own memory, so it reads only inside a region that was
// read-only in the program when the monitor first read its map, the one kind of mapping that the
// parent still holds as the program had it.
TEST_F(RecoveryTest, RegionReadsStayInsideARegionReadOnlyAtTheFork) {
  static const uint8_t constant[64] = {1, 2, 3};
  static uint8_t writable[64];
  uint64_t start = reinterpret_cast<uint64_t>(constant), end = start + sizeof constant;
  uint64_t other = reinterpret_cast<uint64_t>(writable);
  test::TestMonitor monitor;
  monitor.addRegion(start, end, kRegionReadable | kRegionPrivate);
  monitor.addRegion(other, other + 64, kRegionReadable | kRegionWritable | kRegionPrivate);
  monitor.addRegion(start + 128, start + 192, kRegionReadable, nextMoment()); // mapped later
  auto regionOf = [](uint64_t from, uint64_t to) {
    return MemoryBlock{MappedRegion, 0, from, to, 0, kNoMoment, kNoIndex, 0, 0};
  };
  MemoryBlock region = regionOf(start, end);
  ASSERT_EQ(recoverMemory(region, start, 64, 1, nullptr).begin, constant);
  MemoryBlock stillZero = region;
  stillZero.checksum = 1;
  struct Case {
    const char *what;
    MemoryBlock block;
    uint64_t address, length;
  } cases[] = {
      {"below the region", region, start - 8, 16},
      {"past its end", region, start + 56, 16},
      {"after its end", region, end + 8, 8},
      {"a length that wraps", region, start + 8, ~uint64_t{0} - 4},
      {"the whole address space", regionOf(0, ~uint64_t{0}), start, 8},
      {"a region the table does not hold", regionOf(start, end + 64), start, 8},
      {"a writable region", regionOf(other, other + 64), other, 8},
      {"a region mapped after the fork", regionOf(start + 128, start + 192), start + 128, 8},
      {"other fields than a lookup gives", stillZero, start, 8},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(recoverMemory(c.block, c.address, c.length, 1, nullptr).empty());
  }
}

// In the monitoring parent a heap block's addresses hold the parent's own memory, so its words
// that no recorded write covers stay zero; elsewhere they are the program's current memory.
TEST_F(RecoveryTest, UnrecordedHeapWordsAreNotTheMonitorsMemory) {
  alignas(8) static uint64_t words[2] = {0x5ec7e7, 0x5ec7e7};
  uint64_t start = reinterpret_cast<uint64_t>(words);
  registerBlock(start, start + sizeof words, Heap);
  MemoryBlock block = alive(start);
  uint64_t moment = record->moment.load() + 1;
  uint64_t out[3] = {};
  MemorySpan own = recoverMemory(block, start, 16, moment, reinterpret_cast<uint8_t *>(out));
  ASSERT_EQ(own.size(), 16u);
  EXPECT_EQ(out[0], 0x5ec7e7u);

  test::TestMonitor monitor;
  words[1] = 0x10;
  writeMemory(start + 8, 8, nextMoment());
  uint64_t parent[3] = {};
  MemorySpan seen = recoverMemory(block, start, 16, record->moment.load() + 1,
                                  reinterpret_cast<uint8_t *>(parent));
  ASSERT_EQ(seen.size(), 16u);
  EXPECT_EQ(parent[0], 0u);
  EXPECT_EQ(parent[1], 0x10u) << "what was recorded is shown";
}

// Recovery takes the checkpoints of long chains; whatever the chain, every moment must give what
// a plain walk of the chain from its newest entry gives.
class ChainRecoveryTest : public RecoveryTest {
protected:
  // The word at `index` of `block` just before `moment` by a plain walk; nullopt where the
  // answer must be empty.
  std::optional<uint64_t> walked(const MemoryBlock &block, unsigned index, uint64_t moment) {
    if (moment < block.birthMoment || moment >= block.deathMoment)
      return std::nullopt;
    uint32_t n = *shadowWordOf(block, at(8 * index));
    while (n != 0 && entry(n).moment >= moment)
      n = entry(n).link;
    if (n == 0)
      return area[index];
    return entry(n).moment < block.birthMoment ? 0 : entry(n).value;
  }

  // Compares every word of `block` at every moment up to just past the newest.
  void expectEveryMomentAsWalked(const MemoryBlock &block, unsigned words) {
    for (uint64_t m = 0; m <= record->moment.load() + 1; ++m) {
      MemorySpan span = recover(block, 0, 8 * words, m);
      for (unsigned i = 0; i < words; ++i) {
        std::optional<uint64_t> expected = walked(block, i, m);
        ASSERT_EQ(span.empty(), !expected) << "moment " << m << ", word " << i;
        if (!expected)
          break;
        uint64_t got;
        std::memcpy(&got, span.begin + 8 * i, 8);
        ASSERT_EQ(got, *expected) << "moment " << m << ", word " << i;
      }
    }
  }

  // Writes word `index` (a new value each time) `times` times, one moment each; with `twice`,
  // every fifth write is made twice at the same moment, as two threads given one moment make it.
  void writeWord(unsigned index, unsigned times, bool twice = true) {
    for (unsigned t = 0; t < times; ++t) {
      setWord(index, area[index] + 0x100);
      uint64_t m = nextMoment();
      writeMemory(at(8 * index), 8, m);
      if (twice && t % 5 == 4) {
        setWord(index, area[index] + 1);
        writeMemory(at(8 * index), 8, m);
      }
    }
  }
};

TEST_F(ChainRecoveryTest, EveryMomentAsAPlainWalkAcrossCheckpoints) {
  // Chains of entries around the checkpoint spacing of 64, one long one with many levels of
  // skips and some entries that share a moment, and word 7 never written; the words take turns
  // so that their entries interleave.
  const unsigned lengths[8] = {1, 63, 64, 65, 128, 129, 1100, 0};
  nextMomentWillBe(3);
  registerBlock(at(0), at(64), Heap);
  uint32_t checkpointsBefore = record->historyCheckpoints.count;
  for (unsigned round = 0; round < 1100; round += 50)
    for (unsigned i = 0; i < 8; ++i)
      writeWord(i, std::min(lengths[i], round + 50) - std::min(lengths[i], round), i == 6);
  // The repair pass's dedupe adds nothing to a chain, and so nothing to its checkpoints.
  recordWord(at(48), shadowWordOf(alive(at(0)), at(48)), nextMoment(), true);

  uint32_t expectedCheckpoints = 0;
  for (unsigned i = 0; i < 8; ++i) {
    unsigned entries = lengths[i] + (i == 6 ? lengths[i] / 5 : 0);
    expectedCheckpoints += entries / 64;
  }
  EXPECT_EQ(record->historyCheckpoints.count - checkpointsBefore, expectedCheckpoints)
      << "only chains of 64 entries or more have checkpoints";
  expectEveryMomentAsWalked(alive(at(0)), 8);
}

TEST_F(ChainRecoveryTest, ReusedAndIgnoredChainsAsAPlainWalk) {
  registerBlock(at(0), at(64), Heap);
  for (unsigned i = 0; i < 8; ++i)
    writeWord(i, 40 * i);
  MemoryBlock old = alive(at(0));

  // A shorter block at the same start takes the chains over and lengthens them.
  registerBlock(at(0), at(32), Heap);
  MemoryBlock reused = alive(at(0));
  ASSERT_EQ(reused.shadowIndex, old.shadowIndex);
  for (unsigned i = 0; i < 4; ++i)
    writeWord(i, 30 + 7 * i);

  // An ignored call rewrites the word's newest entry in place, here one with a checkpoint.
  auto chainLength = [&] {
    unsigned n = 0;
    for (uint32_t e = newest(at(0), at(0)); e != 0; e = entry(e).link)
      ++n;
    return n;
  };
  while (chainLength() % 64 != 63)
    writeWord(0, 1);
  auto *frame = static_cast<TFrame *>(record->frames.allocate(1));
  frame->startMoment = nextMoment();
  runtimeThreadState.unrecordedFrame = record->frames.indexOf(frame);
  uint32_t checkpoints = record->historyCheckpoints.count;
  writeWord(0, 1);
  ASSERT_EQ(record->historyCheckpoints.count, checkpoints + 1);
  runtimeState->setState(Ignoring);
  for (unsigned t = 0; t < 20; ++t)
    writeWord(0, 1);
  runtimeState->setState(Recording);
  writeWord(0, 3);

  MemoryBlock dead = record->deadBlocks.find({at(0), old.birthMoment})->record;
  expectEveryMomentAsWalked(dead, 8);
  expectEveryMomentAsWalked(reused, 4);
}

// Threads writing the same words at once, as a program's data race or its atomics make them:
// each chain must hold every write once, with its checkpoints where a single thread would have
// put them, and recovery must still give what a plain walk gives. A thread can come to a word
// after another whose moment is newer, so the moments along a chain must not increase anyway.
TEST_F(ChainRecoveryTest, ConcurrentWritersOfOneWordKeepChainsAndCheckpoints) {
  constexpr unsigned kThreads = 4, kWords = 4, kRounds = 300;
  registerBlock(at(0), at(8 * kWords), Heap);
  uint32_t checkpointsBefore = record->historyCheckpoints.count;
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      while (!go.load())
        ;
      for (uint64_t i = 1; i <= kRounds; ++i)
        for (unsigned w = 0; w < kWords; ++w) {
          __atomic_store_n(&area[w], uint64_t{t} << 32 | i, __ATOMIC_RELAXED);
          writeMemory(at(8 * w), 8, nextMoment());
        }
    });
  go.store(true);
  for (std::thread &thread : threads)
    thread.join();

  MemoryBlock block = alive(at(0));
  std::vector<uint8_t> seen(record->history.count, 0);
  for (unsigned w = 0; w < kWords; ++w) {
    SCOPED_TRACE(w);
    unsigned length = 0;
    for (uint32_t n = *shadowWordOf(block, at(8 * w)); n != 0; n = entry(n).link, ++length) {
      ASSERT_EQ(seen[n]++, 0) << "entry " << n << " is in two chains";
      if (entry(n).link != 0)
        ASSERT_GE(entry(n).moment, entry(entry(n).link).moment) << "entry " << n;
    }
    EXPECT_EQ(length, kThreads * kRounds);
  }
  EXPECT_EQ(record->historyCheckpoints.count - checkpointsBefore, kWords * (kThreads * kRounds / 64));
  expectEveryMomentAsWalked(block, kWords);
}

} // namespace
