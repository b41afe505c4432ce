//===- bench/store_bench.cpp - Costs of the shared store's primitives -----------------------===//
//
// What every hook and wrapper pays on the program's threads: taking a pool element, taking a
// moment, and inserting into or searching a block tree under its lock. The threaded runs put eight
// threads on the same pool, counter or tree, as a program's threads do.
//
//===----------------------------------------------------------------------------------------===//
#include "store/shared_record.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <random>
#include <vector>

using namespace tolvan;

namespace {

SharedRecord &record() {
  static SharedRecord *r = createSharedRecord();
  return *r;
}

// One history entry: the allocation that every recorded write makes. allocate touches no element,
// so when a long run fills the pool it is simply emptied again, with the clock stopped.
void BM_Allocate(benchmark::State &state) {
  auto &pool = record().history;
  for (auto _ : state) {
    void *p = pool.allocate(1);
    if (__builtin_expect(!p, 0)) {
      state.PauseTiming();
      SpinLockGuard guard(pool.lock);
      pool.count = 0;
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_Allocate);
BENCHMARK(BM_Allocate)->Threads(8)->UseRealTime();

void BM_NextMoment(benchmark::State &state) {
  record();
  for (auto _ : state)
    benchmark::DoNotOptimize(nextMoment());
}
BENCHMARK(BM_NextMoment);
BENCHMARK(BM_NextMoment)->Threads(8)->UseRealTime();

// Block trees of n blocks, 128 bytes apart from kBase, inserted in random order. Made once per
// size and shared by the runs; the insert runs give back what they add.
constexpr uint64_t kBase = 0x7f0000000000, kSpacing = 128;

MemoryBlock blockAt(uint64_t start) {
  MemoryBlock b{};
  b.start = start;
  b.end = start + 8;
  b.deathMoment = kNoMoment;
  b.shadowIndex = kNoIndex;
  return b;
}

LiveBlockTree &treeOf(uint64_t n) {
  static std::mutex mutex;
  static std::map<uint64_t, LiveBlockTree *> trees;
  std::lock_guard<std::mutex> guard(mutex);
  LiveBlockTree *&tree = trees[n];
  if (!tree) {
    tree = static_cast<LiveBlockTree *>(mapSharedArea(sizeof(LiveBlockTree)));
    tree->init();
    std::vector<uint64_t> order(n);
    for (uint64_t i = 0; i < n; ++i)
      order[i] = i;
    std::shuffle(order.begin(), order.end(), std::mt19937_64(n));
    for (uint64_t i : order)
      tree->insert(blockAt(kBase + i * kSpacing));
  }
  return *tree;
}

void BM_TreeFind(benchmark::State &state) {
  const uint64_t n = state.range(0);
  LiveBlockTree &tree = treeOf(n);
  std::mt19937_64 rng(state.thread_index() + 1);
  std::vector<uint64_t> probes(1 << 16);
  for (uint64_t &p : probes)
    p = kBase + rng() % n * kSpacing;
  size_t next = 0;
  for (auto _ : state) {
    uint64_t key = probes[next++ & (probes.size() - 1)];
    SpinLockGuard guard(tree.lock);
    auto *node = tree.find(key);
    benchmark::DoNotOptimize(node);
  }
}
BENCHMARK(BM_TreeFind)->RangeMultiplier(10)->Range(1000, 1000000);
BENCHMARK(BM_TreeFind)->RangeMultiplier(10)->Range(1000, 1000000)->Threads(8)->UseRealTime();

// Inserts new blocks between the present ones, so the tree stays at n to n + 8 * batch blocks;
// each batch is erased again with the clock stopped, and the next batch lands elsewhere so that
// the runs do not walk the same cached paths. Each thread has its own slot between two present
// blocks, so threads never insert the same key.
void BM_TreeInsert(benchmark::State &state) {
  const uint64_t n = state.range(0);
  LiveBlockTree &tree = treeOf(n);
  const uint64_t batch = std::min<uint64_t>(1024, n / 8);
  const uint64_t slot = 8 * (state.thread_index() + 1);
  std::mt19937_64 rng(state.thread_index() + 1);
  std::vector<uint64_t> keys(batch);
  std::vector<LiveBlockTree::Node *> inserted;
  inserted.reserve(batch);
  // Batches are windows of a random permutation of the blocks, so each lands all over the tree.
  std::vector<uint64_t> order(n);
  for (uint64_t i = 0; i < n; ++i)
    order[i] = i;
  uint64_t used = n;
  auto newBatch = [&] {
    if (used + batch > n) {
      std::shuffle(order.begin(), order.end(), rng);
      used = 0;
    }
    for (uint64_t j = 0; j < batch; ++j)
      keys[j] = kBase + order[used++] * kSpacing + slot;
  };
  auto eraseBatch = [&] {
    SpinLockGuard guard(tree.lock);
    for (auto *node : inserted)
      tree.erase(node);
    inserted.clear();
  };
  newBatch();
  uint64_t next = 0;
  for (auto _ : state) {
    {
      SpinLockGuard guard(tree.lock);
      inserted.push_back(tree.insert(blockAt(keys[next])).first);
    }
    if (++next == batch) {
      state.PauseTiming();
      eraseBatch();
      newBatch();
      next = 0;
      state.ResumeTiming();
    }
  }
  eraseBatch();
}
BENCHMARK(BM_TreeInsert)->RangeMultiplier(10)->Range(1000, 1000000);
BENCHMARK(BM_TreeInsert)->RangeMultiplier(10)->Range(1000, 1000000)->Threads(8)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
