//===- bench/checksum_bench.cpp - Cost of a checksum pass over the alive blocks -------------===//
//
// computeBlockChecksums runs before every call of uninstrumented code and after every callback
// out of it, over all registered memory. It is measured over 1 MiB of alive blocks cut into
// blocks of 64 bytes (a program's small allocations), 4 KiB and 1 MiB; per_KiB is the time of
// one pass divided by 1024 (in ns on this machine: about 200 for 64-byte blocks, 60 for larger
// ones, where the four CRC-32C chains set the pace).
//
//===----------------------------------------------------------------------------------------===//
#include "recorder/memory/block_checksums.h"
#include "recorder/memory/memory_blocks.h"
#include "recorder/runtime_state.h"
#include "store/shared_record.h"
#include "tests/support/recording_record.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <sys/mman.h>

using namespace tolvan;

namespace {

constexpr uint64_t kTotalBytes = uint64_t{1} << 20;

// A record of its own per block size, since the alive tree cannot shrink back.
SharedRecord *setupFor(uint64_t blockBytes) {
  static std::map<uint64_t, SharedRecord *> records;
  SharedRecord *&record = records[blockBytes];
  if (!record) {
    record = test::newRecordingRecord();
    record->config.memoryLimit = -1;
    auto *memory = static_cast<uint8_t *>(
        mmap(nullptr, kTotalBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    for (uint64_t i = 0; i < kTotalBytes; ++i)
      memory[i] = static_cast<uint8_t>(i * 131);
    for (uint64_t at = 0; at < kTotalBytes; at += blockBytes) {
      uint64_t start = reinterpret_cast<uint64_t>(memory) + at;
      registerBlock(start, start + blockBytes, Heap);
    }
  }
  return record;
}

void BM_ComputeBlockChecksums(benchmark::State &state) {
  sharedRecord = setupFor(static_cast<uint64_t>(state.range(0)));
  for (auto _ : state)
    computeBlockChecksums();
  // An inverted rate is shown as a time: the pass's time per KiB, with its unit (ns).
  state.counters["per_KiB"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * (kTotalBytes / 1024),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotalBytes));
}
BENCHMARK(BM_ComputeBlockChecksums)->Arg(64)->Arg(4096)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
