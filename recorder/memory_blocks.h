//===- recorder/memory_blocks.h - The registry of recorded memory blocks --------------------===//
//
// Every memory range whose writes are recorded is a MemoryBlock. Alive blocks sit in
// `liveBlocks`, keyed by start; a block that has ended leaves a copy in `deadBlocks`, keyed by
// (start, birth), so that after the run any address can be matched with the block that held it
// at any moment. Each block owns a run of ShadowWords, one per 8-byte aligned word its range
// touches, which head the words' write histories (recorder/write_history.h).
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
#include <vector>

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

/// What a write needs of an alive block: its end and where its shadow run lies, as the block's
/// shadow index less start / 8, modulo 2^32.
struct BlockRun {
  uint64_t end;
  uint32_t shadowBase;

  ShadowWord *shadowWordOf(uint64_t word) const {
    return reinterpret_cast<ShadowWord *>(
        sharedRecord->shadowWords.element(static_cast<uint32_t>(shadowBase + word / 8)));
  }
};

/// findLiveBlock for the recording of a write: the same block, found the same way, but only the
/// part a write needs, which a repeated lookup answers without reading the block's record.
std::optional<BlockRun> findLiveRun(uint64_t address, uint64_t moment);

/// A hint that changes no answer: starts fetching, without any lock, what the coming lookup of
/// `address` in `tree` (the alive blocks) is likely to read. For callers about to take a moment,
/// whose atomic step would otherwise hold the fetches back.
void anticipateLookup(const LiveBlockTree &tree, uint64_t address);

/// The block that held `address` at `moment`: the alive one, else the newest-keyed dead one whose
/// life [birth, death) contains the moment, else what the region table says
/// (findMappedRegionBlock). Always a record; its kind tells which. For the inspection side: the
/// dead walk may visit every dead block below the key.
MemoryBlock findBlockAtMoment(uint64_t address, uint64_t moment);

/// The answer where nothing is recorded: kind Unknown, every other field 0.
inline MemoryBlock unknownBlock() {
  MemoryBlock block{};
  block.kind = Unknown;
  return block;
}

/// The region step of findBlockAtMoment. Only the monitoring parent of the forking modes has a
/// region table; everywhere else this step finds nothing and answers Unknown. A read-only region
/// that the monitor's first read did not find answers Unknown as well (isForkedReadOnlyRegion).
MemoryBlock findMappedRegionBlock(uint64_t address, uint64_t moment);

/// Whether `block` is a MappedRegion record that this process may read in place: one spanning a
/// region that the monitor's table holds from its first read, right after the fork, as readable
/// and not writable, with every other field as findMappedRegionBlock makes it. Only such a
/// mapping holds in the monitoring parent the bytes it held in the recorded program; a region
/// mapped later may lie where the parent keeps memory of its own. False without a monitor.
bool isForkedReadOnlyRegion(const MemoryBlock &block);

/// Whether the reading process's own memory in `block` is the recorded program's, where no
/// recorded write says otherwise. Everywhere but the monitoring parent it is the program's own.
/// In the parent, shadow stacks lie in shared memory and globals and the argument strings are as
/// they were at the fork; a heap block's addresses, though, hold whatever the parent has put
/// there since (its own heap, the run's secrets among it).
bool ownMemoryHoldsBlock(const MemoryBlock &block);

/// Permission bits of a region record.
inline constexpr uint8_t kRegionReadable = 1;
inline constexpr uint8_t kRegionWritable = 2;

/// The region records of `table` that contained `address` at `moment`, in the order found
/// (descending key). The walk starts at the last region whose key (start, first moment) is not
/// above (address, all ones) and goes towards smaller keys until the first region whose end is
/// not above the address, even if a region further down would contain it. Takes the table's lock
/// alone.
///
/// `RegionTable` is a SharedSizeBalancedTree keyed by (start, birthMoment) whose records have
/// `start`, `end`, `birthMoment`, `deathMoment` and `permissions`.
template <typename RegionTable>
std::vector<typename RegionTable::Record> findMappedRegions(RegionTable &table, uint64_t address,
                                                            uint64_t moment) {
  std::vector<typename RegionTable::Record> found;
  SpinLockGuard guard(table.lock);
  for (auto *node = table.lastNotAbove(typename RegionTable::Key{address, kNoMoment});
       node && node->record.end > address; node = table.prevNode(node))
    if (node->record.birthMoment <= moment && moment < node->record.deathMoment)
      found.push_back(node->record);
  return found;
}

/// What the regions found for an address make of it: a MappedRegion record spanning the last
/// region collected (the one with the smallest key) when every region is readable and not
/// writable, otherwise Unknown (none found, or a writable mapping that holds no block).
template <typename Region> MemoryBlock blockOfMappedRegions(const std::vector<Region> &regions) {
  if (regions.empty())
    return unknownBlock();
  for (const Region &region : regions)
    if (!(region.permissions & kRegionReadable) || (region.permissions & kRegionWritable))
      return unknownBlock();
  MemoryBlock block{};
  block.kind = MappedRegion;
  block.start = regions.back().start;
  block.end = regions.back().end;
  block.birthMoment = 0;
  block.deathMoment = kNoMoment;
  block.shadowIndex = kNoIndex;
  return block;
}

} // namespace tolvan
