#include "recorder/memory_blocks.h"

#include "monitor/tracer.h"
#include "recorder/runtime_state.h"
#include "store/shared_record.h"
#include "store/spin_lock.h"

#include <sys/mman.h>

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

// Every recorded write asks for the alive block of its address, and at 10^6 blocks one descent of
// the tree is some twenty dependent cache misses. Programs write the same memory again and again,
// so answers are kept: each thread remembers its last one, and the process keeps a two-way
// set-associative table of answers by 64-byte granule. An answer is the node with the greatest
// start not above the address, with a copy of what a write needs of its record; it stands for
// every address from that start up to the next start for as long as the node's version stays
// (store/shared_tree.h), so a write whose answer is kept never touches the tree. Both live in
// process memory and are read and written only under the `liveBlocks` lock; a table that cannot
// be mapped leaves the memo and the tree to answer.
//
// Before the moment and the lock are taken, a write looks at its granule's answers without the
// lock, only to fetch the version and the shadow word that they name: the program's store has
// just missed the cache and those atomic steps wait for it, so the lookup's lines are better on
// their way meanwhile. That look decides nothing; the table's words are atomic for its sake.
constexpr unsigned kGranuleShift = 6;
constexpr uint64_t kGranuleMask = (uint64_t{1} << kGranuleShift) - 1;
constexpr unsigned kSetBits = 19;
constexpr unsigned kTagBits = 64 - kSetBits;
constexpr uint64_t kSpread = 0x9E3779B97F4A7C15u; // odd, so granule -> hash is one to one

// What a write needs of an alive block, and the node it came from. The shadow base is the
// block's shadow index less start / 8, modulo 2^32: the shadow word of a word w is then at
// shadowBase + w / 8.
struct KeptAnswer {
  uint64_t end;
  uint64_t birthMoment;
  uint32_t shadowBase;
  uint32_t node;    ///< element index; 0 (the sentinel) for none
  uint32_t version; ///< the node's when the answer was taken
};

// One granule's answer, half a cache line. `key` holds the granule's hash less its set bits (the
// hash is one to one, so set and key name the granule), then the first and the last offset in
// the granule that the answer covers, 6 bits each. The end is kept relative to the granule: a
// recordable block is shorter than 2^32 bytes.
struct GranuleAnswer {
  uint64_t key;
  uint64_t birthMoment;
  uint32_t endAbove;
  uint32_t shadowBase;
  uint32_t node; ///< 0 for an empty way
  uint32_t version;
};
static_assert(sizeof(GranuleAnswer) == 32);
struct alignas(64) AnswerSet {
  GranuleAnswer way[2]; ///< way 0 the newer
};
constexpr uint64_t kTableBytes = (uint64_t{1} << kSetBits) * sizeof(AnswerSet);

struct LookupCache {
  const LiveBlockTree *tree = nullptr; ///< the tree whose nodes the answers name
  uint64_t versionWraps = 0;
  uint64_t generation = 0; ///< moves whenever the answers are dropped; memos of other ones die
  AnswerSet *table = nullptr;
  bool unmappable = false;
};
LookupCache lookupCache;

struct RememberedGap {
  uint64_t generation;
  uint64_t low; ///< [low, high): the addresses the answer was found to cover
  uint64_t high;
  KeptAnswer answer;
};
__attribute__((tls_model("initial-exec"))) thread_local RememberedGap lastAnswer;

template <typename T> T relaxed(const T &word) { return __atomic_load_n(&word, __ATOMIC_RELAXED); }
template <typename T> void setRelaxed(T &word, T value) {
  __atomic_store_n(&word, value, __ATOMIC_RELAXED);
}

// Drops every kept answer when they would name nodes of another tree (a new record, as tests and
// benchmarks make; trees are never torn down, so an address names one) or when a version has
// come round since they were taken.
void keepAnswersFor(const LiveBlockTree &tree) {
  LookupCache &cache = lookupCache;
  if (cache.tree == &tree && cache.versionWraps == tree.versionWraps())
    return;
  if (!cache.table && !cache.unmappable) {
    void *table = mmap(nullptr, kTableBytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    cache.unmappable = table == MAP_FAILED;
    if (!cache.unmappable) {
      madvise(table, kTableBytes, MADV_HUGEPAGE); // a hint: random granules, few TLB entries
      setRelaxed(cache.table, static_cast<AnswerSet *>(table));
    }
  } else if (cache.table) {
    madvise(cache.table, kTableBytes, MADV_DONTNEED); // private and anonymous: reads as zeros
  }
  setRelaxed(cache.tree, &tree);
  setRelaxed(cache.versionWraps, tree.versionWraps());
  setRelaxed(cache.generation, cache.generation + 1);
}

struct GranuleKey {
  AnswerSet *set;
  uint64_t key; ///< the key bits, shifted into place, offsets clear
};

GranuleKey granuleKey(AnswerSet *table, uint64_t address) {
  uint64_t hash = (address >> kGranuleShift) * kSpread;
  return {&table[hash >> kTagBits], (hash & ((uint64_t{1} << kTagBits) - 1)) << 12};
}

// Whether `way` answers for `address`: its granule, and an offset inside what it covers.
bool covers(uint64_t wayKey, uint64_t key, uint64_t address) {
  uint64_t offset = address & kGranuleMask;
  return (wayKey & ~uint64_t{0xFFF}) == key && ((wayKey >> 6) & kGranuleMask) <= offset &&
         offset <= (wayKey & kGranuleMask);
}

uint32_t shadowBaseOf(const MemoryBlock &block) {
  return static_cast<uint32_t>(block.shadowIndex - block.start / 8);
}

} // namespace

void anticipateLookup(const LiveBlockTree &tree, uint64_t address) {
  const RememberedGap &last = lastAnswer;
  if (address - last.low < last.high - last.low)
    return;
  AnswerSet *table = relaxed(lookupCache.table);
  if (!table || relaxed(lookupCache.tree) != &tree)
    return;
  GranuleKey at = granuleKey(table, address);
  for (const GranuleAnswer &way : at.set->way) {
    uint32_t node = relaxed(way.node);
    if (node != 0 && covers(relaxed(way.key), at.key, address)) {
      __builtin_prefetch(&tree.nodeVersions.versions[node]);
      __builtin_prefetch(sharedRecord->shadowWords.element(
          static_cast<uint32_t>(relaxed(way.shadowBase) + address / 8)));
      return;
    }
  }
}

namespace {

// The tree's lastNotAbove for `address`, as a kept answer; node 0 when no start lies at or below
// it. The descent selects rather than branches: with random keys a branching descent pays a
// mispredicted comparison at about every other level.
KeptAnswer lastStartNotAbove(const LiveBlockTree &tree, uint64_t address) {
  keepAnswersFor(tree);
  RememberedGap &last = lastAnswer;
  if (last.generation == lookupCache.generation && address - last.low < last.high - last.low &&
      tree.versionAt(last.answer.node) == last.answer.version)
    return last.answer;
  uint64_t granule = address & ~kGranuleMask;
  GranuleKey at{};
  if (lookupCache.table) {
    at = granuleKey(lookupCache.table, address);
    for (const GranuleAnswer &way : at.set->way)
      if (way.node != 0 && covers(way.key, at.key, address) &&
          tree.versionAt(way.node) == way.version) {
        KeptAnswer kept{granule + way.endAbove, way.birthMoment, way.shadowBase, way.node,
                        way.version};
        last = {lookupCache.generation, granule + ((way.key >> 6) & kGranuleMask),
                granule + (way.key & kGranuleMask) + 1, kept};
        return kept;
      }
  }
  LiveNode *found = nullptr, *after = nullptr;
  for (LiveNode *node = tree.head->child[1]; node != tree.nil;) {
    bool notAbove = node->record.start <= address;
    found = notAbove ? node : found;
    after = notAbove ? after : node;
    node = node->child[notAbove];
  }
  if (!found)
    return KeptAnswer{};
  const MemoryBlock &block = found->record;
  uint32_t index = tree.nodes.indexOf(found);
  KeptAnswer answer{block.end, block.birthMoment, shadowBaseOf(block), index, tree.versionAt(index)};
  uint64_t high = after ? after->record.start : ~uint64_t{0};
  last = {lookupCache.generation, block.start, high, answer};
  if (at.set) {
    uint64_t first = block.start > granule ? block.start - granule : 0;
    uint64_t reach = high - granule > kGranuleMask ? kGranuleMask : high - granule - 1;
    GranuleAnswer &newer = at.set->way[0], &older = at.set->way[1];
    auto put = [](GranuleAnswer &to, const GranuleAnswer &from) {
      setRelaxed(to.key, from.key);
      setRelaxed(to.birthMoment, from.birthMoment);
      setRelaxed(to.endAbove, from.endAbove);
      setRelaxed(to.shadowBase, from.shadowBase);
      setRelaxed(to.node, from.node);
      setRelaxed(to.version, from.version);
    };
    put(older, newer);
    // A block that ends before the granule holds none of it; its end is then kept as the
    // granule's first byte, which still says so.
    uint64_t endAbove = block.end > granule ? block.end - granule : 0;
    put(newer, {at.key | first << 6 | reach, block.birthMoment, static_cast<uint32_t>(endAbove),
                answer.shadowBase, index, answer.version});
  }
  return answer;
}

// The lookup of findLiveBlock: the answer when the block holds the address and was born by the
// moment. Runs under the live lock.
bool liveAnswer(const LiveBlockTree &tree, uint64_t address, uint64_t moment, KeptAnswer &answer) {
  answer = lastStartNotAbove(tree, address);
  return answer.node != 0 && answer.end > address && answer.birthMoment <= moment;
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

std::optional<BlockRun> findLiveRun(uint64_t address, uint64_t moment) {
  LiveBlockTree &live = sharedRecord->liveBlocks;
  // The thread's own last answer needs no lock: it is the thread's, and its node's version,
  // unchanged, proves it (a change to the tree that could alter it bumps that version under the
  // lock before the lock is released). A write racing with the registration or the end of its
  // own block is a race in the program, which either answer serves.
  const RememberedGap &last = lastAnswer;
  if (address - last.low < last.high - last.low && last.answer.end > address &&
      last.answer.birthMoment <= moment && relaxed(lookupCache.tree) == &live &&
      last.generation == relaxed(lookupCache.generation) &&
      relaxed(lookupCache.versionWraps) == live.versionWraps() &&
      live.versionAt(last.answer.node) == last.answer.version)
    return BlockRun{last.answer.end, last.answer.shadowBase};
  SpinLockGuard guard(live.lock);
  KeptAnswer answer;
  if (!liveAnswer(live, address, moment, answer))
    return std::nullopt;
  return BlockRun{answer.end, answer.shadowBase};
}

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
