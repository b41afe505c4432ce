//===- recorder/memory/block_inspection.h - Block lookups for the inspection side ------------------===//
//
// What the views, the routes and recovery ask of the block registry after (or beside) the
// recording: the block that held an address at any moment, the monitor's mapped regions, and
// which of the reading process's own memory may stand for the program's. Nothing here runs on
// the recording path.
//
//===----------------------------------------------------------------------------------------===//
#pragma once

#include "store/base.h"
#include "store/records.h"
#include "store/spin_lock.h"

#include <cstdint>
#include <vector>

namespace tolvan {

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
