//===- recorder/memory/memory_blocks.h - The registry of recorded memory blocks --------------------===//
//
// Every memory range whose writes are recorded is a MemoryBlock. Alive blocks sit in
// `liveBlocks`, keyed by start; a block that has ended leaves a copy in `deadBlocks`, keyed by
// (start, birth), so that after the run any address can be matched with the block that held it
// at any moment. Each block owns a run of ShadowWords, one per 8-byte aligned word its range
// touches, which head the words' write histories (recorder/memory/write_history.h).
//
// Lock order: the `liveBlocks` lock first; inside it the shadow-word pool's lock and the
// `deadBlocks` lock (which takes its node pool's lock inside). Never the other way round.
//
// Full pools: a block whose shadow run, live node or dead copy finds no room leaves both trees
// as they were (except that a retired block always leaves `liveBlocks`) and switches memory
// recording off, the one answer of the recorder to a full pool. A range of 4 GiB or more needs
// more shadow words than the whole pool holds, so it takes the same road.
//
//===----------------------------------------------------------------------------------------===//
#pragma once

#include "store/base.h"
#include "store/records.h"
#include "store/shared_record.h"
#include "store/spin_lock.h"

#include <cstdint>
#include <optional>

namespace tolvan {

/// Shadow words of [start, end): one per 8-byte aligned word the range touches, that is
/// (end + 7) / 8 - start / 8, computed without overflowing near the top of the address space.
inline uint64_t shadowWordCount(uint64_t start, uint64_t end) {
  return end / 8 + (end % 8 != 0) - start / 8;
}

/// The shadow word of the aligned word at `word` (a multiple of 8 inside the words that the
/// block's range touches).
inline ShadowWord *shadowWordOf(const MemoryBlock &block, uint64_t word) {
  uint64_t index = uint64_t{block.shadowIndex} + word / 8 - block.start / 8;
  return reinterpret_cast<ShadowWord *>(
      sharedRecord->shadowWords.element(static_cast<uint32_t>(index)));
}

/// Registers [start, end) as an alive block of `kind` (ShadowStack, Heap or Static) born at a new
/// moment. Records nothing of its contents: callers that want them recorded call writeMemory next,
/// with a moment of their own.
///
/// An empty range, or one whose end lies below its start, registers nothing and takes no moment.
/// Where a block with the same start is alive, the address is being reused: that block's copy
/// goes to `deadBlocks` with a death one moment after the new birth, and the alive record takes
/// the new kind, end and birth. It keeps its shadow run, which the dead copy then shares, unless
/// the new range needs more words, in which case it gets a fresh one; recovery tells the two
/// apart by moments.
void registerBlock(uint64_t start, uint64_t end, BlockKind kind);

/// Enters [start, end) at start-up as a Static block alive for the whole run: birth 0, death all
/// ones, no moment taken. For module globals and the argument and environment strings. The run
/// is taken first; where a block with this start is already alive, the tree keeps that one. An
/// empty range enters nothing.
void registerStaticBlock(uint64_t start, uint64_t end);

/// Ends the alive block that starts exactly at `start`, at a new moment, leaving its copy (and
/// its shadow run) in `deadBlocks`. An address inside a block, or no block, changes nothing and
/// takes no moment.
void retireBlock(uint64_t start);

/// A copy of the alive block with the greatest start not above `address`, when that block holds
/// the address and was born at or before `moment`; otherwise none. No other block is tried, so
/// where alive blocks overlap, an address past the end of the later-starting one is not found in
/// the earlier one.
std::optional<MemoryBlock> findLiveBlock(uint64_t address, uint64_t moment);

} // namespace tolvan
