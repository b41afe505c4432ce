#include "recorder/memory/memory_blocks.h"

#include "recorder/memory/write_lookup.h"
#include "recorder/runtime_state.h"
#include "store/shared_record.h"
#include "store/spin_lock.h"

namespace tolvan {

namespace {

using LiveNode = LiveBlockTree::Node;

// A range that needs more shadow words than the whole pool holds (2 GiB or more, every range of
// 4 GiB or more among them) could never be recorded: it is not registered at all, takes no
// moment, and recording goes on for every other block. A run that merely no longer fits is a
// full pool.
bool recordable(uint64_t start, uint64_t end) {
  return end > start && shadowWordCount(start, end) <= decltype(SharedRecord::shadowWords)::kCapacity;
}

// A fresh shadow run for [start, end), or kNoIndex when the pool cannot hold it.
uint32_t takeShadowRun(uint64_t start, uint64_t end) {
  auto &pool = sharedRecord->shadowWords;
  void *run = pool.allocate(static_cast<uint32_t>(shadowWordCount(start, end)));
  return run ? pool.indexOf(run) : kNoIndex;
}

// Stores a dead copy; false when the dead tree's node pool is full. An equal key (the same start
// born at the same moment by two threads) keeps the first copy, as the tree does everywhere.
bool insertDeadBlock(const MemoryBlock &dead) {
  DeadBlockTree &tree = sharedRecord->deadBlocks;
  SpinLockGuard guard(tree.lock);
  return tree.insert(dead).first != nullptr;
}

// The start of `alive` is being registered again, born at `birth`. Runs under the live lock.
// On a full pool nothing has changed and the old block stays alive with its own history.
bool reuseBlock(MemoryBlock &alive, uint64_t end, BlockKind kind, uint64_t birth) {
  uint64_t death = nextMoment(); // after `birth`: one thread's moments strictly increase
  uint32_t run = alive.shadowIndex;
  if (shadowWordCount(alive.start, end) > shadowWordCount(alive.start, alive.end)) {
    run = takeShadowRun(alive.start, end);
    if (run == kNoIndex)
      return false;
  }
  MemoryBlock dead = alive;
  dead.deathMoment = death;
  if (!insertDeadBlock(dead))
    return false;
  // The checksum stays until the next checksum pass; the death stays all ones.
  alive.kind = kind;
  alive.end = end;
  alive.birthMoment = birth;
  alive.shadowIndex = run;
  return true;
}

} // namespace

void registerBlock(uint64_t start, uint64_t end, BlockKind kind) {
  if (!recordable(start, end))
    return;
  uint64_t birth = nextMoment();
  LiveBlockTree &live = sharedRecord->liveBlocks;
  bool stored;
  {
    // Held over the whole registration, so lookups see the record only when it is complete.
    SpinLockGuard guard(live.lock);
    LiveNode *node = live.find(start);
    if (node != live.nil) {
      stored = reuseBlock(node->record, end, kind, birth);
      if (stored)
        live.touch(node); // kept answers copied the old end, birth and run
    } else {
      uint32_t run = takeShadowRun(start, end);
      MemoryBlock block{kind, 0, start, end, birth, kNoMoment, run, 0, 0};
      stored = run != kNoIndex && live.insert(block).first != nullptr;
    }
  }
  // Outside the lock: the switch prints and takes a moment.
  if (!stored)
    switchMemoryOff();
}

void registerStaticBlock(uint64_t start, uint64_t end) {
  if (!recordable(start, end))
    return;
  LiveBlockTree &live = sharedRecord->liveBlocks;
  bool stored;
  {
    SpinLockGuard guard(live.lock);
    uint32_t run = takeShadowRun(start, end);
    MemoryBlock block{Static, 0, start, end, 0, kNoMoment, run, 0, 0};
    stored = run != kNoIndex && live.insert(block).first != nullptr;
  }
  if (!stored)
    switchMemoryOff();
}

void retireBlock(uint64_t start) {
  LiveBlockTree &live = sharedRecord->liveBlocks;
  bool copied;
  {
    SpinLockGuard guard(live.lock);
    LiveNode *node = live.find(start);
    if (node == live.nil)
      return;
    MemoryBlock dead = node->record;
    dead.deathMoment = nextMoment();
    copied = insertDeadBlock(dead);
    // The node goes even without its dead copy: the checksum passes read the memory of every
    // alive block, and the caller is about to give this memory back.
    live.erase(node);
  }
  if (!copied)
    switchMemoryOff();
}

std::optional<MemoryBlock> findLiveBlock(uint64_t address, uint64_t moment) {
  LiveBlockTree &live = sharedRecord->liveBlocks;
  SpinLockGuard guard(live.lock);
  KeptAnswer answer;
  if (!liveAnswer(live, address, moment, answer))
    return std::nullopt;
  return reinterpret_cast<LiveNode *>(live.nodes.element(answer.node))->record;
}

} // namespace tolvan
