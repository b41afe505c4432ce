#include "recorder/memory/block_inspection.h"

#include "monitor/tracer.h"
#include "recorder/memory/memory_blocks.h"
#include "store/shared_record.h"
#include "store/spin_lock.h"

namespace tolvan {

MemoryBlock findBlockAtMoment(uint64_t address, uint64_t moment) {
  if (std::optional<MemoryBlock> alive = findLiveBlock(address, moment))
    return *alive;
  {
    DeadBlockTree &dead = sharedRecord->deadBlocks;
    SpinLockGuard guard(dead.lock);
    // Blocks below the key may have started earlier and still reach the address, so the walk
    // goes through all of them.
    for (DeadBlockTree::Node *node = dead.lastNotAbove({address, moment}); node;
         node = dead.prevNode(node)) {
      const MemoryBlock &block = node->record;
      if (block.end > address && block.birthMoment <= moment && moment < block.deathMoment)
        return block;
    }
  }
  return findMappedRegionBlock(address, moment);
}

MemoryBlock findMappedRegionBlock(uint64_t address, uint64_t moment) {
  // Only the monitoring parent keeps a region table.
  if (!monitorState)
    return unknownBlock();
  MemoryBlock block =
      blockOfMappedRegions(findMappedRegions(monitorState->regions, address, moment));
  // A region mapped after the fork is not in this process as the program had it.
  if (block.kind == MappedRegion && !isForkedReadOnlyRegion(block))
    return unknownBlock();
  return block;
}

bool isForkedReadOnlyRegion(const MemoryBlock &block) {
  if (!monitorState || block.kind != MappedRegion || block.birthMoment != 0 ||
      block.deathMoment != kNoMoment || block.shadowIndex != kNoIndex || block.checksum != 0)
    return false;
  RegionTable &table = monitorState->regions;
  SpinLockGuard guard(table.lock);
  auto *node = table.find({block.start, monitorState->initialReadMoment});
  if (node == table.nil)
    return false;
  const regions::MappedRegion &region = node->record;
  return region.end == block.end && (region.permissions & kRegionReadable) &&
         !(region.permissions & kRegionWritable);
}

bool ownMemoryHoldsBlock(const MemoryBlock &block) {
  return !monitorState || block.kind != Heap;
}

} // namespace tolvan
