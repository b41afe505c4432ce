//===- bench/memory_bench.cpp - Costs of recorded writes and of recovery --------------------===//
//
// `tolvan.logWrite` is what every store of a recorded program pays: one alive-block lookup and
// one locked step per word. It is measured with 10, 10^3 and 10^6 alive blocks of 64 bytes at
// random addresses, by one thread and by eight at once. `recoverMemory` is what every value the
// viewer shows pays; it is measured over chains of 1, 100 and 10^4 entries per word, at the
// moment just after each word's oldest entry, so that the whole chain is crossed (through its
// checkpoints where it has any), and in the middle of the chain.
//
//===----------------------------------------------------------------------------------------===//
#include "recorder/memory/memory_blocks.h"
#include "recorder/memory/write_history.h"
#include "recorder/runtime_state.h"
#include "store/shared_record.h"
#include "tests/support/recording_record.h"
#include "tolvan/interface.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <sys/mman.h>
#include <vector>

using namespace tolvan;

namespace {

constexpr uint64_t kBlockBytes = 64;

// A record of its own per block count, since the alive tree cannot shrink back; the process-wide
// pointers are pointed at it for the run.
struct WriteSetup {
  SharedRecord *record;
  uint8_t *memory;
  uint64_t blocks;
};

void makeCurrent(SharedRecord *record) {
  sharedRecord = record;
  runtimeState->setState(Recording);
}

// Called by every thread of a threaded run; the first makes the setup.
WriteSetup &writeSetup(uint64_t blocks) {
  static std::mutex mutex;
  static std::map<uint64_t, WriteSetup> setups;
  std::lock_guard<std::mutex> guard(mutex);
  WriteSetup &setup = setups[blocks];
  if (!setup.record) {
    setup.record = test::newRecordingRecord();
    setup.record->config.memoryLimit = -1;
    setup.blocks = blocks;
    setup.memory = static_cast<uint8_t *>(mmap(nullptr, blocks * kBlockBytes, PROT_READ | PROT_WRITE,
                                               MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    // Registered in random order, as a program's allocations come.
    std::vector<uint64_t> order(blocks);
    for (uint64_t i = 0; i < blocks; ++i)
      order[i] = i;
    std::shuffle(order.begin(), order.end(), std::mt19937_64(blocks));
    for (uint64_t i : order) {
      uint64_t start = reinterpret_cast<uint64_t>(setup.memory) + i * kBlockBytes;
      registerBlock(start, start + kBlockBytes, Heap);
    }
  }
  return setup;
}

// Empties the history between runs so that no run meets a full pool. The entries' pages stay
// touched, so after the first run the figures leave out the kernel's first-touch faults.
void emptyHistory(SharedRecord &record) {
  std::memset(record.shadowWords.base, 0, uint64_t{record.shadowWords.count} * sizeof(ShadowWord));
  record.history.count = 1;
}

// One 8-byte recorded write: the store, then the hook, at a random word of a random block. The
// words are drawn before the timing (a draw of mt19937_64 costs about as much as a cached write)
// into a table of 2^16 targets, or of 2^range(1): 2^22 targets at 10^6 blocks fall into nearly
// every one of the 10^6 granules, about as many as the lookup's kept answers can hold.
void BM_LogWrite(benchmark::State &state) {
  WriteSetup &setup = writeSetup(static_cast<uint64_t>(state.range(0)));
  if (state.thread_index() == 0) {
    makeCurrent(setup.record);
    emptyHistory(*setup.record);
  }
  std::mt19937_64 random(static_cast<uint64_t>(state.thread_index()) + 1);
  std::uniform_int_distribution<uint64_t> pick(0, setup.blocks * (kBlockBytes / 8) - 1);
  const size_t targetCount = size_t{1} << (state.range(1) ? state.range(1) : 16);
  std::vector<uint64_t *> targets(targetCount);
  for (uint64_t *&target : targets)
    target = reinterpret_cast<uint64_t *>(setup.memory) + pick(random);
  size_t i = 0;
  for (auto _ : state) {
    uint64_t *target = targets[i++ & (targetCount - 1)];
    *target = i;
    tolvan_logWrite(target, 8);
  }
  // items_per_second sums the threads: 10^9 over it is the cost per write of the whole program.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  if (state.thread_index() == 0 && runtimeState->currentState() != Recording)
    state.SkipWithError("memory recording went off during the run");
}
BENCHMARK(BM_LogWrite)->Args({10, 0})->Args({1000, 0})->Args({1000000, 0})->Args({1000000, 22});
BENCHMARK(BM_LogWrite)->Args({10, 0})->Args({1000, 0})->Args({1000000, 0})->Threads(8)->UseRealTime();

// One 4 KiB block whose every word has `chain` entries, written at moments 1 to `chain`.
struct ChainSetup {
  SharedRecord *record;
  uint64_t *memory;
  MemoryBlock block;
};

ChainSetup &chainSetup(uint64_t chain) {
  static std::map<uint64_t, ChainSetup> setups;
  ChainSetup &setup = setups[chain];
  if (!setup.record) {
    setup.record = test::newRecordingRecord();
    setup.record->config.memoryLimit = -1;
    setup.memory = static_cast<uint64_t *>(aligned_alloc(4096, 4096));
    uint64_t start = reinterpret_cast<uint64_t>(setup.memory);
    setup.record->moment.store(0);
    registerBlock(start, start + 4096, Heap); // born at 1
    for (uint64_t m = 1; m <= chain; ++m) {
      for (uint64_t w = 0; w < 512; ++w)
        setup.memory[w] = m << 16 | w;
      writeMemory(start, 4096, m);
    }
    setup.block = setup.record->liveBlocks.find(start)->record;
  }
  return setup;
}

// At the moment just after the oldest entry (range(2) 0): it decides, and every newer one lies
// between it and the start; or in the middle of the chain (range(2) 1).
void BM_RecoverMemory(benchmark::State &state) {
  uint64_t chain = static_cast<uint64_t>(state.range(0));
  uint64_t length = static_cast<uint64_t>(state.range(1));
  ChainSetup &setup = chainSetup(chain);
  makeCurrent(setup.record);
  std::vector<uint8_t> buffer(length + 16);
  uint64_t start = reinterpret_cast<uint64_t>(setup.memory);
  uint64_t moment = state.range(2) ? chain / 2 + 1 : 2;
  for (auto _ : state) {
    MemorySpan span = recoverMemory(setup.block, start, length, moment, buffer.data());
    benchmark::DoNotOptimize(span.begin);
    benchmark::ClobberMemory();
  }
  uint64_t first;
  std::memcpy(&first, buffer.data(), 8);
  if (first != (moment - 1) << 16)
    state.SkipWithError("recovered the wrong value");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * length));
}
BENCHMARK(BM_RecoverMemory)->ArgsProduct({{1, 100, 10000}, {8, 4096}, {0}});
BENCHMARK(BM_RecoverMemory)->ArgsProduct({{100, 10000}, {4096}, {1}});

} // namespace

BENCHMARK_MAIN();
