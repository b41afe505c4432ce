#include "recorder/memory/write_lookup.h"

#include "store/shared_record.h"
#include "store/spin_lock.h"

#include <sys/mman.h>

namespace tolvan {

namespace {

using LiveNode = LiveBlockTree::Node;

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

} // namespace

// The lookup of findLiveBlock: the answer when the block holds the address and was born by the
// moment. Runs under the live lock.
bool liveAnswer(const LiveBlockTree &tree, uint64_t address, uint64_t moment, KeptAnswer &answer) {
  answer = lastStartNotAbove(tree, address);
  return answer.node != 0 && answer.end > address && answer.birthMoment <= moment;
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

} // namespace tolvan
