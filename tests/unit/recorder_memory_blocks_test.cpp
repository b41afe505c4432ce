#include "recorder/memory/block_inspection.h"
#include "recorder/memory/memory_blocks.h"
#include "recorder/memory/write_lookup.h"
#include "recorder/runtime_state.h"
#include "store/shared_record.h"
#include "tests/support/recording_record.h"
#include "tests/support/test_monitor.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

using namespace tolvan;

namespace {

// A record of its own for every test, made as the constructor makes it: history element 0
// taken, the root frame, memory recorded. Records are never unmapped; untouched pages cost only
// address space.
class MemoryBlocksTest : public ::testing::Test {
protected:
  void SetUp() override {
    record = test::newRecordingRecord();
  }

  uint64_t moment() const { return record->moment.load(); }
  // The next moment taken will be `m`.
  void nextMomentWillBe(uint64_t m) { record->moment.store(m - 1); }

  const MemoryBlock *alive(uint64_t start) {
    auto *node = record->liveBlocks.find(start);
    return node == record->liveBlocks.nil ? nullptr : &node->record;
  }
  const MemoryBlock *dead(uint64_t start, uint64_t birth) {
    auto *node = record->deadBlocks.find({start, birth});
    return node == record->deadBlocks.nil ? nullptr : &node->record;
  }

  SharedRecord *record = nullptr;
};

void expectSameBlock(const MemoryBlock &a, const MemoryBlock &b) {
  EXPECT_EQ(0, std::memcmp(&a, &b, sizeof(MemoryBlock)))
      << "kind " << a.kind << "/" << b.kind << " start " << a.start << "/" << b.start << " end "
      << a.end << "/" << b.end << " birth " << a.birthMoment << "/" << b.birthMoment << " death "
      << a.deathMoment << "/" << b.deathMoment;
}

struct RunCase {
  uint64_t start, end, words;
};

TEST_F(MemoryBlocksTest, RunHoldsOneShadowWordPerTouchedWord) {
  const RunCase cases[] = {
      {0x1004, 0x100c, 2}, {0x1000, 0x1008, 1}, {0x2003, 0x2004, 1},
      {0x3007, 0x3009, 2}, {0x4000, 0x4011, 3}, {0x5001, 0x5010, 2},
  };
  for (const RunCase &c : cases) {
    SCOPED_TRACE(c.start);
    uint32_t before = record->shadowWords.count;
    uint64_t birth = moment() + 1;
    registerBlock(c.start, c.end, Heap);
    EXPECT_EQ(record->shadowWords.count - before, c.words);
    const MemoryBlock *block = alive(c.start);
    ASSERT_NE(block, nullptr);
    MemoryBlock expected{Heap, 0, c.start, c.end, birth, kNoMoment, before, 0, 0};
    expectSameBlock(*block, expected);
    // The last touched word maps onto the run's last shadow word.
    uint64_t lastWord = (c.end - 1) & ~uint64_t{7};
    EXPECT_EQ(shadowWordOf(*block, lastWord),
              reinterpret_cast<ShadowWord *>(record->shadowWords.element(before + c.words - 1)));
  }
}

TEST_F(MemoryBlocksTest, EmptyOrReversedRangeRegistersNothing) {
  uint64_t m = moment();
  registerBlock(0x1000, 0x1000, Heap);
  registerBlock(0x1008, 0x1000, Heap);
  registerStaticBlock(0x2000, 0x2000);
  EXPECT_EQ(moment(), m);
  EXPECT_EQ(record->liveBlocks.size(), 0u);
  EXPECT_EQ(record->deadBlocks.size(), 0u);
  EXPECT_EQ(record->shadowWords.count, 0u);
}

TEST_F(MemoryBlocksTest, ReusedStartMovesOldBlockToDeadTree) {
  const uint64_t p = 0x10000;
  registerBlock(p, p + 32, Heap);
  MemoryBlock first = *alive(p);

  // Shrinking: the new block keeps the run, which the dead copy shares.
  nextMomentWillBe(50);
  registerBlock(p, p + 16, ShadowStack);
  const MemoryBlock *now = alive(p);
  ASSERT_NE(now, nullptr);
  EXPECT_EQ(now->kind, ShadowStack);
  EXPECT_EQ(now->end, p + 16);
  EXPECT_EQ(now->birthMoment, 50u);
  EXPECT_EQ(now->deathMoment, kNoMoment);
  EXPECT_EQ(now->shadowIndex, first.shadowIndex);
  MemoryBlock firstDead = first;
  firstDead.deathMoment = 51;
  ASSERT_NE(dead(p, first.birthMoment), nullptr);
  expectSameBlock(*dead(p, first.birthMoment), firstDead);

  // Growing past the run's words: a fresh run.
  uint32_t count = record->shadowWords.count;
  registerBlock(p, p + 64, Heap);
  EXPECT_EQ(alive(p)->shadowIndex, count);
  EXPECT_EQ(record->shadowWords.count, count + 8);
  ASSERT_NE(dead(p, 50), nullptr);
  EXPECT_EQ(dead(p, 50)->shadowIndex, first.shadowIndex);
  EXPECT_EQ(record->liveBlocks.size(), 1u);
  EXPECT_EQ(record->deadBlocks.size(), 2u);
}

TEST_F(MemoryBlocksTest, RetireNeedsTheExactStart) {
  const uint64_t p = 0x20000;
  registerBlock(p, p + 32, Heap);
  MemoryBlock block = *alive(p);
  uint64_t m = moment();
  retireBlock(p + 8);
  retireBlock(p + 64);
  EXPECT_EQ(moment(), m);
  EXPECT_NE(alive(p), nullptr);
  EXPECT_EQ(record->deadBlocks.size(), 0u);

  retireBlock(p);
  EXPECT_EQ(alive(p), nullptr);
  block.deathMoment = m + 1;
  ASSERT_NE(dead(p, block.birthMoment), nullptr);
  expectSameBlock(*dead(p, block.birthMoment), block);
}

struct LookupCase {
  uint64_t address, moment;
  uint64_t foundStart; // 0: none
};

TEST_F(MemoryBlocksTest, LiveLookupTriesOnlyTheNearestStartBelow) {
  nextMomentWillBe(10);
  registerBlock(0x2000, 0x2010, Heap);
  registerBlock(0x3000, 0x3100, Heap); // 11
  registerBlock(0x3010, 0x3020, Heap); // 12, inside the one before
  const LookupCase cases[] = {
      {0x2000, 10, 0x2000}, {0x200f, 10, 0x2000}, {0x2010, 10, 0},      {0x2000, 9, 0},
      {0x1fff, 10, 0},      {0x3008, 11, 0x3000}, {0x3018, 12, 0x3010}, {0x3018, 11, 0},
      // Past the end of the later-starting block: the earlier one is not tried.
      {0x3030, 20, 0},
  };
  for (const LookupCase &c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.address << " at " << std::dec << c.moment);
    std::optional<MemoryBlock> found = findLiveBlock(c.address, c.moment);
    if (c.foundStart == 0) {
      EXPECT_FALSE(found.has_value());
    } else {
      ASSERT_TRUE(found.has_value());
      expectSameBlock(*found, *alive(c.foundStart));
    }
  }
}

// What the tree itself answers, searched without any kept answer: the reference for the lookups
// that keep answers.
std::optional<MemoryBlock> treeAnswer(SharedRecord &record, uint64_t address, uint64_t moment) {
  LiveBlockTree &live = record.liveBlocks;
  LiveBlockTree::Node *node = live.lastNotAbove(address);
  if (!node || node->record.end <= address || node->record.birthMoment > moment)
    return std::nullopt;
  return node->record;
}

void expectSameAnswer(SharedRecord &record, uint64_t address, uint64_t moment) {
  SCOPED_TRACE(testing::Message() << "at 0x" << std::hex << address << std::dec << ", moment "
                                  << moment);
  std::optional<MemoryBlock> expected = treeAnswer(record, address, moment);
  std::optional<MemoryBlock> block = findLiveBlock(address, moment);
  std::optional<BlockRun> run = findLiveRun(address, moment);
  ASSERT_EQ(block.has_value(), expected.has_value());
  ASSERT_EQ(run.has_value(), expected.has_value());
  if (!expected)
    return;
  expectSameBlock(*block, *expected);
  uint64_t word = address & ~uint64_t{7};
  EXPECT_EQ(run->end, expected->end);
  EXPECT_EQ(run->shadowWordOf(word), shadowWordOf(*expected, word));
}

// Lookups keep their answers between calls; every change of the blocks must be seen at once.
// Random registrations (overlapping, reusing starts, of every size from one byte to many
// granules), retirements and repeated lookups near them, on two records in turn.
TEST_F(MemoryBlocksTest, KeptAnswersAgreeWithTheTreeThroughEveryChange) {
  SharedRecord *records[2] = {record, test::newRecordingRecord()};
  constexpr uint64_t kBase = 0x7f0000100000, kSpan = 1 << 16;
  const uint64_t lengths[] = {1, 7, 8, 16, 24, 64, 100, 4096, 20000};
  std::mt19937_64 random(7);
  std::vector<uint64_t> starts[2];
  for (int step = 0; step < 20000; ++step) {
    int r = (step / 500) % 2; // runs of steps on one record, then on the other
    sharedRecord = records[r];
    std::vector<uint64_t> &known = starts[r];
    uint64_t near = known.empty() || random() % 4 == 0 ? kBase + random() % kSpan
                                                       : known[random() % known.size()];
    switch (random() % 8) {
    case 0:
    case 1: {
      uint64_t start = random() % 2 ? near : (near & ~uint64_t{15}) + random() % 3 * 8;
      registerBlock(start, start + lengths[random() % std::size(lengths)], Heap);
      known.push_back(start);
      break;
    }
    case 2:
      retireBlock(near);
      break;
    default: {
      uint64_t address = near + random() % 160 - 32;
      uint64_t now = sharedRecord->moment.load();
      for (int again = 0; again < 3; ++again)
        ASSERT_NO_FATAL_FAILURE(expectSameAnswer(*sharedRecord, address + again * 8, now));
      ASSERT_NO_FATAL_FAILURE(expectSameAnswer(*sharedRecord, address, now - 1));
    }
    }
  }
  sharedRecord = record;
}

// A kept answer holds while its node's version is what it was. Should a version come round to
// the same value after 2^32 changes, the count of wraps still tells the answer is old.
TEST_F(MemoryBlocksTest, VersionThatCameRoundDropsKeptAnswers) {
  registerBlock(0x9000, 0x9100, Heap);
  LiveBlockTree &live = record->liveBlocks;
  uint32_t index = live.nodes.indexOf(live.find(0x9000));
  uint32_t version = live.versionAt(index);
  ASSERT_EQ(findLiveBlock(0x9080, moment())->start, 0x9000u); // kept
  registerBlock(0x9040, 0x9050, Heap); // into the kept gap: the version moves on
  // As if it had come round: the old value, and one wrap more.
  live.nodeVersions.versions[index] = version;
  ++live.nodeVersions.wraps;
  EXPECT_FALSE(findLiveBlock(0x9080, moment()).has_value()) << "past the end of 0x9040's block";
  std::optional<MemoryBlock> inner = findLiveBlock(0x9044, moment());
  ASSERT_TRUE(inner.has_value());
  EXPECT_EQ(inner->start, 0x9040u);
}

TEST_F(MemoryBlocksTest, LookupAtMomentFindsDeadBlocksByLife) {
  // [0x4000, 0x4040) lives from 10 until its retirement at 20.
  nextMomentWillBe(10);
  registerBlock(0x4000, 0x4040, Heap);
  nextMomentWillBe(20);
  retireBlock(0x4000);
  // [0x5000, 0x5100) lives 30..40, then [0x5010, 0x5020) 50..60 above it in key order.
  nextMomentWillBe(30);
  registerBlock(0x5000, 0x5100, Heap);
  nextMomentWillBe(40);
  retireBlock(0x5000);
  nextMomentWillBe(50);
  registerBlock(0x5010, 0x5020, Static);
  nextMomentWillBe(60);
  retireBlock(0x5010);
  // Alive from 70 on.
  nextMomentWillBe(70);
  registerBlock(0x6000, 0x6008, Heap);

  const LookupCase cases[] = {
      {0x4000, 9, 0},       {0x4000, 10, 0x4000}, {0x403f, 19, 0x4000}, {0x4000, 20, 0},
      {0x4040, 15, 0},      {0x5020, 35, 0x5000}, {0x5018, 55, 0x5010}, {0x5018, 45, 0},
      {0x6004, 70, 0x6000}, {0x6004, 69, 0},
  };
  for (const LookupCase &c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.address << " at " << std::dec << c.moment);
    MemoryBlock found = findBlockAtMoment(c.address, c.moment);
    if (c.foundStart == 0) {
      // No region table in this process: Unknown with every other field 0.
      expectSameBlock(found, unknownBlock());
      EXPECT_EQ(found.kind, Unknown);
    } else {
      EXPECT_EQ(found.start, c.foundStart);
      EXPECT_LE(found.birthMoment, c.moment);
      EXPECT_GT(found.deathMoment, c.moment);
    }
  }
}

TEST_F(MemoryBlocksTest, StaticBlocksLiveFromZeroAndKeepTheirStart) {
  uint64_t m = moment();
  registerStaticBlock(0x7004, 0x7010);
  registerStaticBlock(0x7004, 0x7100); // already alive: the tree keeps the first
  EXPECT_EQ(moment(), m);
  const MemoryBlock *block = alive(0x7004);
  ASSERT_NE(block, nullptr);
  MemoryBlock expected{Static, 0, 0x7004, 0x7010, 0, kNoMoment, 0, 0, 0};
  expectSameBlock(*block, expected);
  EXPECT_TRUE(findLiveBlock(0x7004, 0).has_value());
}

// Every pool that a registration or retirement needs, full: nothing is written past it, the
// trees stay as they were, and memory recording goes off.
struct FullPoolCase {
  const char *name;
  std::function<void(SharedRecord &)> fill;
  std::function<void()> act;
  uint32_t liveAfter, deadAfter;
};

// A range no shadow pool could hold is left unrecorded; everything else goes on being recorded.
TEST_F(MemoryBlocksTest, RangesBeyondTheShadowPoolAreNotRegistered) {
  const uint64_t p = 0x80000;
  uint64_t momentBefore = record->moment.load();
  for (uint64_t length : {uint64_t{1} << 31 | 8, uint64_t{1} << 32, uint64_t{5} << 32}) {
    SCOPED_TRACE(length);
    testing::internal::CaptureStdout();
    registerBlock(p, p + length, Heap);
    registerStaticBlock(p, p + length);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(record->liveBlocks.size(), 0u);
  }
  EXPECT_EQ(record->moment.load(), momentBefore);
  EXPECT_EQ(record->shadowWords.count, 0u);
  EXPECT_NE(runtimeState->currentState(), MemoryOff);
  registerBlock(p, p + 16, Heap);
  EXPECT_EQ(record->liveBlocks.size(), 1u);
}

TEST_F(MemoryBlocksTest, FullPoolSwitchesMemoryOff) {
  const uint64_t p = 0x80000;
  const FullPoolCase cases[] = {
      {"shadow words", [](SharedRecord &r) { r.shadowWords.count = r.shadowWords.kCapacity - 1; },
       [] { registerBlock(p, p + 16, Heap); }, 0, 0},
      {"static block", [](SharedRecord &r) { r.shadowWords.count = r.shadowWords.kCapacity; },
       [] { registerStaticBlock(p, p + 8); }, 0, 0},
      {"live nodes", [](SharedRecord &r) { r.liveBlocks.nodes.count = r.liveBlocks.nodes.kCapacity; },
       [] { registerBlock(p, p + 16, Heap); }, 0, 0},
      {"dead nodes on reuse",
       [](SharedRecord &r) {
         registerBlock(p, p + 16, Heap);
         r.deadBlocks.nodes.count = r.deadBlocks.nodes.kCapacity;
       },
       [] { registerBlock(p, p + 8, Static); }, 1, 0},
      {"shadow words on reuse",
       [](SharedRecord &r) {
         registerBlock(p, p + 16, Heap);
         r.shadowWords.count = r.shadowWords.kCapacity;
       },
       [] { registerBlock(p, p + 64, Heap); }, 1, 0},
      {"dead nodes on retirement",
       [](SharedRecord &r) {
         registerBlock(p, p + 16, Heap);
         r.deadBlocks.nodes.count = r.deadBlocks.nodes.kCapacity;
       },
       [] { retireBlock(p); }, 0, 0},
  };
  for (const FullPoolCase &c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.fill(*record);
    MemoryBlock before{};
    if (alive(p))
      before = *alive(p);
    testing::internal::CaptureStdout();
    c.act();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "memory over, ignore after\n");
    EXPECT_EQ(runtimeState->currentState(), MemoryOff);
    EXPECT_LE(record->shadowWords.count, record->shadowWords.kCapacity);
    EXPECT_LE(record->liveBlocks.nodes.count, record->liveBlocks.nodes.kCapacity);
    EXPECT_LE(record->deadBlocks.nodes.count, record->deadBlocks.nodes.kCapacity);
    EXPECT_EQ(record->liveBlocks.size(), c.liveAfter);
    EXPECT_EQ(record->deadBlocks.size(), c.deadAfter);
    if (c.liveAfter)
      expectSameBlock(*alive(p), before); // the old block stays alive with its own history
  }
}

// Region records as the monitor keeps them, in a tree keyed by (start, first moment).
struct Region {
  uint64_t start, end, birthMoment, deathMoment;
  uint8_t permissions;
};
struct RegionTraits {
  using Record = Region;
  using Key = StartAndBirth;
  static Key keyOf(const Region &r) { return {r.start, r.birthMoment}; }
  static bool less(const Key &a, const Key &b) { return lessStartAndBirth(a, b); }
};
using RegionTree = SharedSizeBalancedTree<RegionTraits>;

struct RegionCase {
  uint64_t address, moment;
  std::vector<uint64_t> foundStarts; // in the order found
  uint32_t kind;
  uint64_t start, end;
};

TEST_F(MemoryBlocksTest, RegionWalkStopsAtFirstRegionEndingBelowAddress) {
  auto *table = static_cast<RegionTree *>(mapSharedArea(sizeof(RegionTree)));
  table->init();
  const uint8_t r = kRegionReadable, w = kRegionWritable;
  const Region regions[] = {
      {0x1000, 0x9000, 0, kNoMoment, r},        // reaches under everything below
      {0x2000, 0x3000, 0, 50, r},               // replaced at 50 ...
      {0x2000, 0x3000, 50, kNoMoment, r | w},   // ... by a writable one
      {0x4000, 0x5000, 0, kNoMoment, r | 4},    // code
  };
  for (const Region &region : regions) {
    SpinLockGuard guard(table->lock);
    table->insert(region);
  }
  const RegionCase cases[] = {
      {0x2800, 10, {0x2000, 0x1000}, MappedRegion, 0x1000, 0x9000},
      {0x2800, 60, {0x2000, 0x1000}, Unknown, 0, 0},
      {0x2800, 50, {0x2000, 0x1000}, Unknown, 0, 0},
      // The walk stops at [0x2000, 0x3000) and never reaches the region that holds the address.
      {0x4800, 10, {0x4000}, MappedRegion, 0x4000, 0x5000},
      {0x6000, 10, {}, Unknown, 0, 0},
      {0x0800, 10, {}, Unknown, 0, 0},
  };
  for (const RegionCase &c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.address << " at " << std::dec << c.moment);
    std::vector<Region> found = findMappedRegions(*table, c.address, c.moment);
    std::vector<uint64_t> starts;
    for (const Region &region : found)
      starts.push_back(region.start);
    EXPECT_EQ(starts, c.foundStarts);
    MemoryBlock block = blockOfMappedRegions(found);
    EXPECT_EQ(block.kind, c.kind);
    if (c.kind == MappedRegion) {
      MemoryBlock expected{MappedRegion, 0, c.start, c.end, 0, kNoMoment, kNoIndex, 0, 0};
      expectSameBlock(block, expected);
    } else {
      expectSameBlock(block, unknownBlock());
    }
  }
}

// The monitoring parent reads a region in place, which shows the program's bytes only for a
// mapping it has from the fork: one that the monitor's first read found.
TEST_F(MemoryBlocksTest, RegionLookupAnswersOnlyRegionsOfTheFork) {
  test::TestMonitor monitor;
  monitor.addRegion(0x10000, 0x20000, kRegionReadable);
  uint64_t later = nextMoment();
  monitor.addRegion(0x30000, 0x40000, kRegionReadable, later);
  uint64_t now = nextMoment();
  MemoryBlock forked = findBlockAtMoment(0x18000, now);
  EXPECT_EQ(forked.kind, MappedRegion);
  EXPECT_EQ(forked.start, 0x10000u);
  expectSameBlock(findBlockAtMoment(0x38000, now), unknownBlock());
}

} // namespace
