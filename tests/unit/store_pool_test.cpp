#include "store/shared_record.h"
#include "unit/fork_helpers.h"
#include "store/spin_lock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <functional>
#include <numeric>
#include <sys/mman.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace tolvan;
using tolvan::test::awaitStart;
using tolvan::test::waitForChild;

namespace {

constexpr int kThreads = 8;

// Every test gets a record of its own, made the way the constructor makes it. Records are never
// unmapped, in the tests as in the library; untouched pool pages cost only address space.
class SharedRecordTest : public ::testing::Test {
protected:
  void SetUp() override { record = createSharedRecord(); }
  SharedRecord *record = nullptr;
};

template <typename Pool> bool allZero(const void *p, uint64_t n) {
  const auto *bytes = static_cast<const uint8_t *>(p);
  return std::all_of(bytes, bytes + n * Pool::kElementSize, [](uint8_t b) { return b == 0; });
}

template <typename Pool> void expectFresh(Pool &pool, uint32_t n) {
  uint32_t before = pool.count;
  void *p = pool.allocate(n);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p, pool.base + uint64_t{before} * Pool::kElementSize);
  EXPECT_EQ(pool.indexOf(p), before);
  EXPECT_EQ(pool.count, before + n);
  EXPECT_TRUE(allZero<Pool>(p, n));
}

using PoolTest = SharedRecordTest;

TEST_F(PoolTest, FreshElementsComeFromCountAndReadAsZero) {
  expectFresh(record->frames, 1);
  expectFresh(record->frames, 3);
  expectFresh(record->valueBytes, 4);
  expectFresh(record->valueBytes, 10);
  expectFresh(record->history, 1);
  expectFresh(record->shadowWords, 5);
  expectFresh(record->shadowStacks, 2);
}

// Last in, first out; the link takes an element's first 4 bytes and the rest keeps its contents.
template <typename Pool> void expectLastInFirstOut(Pool &pool) {
  uint32_t start = pool.count;
  auto *e1 = static_cast<uint8_t *>(pool.allocate(1));
  auto *e2 = static_cast<uint8_t *>(pool.allocate(1));
  ASSERT_TRUE(e1 && e2);
  e1[4] = 0xA1;
  e2[4] = 0xA2;
  pool.recycle(e1);
  pool.recycle(e2);
  uint32_t link1, link2;
  std::memcpy(&link1, e1, 4);
  std::memcpy(&link2, e2, 4);
  EXPECT_EQ(link2, pool.indexOf(e1));
  EXPECT_EQ(link1, kNoIndex);
  EXPECT_EQ(pool.freeHead, pool.indexOf(e2));
  EXPECT_EQ(e1[4], 0xA1);
  EXPECT_EQ(e2[4], 0xA2);

  EXPECT_EQ(pool.allocate(1), e2);
  EXPECT_EQ(pool.allocate(1), e1);
  EXPECT_EQ(pool.freeHead, kNoIndex);
  EXPECT_EQ(pool.allocate(1), pool.element(start + 2));
  EXPECT_EQ(pool.count, start + 3);
}

TEST_F(PoolTest, RecycledElementsComeBackLastInFirstOut) {
  // The two kinds of pool that recycle: thread stacks and the live-block tree's nodes.
  expectLastInFirstOut(record->shadowStacks);
  expectLastInFirstOut(record->liveBlocks.nodes);
}

TEST_F(PoolTest, MultiElementRequestsSkipTheFreeList) {
  auto &pool = record->frames;
  void *a = pool.allocate(1);
  pool.allocate(1);
  pool.recycle(a);
  EXPECT_EQ(pool.allocate(2), pool.element(2));
  EXPECT_EQ(pool.count, 4u);
  EXPECT_EQ(pool.freeHead, 0u);
  EXPECT_EQ(pool.allocate(1), a);
}

TEST_F(PoolTest, FullPoolRefusesAndChangesNothing) {
  // 128 stacks of 8 MiB fill the gigabyte exactly.
  auto &stacks = record->shadowStacks;
  std::vector<void *> taken;
  for (int i = 0; i < 128; ++i) {
    taken.push_back(stacks.allocate(1));
    ASSERT_EQ(taken.back(), stacks.element(i));
  }
  EXPECT_EQ(stacks.allocate(1), nullptr);
  EXPECT_EQ(stacks.count, 128u);
  EXPECT_EQ(stacks.freeHead, kNoIndex);
  stacks.recycle(taken[5]);
  EXPECT_EQ(stacks.allocate(2), nullptr) << "several elements never come from the free list";
  EXPECT_EQ(stacks.allocate(1), taken[5]);
  EXPECT_EQ(stacks.allocate(1), nullptr);

  // Counts set close to the end of a pool that the budget bounds, where only the last pages are
  // ever populated.
  auto &bytes = record->valueBytes;
  bytes.count = bytes.capacity - 5;
  EXPECT_EQ(bytes.allocate(5), bytes.element(bytes.capacity - 5));
  EXPECT_EQ(bytes.allocate(1), nullptr);
  EXPECT_EQ(bytes.count, bytes.capacity);

  // A request just too large for what is left, and one whose size would wrap a 32-bit sum.
  auto &frames = record->frames;
  frames.count = frames.capacity - 3;
  EXPECT_EQ(frames.allocate(4), nullptr);
  EXPECT_EQ(frames.allocate(~uint32_t{0}), nullptr);
  EXPECT_EQ(frames.count, frames.capacity - 3);
  EXPECT_EQ(frames.allocate(3), frames.element(frames.capacity - 3));
  EXPECT_EQ(frames.allocate(1), nullptr);
  EXPECT_EQ(frames.count, frames.capacity);
}

TEST_F(PoolTest, ThreadsNeverShareAnElementAndLoseNone) {
  constexpr uint32_t kEach = 40000;
  auto &frames = record->frames;
  std::vector<std::vector<uint32_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      got[t].reserve(kEach);
      for (uint32_t i = 0; i < kEach; ++i) {
        void *p = frames.allocate(1);
        if (!p)
          return;
        uint32_t index = frames.indexOf(p);
        // The owner's mark: an element handed out twice ends up with the wrong one.
        record->frame(index).parent = t;
        record->frame(index).prevSibling = i;
        got[t].push_back(index);
      }
    });
  for (auto &th : threads)
    th.join();

  EXPECT_EQ(frames.count, kThreads * kEach);
  std::vector<uint32_t> all;
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(got[t].size(), kEach);
    for (uint32_t i = 0; i < kEach; ++i) {
      const TFrame &f = record->frame(got[t][i]);
      ASSERT_EQ(f.parent, uint32_t(t));
      ASSERT_EQ(f.prevSibling, i);
    }
    EXPECT_TRUE(std::is_sorted(got[t].begin(), got[t].end())) << "fresh elements come in order";
    all.insert(all.end(), got[t].begin(), got[t].end());
  }
  std::sort(all.begin(), all.end());
  std::vector<uint32_t> expected(kThreads * kEach);
  std::iota(expected.begin(), expected.end(), 0u);
  EXPECT_EQ(all, expected);
}

// The populating thread's step: it keeps the lead, leaves a step that another thread claimed to
// that thread, stops for good once the machine refused memory, and a fork's child claims again
// what a vanished thread had claimed.
TEST_F(PoolTest, PopulatingAheadKeepsItsLeadAndLeavesOthersSteps) {
  auto &frames = record->frames;
  constexpr uint64_t kLead = uint64_t{1} << 20;
  auto lead = [&] { return (uint64_t{frames.ahead.populated} - frames.count) * sizeof(TFrame); };
  ASSERT_NE(frames.allocate(1), nullptr);
  EXPECT_TRUE(frames.populateLead(kLead));
  EXPECT_GE(lead(), kLead);
  EXPECT_FALSE(frames.populateLead(kLead)) << "already far enough ahead";

  // Taken up to the populated end: the next pass populates again.
  frames.count = frames.ahead.populated - 1;
  EXPECT_TRUE(frames.populateLead(kLead));
  EXPECT_GE(lead(), kLead);

  // A step claimed and not yet published belongs to its claimer.
  uint32_t populated = frames.ahead.populated;
  frames.count = populated - 1;
  frames.ahead.claimedPages += 16;
  EXPECT_FALSE(frames.populateLead(kLead));
  EXPECT_EQ(frames.ahead.populated, populated);
  // In a fork's child that claimer is gone: the step is claimed again.
  frames.forgetStepsInFlight();
  EXPECT_EQ(frames.ahead.claimedPages, frames.ahead.publishedPages);
  EXPECT_TRUE(frames.populateLead(kLead));
  EXPECT_GE(lead(), kLead);
  EXPECT_NE(frames.allocate(2), nullptr);

  frames.ahead.refused = true;
  frames.count = frames.ahead.populated.load();
  EXPECT_FALSE(frames.populateLead(kLead)) << "nothing more once the machine refused";
  EXPECT_EQ(frames.allocate(1), nullptr);
}

// Threads take frames while another populates ahead of them, as the no-fork modes run: no
// element is handed out twice or lost, and every one lies on a populated page.
TEST_F(PoolTest, TakingBesidePopulatingLosesNothing) {
  constexpr uint32_t kEach = 30000;
  auto &frames = record->frames;
  std::atomic<bool> done{false};
  std::thread populating([&] {
    while (!done.load(std::memory_order_acquire))
      if (!frames.populateLead(uint64_t{256} << 10))
        std::this_thread::yield();
  });
  std::vector<std::vector<uint32_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (uint32_t i = 0; i < kEach; ++i) {
        void *p = frames.allocate(1);
        ASSERT_NE(p, nullptr);
        uint32_t index = frames.indexOf(p);
        ASSERT_LT(index, frames.ahead.populated.load(std::memory_order_acquire));
        record->frame(index).parent = t;
        got[t].push_back(index);
      }
    });
  for (auto &th : threads)
    th.join();
  done.store(true, std::memory_order_release);
  populating.join();

  std::vector<uint32_t> all;
  for (int t = 0; t < kThreads; ++t)
    for (uint32_t index : got[t]) {
      ASSERT_EQ(record->frame(index).parent, uint32_t(t));
      all.push_back(index);
    }
  std::sort(all.begin(), all.end());
  std::vector<uint32_t> expected(kThreads * kEach);
  std::iota(expected.begin(), expected.end(), 0u);
  EXPECT_EQ(all, expected);
  EXPECT_EQ(frames.ahead.claimedPages, frames.ahead.publishedPages);
}

// Threads take, hold and give back stacks as thread start and end do. No element may be held by
// two threads at once, a fresh element is taken only when every taken one is held, and in the end
// the free list holds every element taken.
TEST_F(PoolTest, ThreadsRecycleAndTakeAgain) {
  constexpr int kRounds = 20000, kHeld = 3;
  auto &stacks = record->shadowStacks;
  std::atomic<int> owner[128] = {};
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      uint8_t *held[kHeld];
      for (int round = 0; round < kRounds; ++round) {
        int n = 1 + round % kHeld;
        for (int k = 0; k < n; ++k) {
          held[k] = static_cast<uint8_t *>(stacks.allocate(1));
          int expected = 0;
          if (!held[k] ||
              !owner[stacks.indexOf(held[k])].compare_exchange_strong(expected, t + 1)) {
            failed = true;
            return;
          }
          held[k][4] = uint8_t(t);
        }
        for (int k = 0; k < n; ++k) {
          if (held[k][4] != uint8_t(t))
            failed = true;
          owner[stacks.indexOf(held[k])].store(0);
          stacks.recycle(held[k]);
        }
      }
    });
  for (auto &th : threads)
    th.join();

  ASSERT_FALSE(failed);
  EXPECT_LE(stacks.count, uint32_t(kThreads * kHeld));
  std::vector<bool> seen(stacks.count);
  uint32_t length = 0;
  for (uint32_t i = stacks.freeHead; i != kNoIndex; ++length) {
    ASSERT_LT(i, stacks.count);
    ASSERT_FALSE(seen[i]) << "the free list loops or holds an element twice";
    seen[i] = true;
    std::memcpy(&i, stacks.element(i), 4);
  }
  EXPECT_EQ(length, stacks.count);
}

//===-- Moments ------------------------------------------------------------------------------===//

using MomentTest = SharedRecordTest;

TEST_F(MomentTest, StartAtOneAndIncrease) {
  EXPECT_EQ(record->moment.load(), 0u);
  EXPECT_EQ(nextMoment(), 1u);
  uint64_t last = 1;
  for (int i = 0; i < 1000; ++i) {
    uint64_t m = nextMoment();
    ASSERT_GT(m, last);
    last = m;
  }
  EXPECT_EQ(record->moment.load(), last);
}

TEST_F(MomentTest, ThreadsCountEveryAdvance) {
  constexpr uint64_t kEach = 100000;
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      uint64_t last = 0;
      for (uint64_t i = 0; i < kEach; ++i) {
        uint64_t m = nextMoment();
        // At least this thread's own advances, at most all of them.
        if (m <= last || m < i + 1 || m > kThreads * kEach)
          failed = true;
        last = m;
      }
    });
  for (auto &th : threads)
    th.join();
  EXPECT_FALSE(failed);
  EXPECT_EQ(record->moment.load(), kThreads * kEach);
}

//===-- Spin lock ----------------------------------------------------------------------------===//

TEST(SpinLock, GuardsAPlainCounterAcrossThreads) {
  constexpr uint64_t kEach = 100000;
  SpinLock lock{};
  uint64_t counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (uint64_t i = 0; i < kEach; ++i) {
        SpinLockGuard guard(lock);
        ++counter;
      }
    });
  for (auto &th : threads)
    th.join();
  EXPECT_EQ(counter, kThreads * kEach);
  EXPECT_EQ(lock.held.load(), 0);
}


//===-- Both processes -----------------------------------------------------------------------===//

// The recording child and the monitoring parent share the record's pools, its moment counter and
// spin locks in shared memory. Here both work on them at the same time.
TEST_F(SharedRecordTest, ForkedProcessesShareFramesMomentsAndLocks) {
  constexpr uint32_t kEach = 50000;
  struct Shared {
    std::atomic<int> go;
    SpinLock lock;
    uint64_t counter;
    uint32_t childIndices[kEach];
  };
  auto *shared = static_cast<Shared *>(mapSharedArea(sizeof(Shared)));
  // Each process marks its frames with its role and sequence number and keeps their indices.
  auto work = [&](uint32_t role, uint32_t *indices) {
    if (!awaitStart(shared->go))
      return false;
    uint64_t last = 0;
    bool ok = true;
    for (uint32_t i = 0; i < kEach; ++i) {
      void *p = record->frames.allocate(1);
      if (!p)
        return false;
      uint32_t index = record->frames.indexOf(p);
      record->frame(index).parent = role;
      record->frame(index).prevSibling = i;
      indices[i] = index;
      uint64_t m = nextMoment();
      ok &= m > last;
      last = m;
      SpinLockGuard guard(shared->lock);
      ++shared->counter;
    }
    return ok;
  };

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0)
    _exit(work(1, shared->childIndices) ? 0 : 1);
  std::vector<uint32_t> parentIndices(kEach);
  shared->go.store(1);
  EXPECT_TRUE(work(2, parentIndices.data()));
  EXPECT_EQ(waitForChild(child), 0);

  EXPECT_EQ(shared->counter, 2 * kEach);
  EXPECT_EQ(record->moment.load(), 2 * kEach);
  EXPECT_EQ(record->frames.count, 2 * kEach);
  std::vector<uint32_t> all;
  for (auto [role, indices] : {std::pair{1u, shared->childIndices}, {2u, parentIndices.data()}})
    for (uint32_t i = 0; i < kEach; ++i) {
      const TFrame &f = record->frame(indices[i]);
      ASSERT_EQ(f.parent, role);
      ASSERT_EQ(f.prevSibling, i);
      all.push_back(indices[i]);
    }
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end())
      << "a frame was handed out twice";
  EXPECT_EQ(all.back(), 2 * kEach - 1);
  munmap(shared, sizeof(Shared));
}

//===-- Memory budget and totals -------------------------------------------------------------===//

struct BudgetCase {
  const char *name;
  int32_t limit;
  uint32_t frames, history, valueBytes;
  bool reached;
};

void PrintTo(const BudgetCase &c, std::ostream *os) { *os << c.name; }

class BudgetTest : public SharedRecordTest, public ::testing::WithParamInterface<BudgetCase> {};

TEST_F(SharedRecordTest, DefaultBudgetIs2048MiB) {
  EXPECT_EQ(record->config.memoryLimit, 2048);
  EXPECT_EQ(memoryInUse(), 0u);
  EXPECT_FALSE(memoryBudgetReached());
}

TEST_P(BudgetTest, ReachedAtTheLimit) {
  const BudgetCase &c = GetParam();
  record->config.memoryLimit = c.limit;
  // Counts only: none of these elements is taken or touched.
  record->frames.count = c.frames;
  record->history.count = c.history;
  record->valueBytes.count = c.valueBytes;
  EXPECT_EQ(memoryInUse(), 44 * uint64_t{c.frames} + 24 * uint64_t{c.history} + c.valueBytes);
  EXPECT_EQ(memoryBudgetReached(), c.reached);
}

// Whatever "memory-limit" says, the budget is reached before any pool that it bounds is full: a
// pool holds the whole budget and more. Only a budget beyond what 32-bit indices can name of a
// pool (4 GiB of value bytes, 96 GiB of history, 176 GiB of frames) leaves that pool full first,
// at its largest; a negative limit gets every pool at its largest.
TEST_F(SharedRecordTest, BudgetPoolsOutlastTheBudget) {
  for (int32_t limit : {0, 1, 2048, 4096, -1}) {
    SCOPED_TRACE(limit);
    SharedRecord *r = createSharedRecord();
    r->config.memoryLimit = limit;
    sizeBudgetPools(*r);
    auto check = [&](auto &pool) {
      uint64_t budget = uint64_t(limit) << 20;
      if (limit < 0 || budget >= uint64_t{kMaxPoolElements} * pool.kElementSize) {
        EXPECT_EQ(pool.capacity, kMaxPoolElements);
        return;
      }
      uint32_t before = pool.count;
      pool.count = pool.capacity;
      EXPECT_TRUE(memoryBudgetReached());
      pool.count = before;
    };
    check(r->frames);
    check(r->valueBytes);
    check(r->history);
    EXPECT_NE(r->history.allocate(1), nullptr) << "the pools are mapped and usable";
  }
}

// What 1 GiB holds of each; the pools themselves hold up to kMaxPoolElements.
constexpr uint32_t kAllFrames = 24403223, kAllHistory = 44739242, kAllBytes = uint32_t{1} << 30;

INSTANTIATE_TEST_SUITE_P(
    Cases, BudgetTest,
    ::testing::Values(
        BudgetCase{"ZeroAtOnce", 0, 0, 0, 0, true},
        BudgetCase{"MinusOneNever", -1, kAllFrames, kAllHistory, kAllBytes, false},
        BudgetCase{"MostNegativeNever", INT32_MIN, kAllFrames, kAllHistory, kAllBytes, false},
        BudgetCase{"MinusOneNeverWithFullPools", -1, kMaxPoolElements, kMaxPoolElements,
                   kMaxPoolElements, false},
        // 2048 MiB is 2^31 bytes: 44 * 24403223 + 24 + 1073741811 = 2^31 - 1.
        BudgetCase{"JustBelowDefault", 2048, kAllFrames, 1, 1073741811, false},
        BudgetCase{"AtDefault", 2048, kAllFrames, 1, 1073741812, true},
        // 4096 MiB is 2^32 bytes, more than a gigabyte of each.
        BudgetCase{"BeyondThirtyTwoBits", 4096, kAllFrames, kAllHistory, kAllBytes, false},
        BudgetCase{"ValueBytesCountOne", 1, 0, 0, (1u << 20) - 1, false},
        BudgetCase{"ValueBytesReachOneMiB", 1, 0, 0, 1u << 20, true}),
    [](const auto &info) { return std::string(info.param.name); });

// What start-up leaves: the root frame, its 4 value bytes and history element 0. The trees'
// sentinel nodes are pool elements but no records, so they count nowhere.
void takeStartUpElements(SharedRecord &r) {
  r.frames.allocate(1);
  r.valueBytes.allocate(4);
  r.history.allocate(1);
}

using TotalsTest = SharedRecordTest;

TEST_F(TotalsTest, StartUpRecordCounts72Bytes) {
  takeStartUpElements(*record);
  EXPECT_EQ(memoryTotal(), 72u);
  EXPECT_EQ(memoryInUse(), 72u);
}

struct WeightCase {
  const char *name;
  std::function<void(SharedRecord &)> add;
  uint64_t total, inUse;
};

void PrintTo(const WeightCase &c, std::ostream *os) { *os << c.name; }

class TotalsWeightTest : public SharedRecordTest,
                         public ::testing::WithParamInterface<WeightCase> {};

TEST_P(TotalsWeightTest, AddsItsWeight) {
  takeStartUpElements(*record);
  GetParam().add(*record);
  EXPECT_EQ(memoryTotal() - 72, GetParam().total);
  EXPECT_EQ(memoryInUse() - 72, GetParam().inUse);
}

MemoryBlock blockAt(uint64_t start) {
  MemoryBlock b{};
  b.start = start;
  b.end = start + 8;
  return b;
}

const FuncBox someBox{};

INSTANTIATE_TEST_SUITE_P(
    Cases, TotalsWeightTest,
    ::testing::Values(
        WeightCase{"Frame", [](SharedRecord &r) { r.frames.allocate(1); }, 44, 44},
        WeightCase{"HistoryEntry", [](SharedRecord &r) { r.history.allocate(1); }, 24, 24},
        WeightCase{"ValueBytes", [](SharedRecord &r) { r.valueBytes.allocate(7); }, 7, 7},
        WeightCase{"ShadowWords", [](SharedRecord &r) { r.shadowWords.allocate(3); }, 12, 0},
        WeightCase{"FunctionSlot", [](SharedRecord &r) { r.functionSlots.allocate(1); }, 32, 0},
        WeightCase{"Stacks",
                   [](SharedRecord &r) {
                     r.shadowStacks.allocate(1);
                     r.runtimeStacks.allocate(1);
                   },
                   0, 0},
        WeightCase{"LiveBlock", [](SharedRecord &r) { r.liveBlocks.insert(blockAt(0x1000)); }, 56,
                   0},
        WeightCase{
            "ErasedLiveBlock",
            [](SharedRecord &r) { r.liveBlocks.erase(r.liveBlocks.insert(blockAt(0x1000)).first); },
            0, 0},
        WeightCase{"DeadBlock", [](SharedRecord &r) { r.deadBlocks.insert(blockAt(0x1000)); }, 56,
                   0},
        WeightCase{"CallSite", [](SharedRecord &r) { r.callExprSet.insert(CallExpr{}); }, 112, 0},
        WeightCase{"FunctionBox", [](SharedRecord &r) { r.funcBoxIndex.insert(&someBox); }, 64, 0}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
