//===- store/shared_record.h - The record shared by the recording child and the parent ------===//
//
// One MAP_SHARED | MAP_ANONYMOUS mapping, made and filled before the fork, holds the
// configuration, the moment counter, nine pools and four trees. Every pool and tree node mapping
// is made before the fork too, so pointers into them mean the same in both processes. The record
// is never unmapped.
//
// Writers. The map below names each field's writers by these letters:
//   S  start-up: the constructor on the program's first thread, before the fork (in "Debug",
//      "Pure" and "ServerIndex", before the program or the server runs); no other thread yet.
//   C  the program's threads in the process that runs it (the recording child, or the one
//      process of "Debug" and "Pure"): hooks, wrappers, thread start and end, the finaliser.
//   M  the monitoring parent while the child runs: its trace loop, on its first thread.
//   P  the process that acts on the recording after the program has ended: the parent once the
//      child is gone (end-of-run action, the server's threads), or the one process.
// C's and M's reads while C writes are made sound by the locks and atomic steps named below; P
// reads what C left, and writes nothing but the one field that says so.
//
// Across the fork. The child inherits the record and every pool and node mapping, shared and at
// the same addresses: an element index or a pointer into them means the same in both processes,
// and what one writes the other sees. A process that the program forks inherits them as well and
// writes them as the child does. In "Debug", "Pure" and "ServerIndex" there is never a second
// process, and start-up makes the frames, valueBytes and history pools private (keepPrivate).
//
// The map. The record is no format (one build of the library reads it, in both processes), so
// it has no byte offsets: only config.debugLog, which the call gate reads, is pinned
// (recorder/calls/gate_offsets.cpp). Alignment gives the written fields cache lines of their own.
//
//   field               writers  when, and what
//   config              S        the configuration; read-only after start-up (see below)
//   moment              C M      atomic adds only (nextMoment); 0 at start, never reset
//   frames              S C      S frame 0, the root; C pushes and closes frames; a frame's
//                                lastChild is exchanged by the pushers of its children
//   valueBytes          S C P    S the root's 4 bytes; C the frames' value packs (thread batches);
//                                P the child's exit status into the root's bytes, at its end
//   functionSlots       S C      S call targets, flags, lastFrame; C lastFrame and callCount by
//                                atomic steps; indexed by slot number, never allocated from
//   funcBoxIndex        S        module linking fills it; then only searched
//   callExprSet         C        interned call sites, which frames point at; only grows
//   modules             S        first LinkModule; chained, numbered, never changed after S
//   shadowStacks        C        one area per live thread: taken at its start, recycled at its end
//   runtimeStacks       C        as shadowStacks
//   liveBlocks          S C      S module globals; C registers and retires blocks, and the
//                                checksum passes store each block's checksum in place
//   deadBlocks          C        copies of retired and re-registered blocks; only grows
//   checksumsTaken      S C      S 0; C sets and clears it around uninstrumented calls (relaxed)
//   history             S C      S element 0 ("none"); C entries (thread batches), under the
//                                word's chain lock
//   historyCheckpoints  S C      S element 0 ("none"); C checkpoints, under the chain lock
//   shadowWords         S C      S the globals' runs; C runs (under the liveBlocks lock) and the
//                                words' newest entries (under the chain lock)
//   chainPlaces         C        beside shadowWords, under the chain lock; never allocated from
//   chainLocks          C        rank 2 of the lock order
//   cpuMillis           C        the CPU clock at the child's start, at the program's end the CPU
//                                time used; P reads it then
//   monitorLog          S        "monitor.log" with "debug-log", else null; nothing writes to it
//   runtimeLog          S        "runtime.log" with "debug-log", else null; C writes to it
//
// Inside a pool (store/shared_pool.h): `base` and `capacity` are S's (mapped, sized for the
// budget or made private before anything is taken); takers move `count` by compare-and-swap, a
// thread's batch many elements at once; `freeHead` and the free-list links change under the
// pool's lock, and only the stack pools and the liveBlocks node pool ever recycle; the takers of
// the populating pools (frames, valueBytes, history) move `ahead` without a lock. Inside a tree
// (store/shared_tree.h): `nil`, `head` and the node pool's mapping are S's; nodes, links, sizes,
// records and the liveBlocks node versions change only under the tree's lock (versions are also
// read without it, by a thread checking its kept answer).
//
// Pointers out of the mapping. The strings and lists of `config` keep their characters and
// elements on the heap, `monitorLog` and `runtimeLog` point at FILE objects on the heap, and
// `modules` and the funcBoxIndex records point into the loaded images. All are sound for one
// reason: S writes them, and what they point at, before the fork and never again, and nothing
// frees them; the fork gives the child a copy of that heap and those images at the same
// addresses, so both processes read one pointer and find their own equal copy behind it. A write
// after the fork would leave the other process a pointer to whatever its memory holds there, so
// nothing after S may assign, append to or release them. The streams are unbuffered, so no text
// waits in a buffer at the fork to be written twice; C writes through its own copy of the FILE.
// That the copies are private also keeps the parent's configuration safe from the child's stray
// writes to its heap. LeakSanitizer scans the record for the heap blocks that only it refers to
// (createSharedRecord).
//
// Lock order. Every lock here is a SpinLock (store/spin_lock.h), one byte that threads of both
// processes take alike; none is re-entrant. A thread holding a lock takes only locks of a later
// rank below, and of ranks 2 and 4 at most one at a time:
//   1. liveBlocks.lock, the alive-block lock: over a block's registration or end, a lookup, and a
//      whole checksum pass (recorder/memory/memory_blocks.h, recorder/memory/block_checksums.h)
//   2. chainLocks[shadow index % kChainLocks]: one word's step of recording
//      (recorder/memory/write_history.h); under rank 1 only in the repair pass
//   3. deadBlocks.lock: under rank 1 when a block ends or takes a start again; alone for searches
//   4. callExprSet.lock and funcBoxIndex.lock; outside the record, runtimeState's ignoredNames
//      lock and the monitor's region table lock: each taken while no other lock is held
//   5. a pool's lock, any pool's, a tree's node pool included: last of all, held only inside
//      allocate and recycle, which take nothing else
// The inspection side's own locks (the merged-source cache, the known-record set, the dump hook's
// output) are held with no lock of the record and take none. Waits that are no locks: a take
// from a populating pool may wait for a step that another thread is populating, which takes no
// lock before it publishes, so that wait may happen under any lock; waitForOtherResizes
// (recorder/wrappers/wrapper_shapes.h) is called holding none, since a thread in its resize window takes
// rank 1 to close it. The order does not help a signal handler that records while its own thread
// holds one of these locks (nothing masks signals around them), nor P, should the child have
// died holding one: P's totals and block lookups take ranks 1, 3 and 4 and would wait for ever.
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
  /// The record's own first fields; never destroyed. Its strings and lists lie on the heap, sound
  /// only because nothing changes them after the fork (see "Pointers out of the mapping" above).
  RuntimeConfig config;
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
  /// word's step of recording (recorder/memory/write_history.cpp). Words that share a lock only wait
  /// for each other.
  alignas(64) SpinLock chainLocks[kChainLocks];
  alignas(64) uint64_t cpuMillis;
  FILE *monitorLog; ///< on the heap, set before the fork only (see "Pointers out of the mapping")
  FILE *runtimeLog; ///< the same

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
/// whose pools are private ("Debug"). Once per process; later calls do nothing.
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
  return r.frames.bytesTaken() + r.history.bytesTaken() + r.valueBytes.bytesTaken();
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
