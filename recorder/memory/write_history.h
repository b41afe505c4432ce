//===- recorder/memory/write_history.h - Per-word write history and its recovery -------------------===//
//
// Every recorded write appends, for each 8-byte aligned word it touches, a HistoryEntry holding
// the whole word as it is just after the write and the write's moment. A word's entries form a
// chain from newest to oldest: its ShadowWord (recorder/memory/memory_blocks.h) names the newest, each
// entry's `link` the next older one, 0 ends it. Along a chain moments never increase. Where a
// block took over the shadow run of an earlier block at the same start, the chain runs on into
// the earlier block's entries, whose moments lie before the newer block's birth.
//
// Every 64th entry of a chain also has a HistoryCheckpoint, and the checkpoints carry skip
// links, so recovery reaches the entry at a moment in logarithmic steps however long the chain;
// chains of fewer than 64 entries have none and are walked as they are.
//
// Concurrency: a word's step (the read of the shadow word, the comparison, the new or rewritten
// entry, its checkpoint, the store of the new index and of the word's place among its
// checkpoints) holds the word's chain lock, one of the record's `chainLocks` that words share by
// their shadow index; so two threads writing one word never break its chain or its checkpoints,
// and threads writing different words seldom meet. Entries come from the `history` pool without
// its lock (store/shared_pool.h); nothing else is taken inside a chain lock. A new entry and its
// checkpoint are complete before its index is published, and an entry's moment is never below
// the one it links to, so moments never increase along a chain even when two threads' moments
// arrive out of order. Recovery takes no lock.
//
//===----------------------------------------------------------------------------------------===//
#pragma once

#include "store/records.h"

#include <cstddef>
#include <cstdint>

namespace tolvan {

/// The program wrote `length` bytes at `address`; every word of the write carries `moment`, a
/// new moment that the caller took for this write.
///
/// Records nothing with "disable-memory", for address 0 or length 0, in MemoryOff, or for a write
/// that starts in no alive block (silently). Where the memory budget is reached, or the history
/// pool is full, memory recording is switched off for good ("memory over, ignore after") and
/// nothing more is recorded. A write that starts in a block and runs past its end prints
/// "writeMemory: Memory access out of bounds: %p\n" and records the words of the part inside.
void writeMemory(uint64_t address, uint64_t length, uint64_t moment);

/// Records the aligned word at `word`, whose shadow word is `shadow`, as it is in memory now.
///
/// Normally a new entry becomes the word's newest. In Ignoring, a newest entry that is later
/// than the start of the frame in which the thread's unrecorded call began is rewritten in place
/// instead, so an ignored call leaves at most one entry per word. With `dedupe` (the repair
/// pass) a word whose newest entry already holds its value is left alone. False only when the
/// history pool or the checkpoint pool is full, which switches memory recording off.
bool recordWord(uint64_t word, ShadowWord *shadow, uint64_t moment, bool dedupe);

/// History entries that the calling thread has reserved and not used yet; the pool's count holds
/// them (so the totals do).
uint32_t reservedHistoryEntries();

/// Copies `bytes` of the calling process's own memory at `from` to `to`; false where any of it
/// cannot be read, found without faulting. Leaves errno as it was.
bool copyOwnMemory(uint8_t *to, uint64_t from, uint64_t bytes);

/// Bytes that recoverMemory may fill: the whole aligned words that [address, address + length)
/// touches, at most length + 14.
inline uint64_t recoveryBufferBytes(uint64_t address, uint64_t length) {
  uint64_t end = address + length;
  return (end / 8 + (end % 8 != 0)) * 8 - address / 8 * 8;
}

/// A byte range [begin, end); both null when nothing could be rebuilt.
struct MemorySpan {
  const uint8_t *begin = nullptr;
  const uint8_t *end = nullptr;

  bool empty() const { return begin == nullptr; }
  size_t size() const { return static_cast<size_t>(end - begin); }
};

/// The bytes [address, address + length) of `block` as they were just before `moment`.
///
/// `buffer` is the caller's, cleared to zero, and holds recoveryBufferBytes(address, length)
/// bytes; the answer lies inside it at buffer + address % 8. A word with no entry before the
/// moment is taken from the reading process's current memory where that memory is the
/// program's (ownMemoryHoldsBlock; in the monitoring parent a heap block's unrecorded words stay
/// zero); one whose deciding entry belongs to an earlier block at the same start stays zero.
///
/// A MappedRegion block answers the reading process's own memory in place, without a copy or a
/// test of moments, for a range inside the block and only where the block is a read-only region
/// this process has from the fork (isForkedReadOnlyRegion); otherwise the answer is empty,
/// silently. Empty answers as well: a moment outside [birth, death) of the block (silently), a
/// range outside the block ("recoverMemory: Memory access out of bounds: %p\n"), or a word
/// whose memory the reading process cannot read (a child-only mapping seen from the parent);
/// that is tested without faulting.
MemorySpan recoverMemory(const MemoryBlock &block, uint64_t address, uint64_t length,
                         uint64_t moment, uint8_t *buffer);

} // namespace tolvan
