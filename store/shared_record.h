//===- store/shared_record.h - The record shared by the recording child and the parent ------===//
//
// One MAP_SHARED | MAP_ANONYMOUS mapping, made and filled before the fork, holds the
// configuration, the moment counter, nine pools and four trees. Every pool and tree node mapping
// is made before the fork too, so pointers into them mean the same in both processes. The record
// is never unmapped.
//
//===----------------------------------------------------------------------------------------===//
#pragma once

#include "store/config.h"
#include "store/records.h"
#include "store/shared_pool.h"
#include "store/shared_tree.h"
#include "tolvan/link_module.h"

#include <atomic>
#include <cstdint>
#include <cstdio>

namespace tolvan {

struct FuncBoxIndexTraits {
  using Record = const FuncBox *;
  using Key = uint64_t;
  static Key keyOf(const Record &box) { return box->address; }
  static bool less(Key a, Key b) { return a < b; }
};

/// Interned call sites: callee, then the path hash, begin and end of the call's own range, the
/// larger end first.
struct CallSiteKey {
  const FuncBox *callee;
  uint64_t pathHash;
  uint32_t begin;
  uint32_t end;
};
struct CallExprSetTraits {
  using Record = CallExpr;
  using Key = CallSiteKey;
  static Key keyOf(const CallExpr &c) {
    return {c.callee, c.keyRange.pathHash, c.keyRange.begin, c.keyRange.end};
  }
  static bool less(const Key &a, const Key &b) {
    if (a.callee != b.callee)
      return reinterpret_cast<uintptr_t>(a.callee) < reinterpret_cast<uintptr_t>(b.callee);
    if (a.pathHash != b.pathHash)
      return a.pathHash < b.pathHash;
    if (a.begin != b.begin)
      return a.begin < b.begin;
    return a.end > b.end;
  }
};

struct LiveBlockTraits {
  using Record = MemoryBlock;
  using Key = uint64_t;
  static Key keyOf(const MemoryBlock &b) { return b.start; }
  static bool less(Key a, Key b) { return a < b; }
  static constexpr bool kVersioned = true; // every recorded write keeps its answer (memory_blocks)
};

/// Start address, then birth moment: a start's dead copies in the order they lived.
struct StartAndBirth {
  uint64_t start;
  uint64_t birthMoment;
};
inline bool lessStartAndBirth(const StartAndBirth &a, const StartAndBirth &b) {
  return a.start != b.start ? a.start < b.start : a.birthMoment < b.birthMoment;
}
struct DeadBlockTraits {
  using Record = MemoryBlock;
  using Key = StartAndBirth;
  static Key keyOf(const MemoryBlock &b) { return {b.start, b.birthMoment}; }
  static bool less(const Key &a, const Key &b) { return lessStartAndBirth(a, b); }
};

struct NameHashTraits {
  using Record = uint64_t;
  using Key = uint64_t;
  static Key keyOf(Record r) { return r; }
  static bool less(Key a, Key b) { return a < b; }
};

using FuncBoxIndex = SharedSizeBalancedTree<FuncBoxIndexTraits>;
using CallExprSet = SharedSizeBalancedTree<CallExprSetTraits>;
using LiveBlockTree = SharedSizeBalancedTree<LiveBlockTraits>;
using DeadBlockTree = SharedSizeBalancedTree<DeadBlockTraits>;
using NameHashSet = SharedSizeBalancedTree<NameHashTraits>;

inline constexpr uint32_t kStackBytes = uint32_t{1} << 23;

/// The pools that the memory budget bounds can hold as many elements as a 32-bit index names.
inline constexpr uint32_t kMaxPoolElements = kNoIndex - 1;

/// Chain locks of the record, 64 KiB: threads writing different words seldom share a lock, nor
/// (1024 lines) a lock's cache line, which would be as costly.
inline constexpr uint32_t kChainLocks = 65536;

struct SharedRecord {
  RuntimeConfig config;       ///< the record's own first fields; never destroyed
  /// The Moment counter; 0 at start, never reset. Every thread writes it for every event, so it
  /// has a cache line of its own: the pool headers after it are read as often.
  alignas(64) std::atomic<uint64_t> moment;
  // Every member on a line of its own, from here: pool counts and tree locks are written by every
  // thread, the pools' bases read by every thread.
  alignas(64) SharedPool<sizeof(TFrame), kMaxPoolElements, true> frames;
  alignas(64) SharedPool<1, kMaxPoolElements, true> valueBytes; ///< arena of the frames' value packs
  alignas(64) SharedPool<sizeof(FunctionSlot)> functionSlots; ///< by slot number, never allocated from
  alignas(64) FuncBoxIndex funcBoxIndex;
  alignas(64) CallExprSet callExprSet;
  alignas(64) LinkModule *modules; ///< first linked module; chained through `next`
  SharedPool<kStackBytes> shadowStacks;
  SharedPool<kStackBytes> runtimeStacks;
  alignas(64) LiveBlockTree liveBlocks;
  alignas(64) DeadBlockTree deadBlocks;
  alignas(64) uint8_t checksumsTaken;
  alignas(64) SharedPool<sizeof(HistoryEntry), kMaxPoolElements, true> history; ///< element 0 is taken at start-up, never used
  /// Checkpoints of long history chains; element 0 is taken here, never used. Counted in no total.
  /// One per 64 entries of a chain, so as many as the largest history pool needs.
  alignas(64) SharedPool<sizeof(HistoryCheckpoint)> historyCheckpoints;
  alignas(64) SharedPool<sizeof(ShadowWord)> shadowWords;
  /// Beside each shadow word, at its index, where its chain stands among its checkpoints; never
  /// allocated from. Counted in no total.
  alignas(64) SharedPool<sizeof(uint32_t)> chainPlaces;
  /// Locks of the words' chains, a word's at its shadow index modulo kChainLocks: held for one
  /// word's step of recording (recorder/write_history.cpp). Words that share a lock only wait
  /// for each other.
  alignas(64) SpinLock chainLocks[kChainLocks];
  alignas(64) uint64_t cpuMillis;
  FILE *monitorLog;
  FILE *runtimeLog;

  TFrame &frame(uint32_t index) { return *reinterpret_cast<TFrame *>(frames.element(index)); }
  FunctionSlot &slot(uint64_t number) {
    return *reinterpret_cast<FunctionSlot *>(functionSlots.element(static_cast<uint32_t>(number)));
  }
};

/// The process-wide record; set once by the constructor right after it is built, never changed.
extern SharedRecord *sharedRecord;

/// Fills a freshly mapped, zero-filled record: configuration defaults, then the pools and trees in
/// their fixed order.
void initSharedRecord(SharedRecord *record);

/// What one of the pools that the budget bounds (frames, value bytes, history) holds under
/// "memory-limit" `limitMiB`: the whole budget and a quarter more (at least 64 MiB more), so the
/// budget, and not a pool, is what ends a recording (a recorded write of many words, taken after
/// one check of the budget, can pass it by much); all that a 32-bit index names for a negative
/// limit, which records until the machine refuses pages (found by the pools' populate). The
/// mapping is MAP_NORESERVE address space; its pages are populated as they are taken.
template <typename Pool> uint32_t budgetPoolCapacity(int32_t limitMiB) {
  if (limitMiB < 0)
    return Pool::kCapacity;
  uint64_t budget = uint64_t(limitMiB) << 20, slack = uint64_t{64} << 20;
  uint64_t bytes = budget + (budget / 4 > slack ? budget / 4 : slack);
  uint64_t elements = bytes / Pool::kElementSize;
  return elements < Pool::kCapacity ? static_cast<uint32_t>(elements) : Pool::kCapacity;
}

/// Maps the budget's pools anew for the configured "memory-limit"; before anything is taken
/// from them.
void sizeBudgetPools(SharedRecord &record);

/// Starts the one thread of the process that populates the pools of `record` that every call and
/// write fill ahead of their use, for a run whose recording threads are all in this process and
/// whose pools are private ("Debug", "Pure"). Once per process; later calls do nothing.
void startPopulatingAhead(SharedRecord &record);

/// Maps a record, fills it and makes it the process-wide one.
SharedRecord *createSharedRecord();

/// Takes a new moment. Two threads may be given the same moment (callers must not rely on either),
/// while one thread's moments strictly increase.
inline uint64_t nextMoment() {
  // The add's own result is a value that a separate read after it could give, and taking it saves
  // a second access to a line that every thread writes.
  return sharedRecord->moment.fetch_add(1, std::memory_order_seq_cst) + 1;
}

/// Bytes of frames, history entries and value packs: what the memory budget bounds.
inline uint64_t memoryInUse() {
  const SharedRecord &r = *sharedRecord;
  return 44 * uint64_t{r.frames.countRelaxed()} + 24 * uint64_t{r.history.countRelaxed()} +
         uint64_t{r.valueBytes.countRelaxed()};
}

/// Whether memoryInUse has reached "memory-limit" MiB. The limit is widened with its sign, so 0 is
/// reached at once and a negative limit never.
inline bool memoryBudgetReached() {
  uint64_t limit = static_cast<uint64_t>(static_cast<int64_t>(sharedRecord->config.memoryLimit));
  return memoryInUse() >= limit * (uint64_t{1} << 20);
}

/// The totals of "Summary" and of the summary reply, in bytes.
uint64_t memoryTotal();

} // namespace tolvan
