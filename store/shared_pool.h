//===- store/shared_pool.h - Fixed-size element pools in shared memory ----------------------===//
//
// A pool owns one MAP_SHARED | MAP_ANONYMOUS | MAP_NORESERVE mapping made before the fork, so an
// element's address and its 32-bit index mean the same in the recording child and the monitoring
// parent. Elements are taken from the untouched end of the mapping or from a last-in first-out
// free list whose links live in the first 4 bytes of recycled elements.
//
// A pool never grows, and never moves once anything was taken from it (the pools that the memory
// budget bounds are mapped anew for the configured budget before that). A pool of the default
// kind maps 1 GiB. When a request does not fit into what is left of the mapping,
// `allocate` gives null and changes nothing; every caller treats that as it treats an exhausted
// memory budget, so a full pool is never written past.
//
// Fresh elements are taken by one compare-and-swap on `count`, without the lock, which guards only
// the free list and is the last lock of the record's order (store/shared_record.h): nothing is
// taken inside it. A pool that populates ahead hands out only elements whose pages it has already
// made present (MADV_POPULATE_WRITE), in steps of up to a few MiB taken when `count` passes a mark
// below the populated end. So the program's threads never pay a page fault on a fresh element,
// and a page the machine cannot give is found by the populate, never by a store: a populate that
// fails leaves the pool refusing every fresh request from then on, which is a full pool to its
// callers. Where the kernel has no such populate, pages are filled on first touch instead. In the
// modes without a fork a thread of the library's own keeps these pools populated a few MiB ahead
// of `count` (`populateLead`, started by `startPopulatingAhead`), so the kernel fills their pages
// beside the program instead of on its threads, which then seldom reach a mark themselves.
//
//===----------------------------------------------------------------------------------------===//
#pragma once

#include "store/base.h"
#include "store/spin_lock.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tolvan {

inline constexpr uint64_t kPoolBytes = uint64_t{1} << 30;

/// Maps one zero-filled, shared, anonymous, read/write area of `bytes` bytes. Start-up cannot go on
/// without its shared memory, so a refused mapping prints why and ends the process with status 1.
void *mapSharedArea(uint64_t bytes);

/// How populating [address, address + bytes) of a shared area went.
enum class Populated { Done, Unsupported, Refused };
/// Makes every page of the page-aligned range present and writable.
Populated populateSharedArea(void *address, uint64_t bytes);
/// Asks for huge pages over a shared area, where the system allows them; a hint only.
void adviseHugePages(void *address, uint64_t bytes);
/// Replaces a mapping of mapSharedArea, untouched so far, by a private one at the same address.
void remapPrivate(void *address, uint64_t bytes);
/// Gives back a mapping of mapSharedArea.
void unmapArea(void *address, uint64_t bytes);

/// Every pool's `epoch` is unique in the process, so a thread's reserved batch (PoolBatch) never
/// outlives the pool it came from, even when a later pool is mapped at the same address.
inline std::atomic<uint64_t> poolEpochs{0};

/// A run of fresh elements that one thread reserved for itself from one pool, named by its epoch.
struct PoolBatch {
  uint64_t epoch = 0;
  uint32_t next = 0; ///< first element of the run not handed out
  uint32_t end = 0;
};

struct NoPopulation {};
/// What a pool that populates ahead keeps of it.
///
/// Populating goes in steps of whole pages. A thread claims the next step by moving `claimedPages`
/// and populates it; several threads can populate steps of their own at once. A step is published
/// (`publishedPages`, and `populated` in elements) only when every step before it is, so the
/// populated part is always one run from the start.
struct Population {
  std::atomic<bool> refused;            ///< a populate failed: nothing is published any more
  std::atomic<uint32_t> populated;      ///< elements below it lie on present pages
  std::atomic<uint32_t> aheadMark;      ///< a take that passes it populates the next step
  std::atomic<uint32_t> claimedPages;   ///< pages below it are populated or being populated
  std::atomic<uint32_t> publishedPages; ///< pages below it are populated
  uint64_t epoch;                       ///< unique in the process, for the threads' batches
};

/// A pool of elements of E bytes. `capacity` elements fit its mapping, at most `Capacity`; every
/// index is a 32-bit number below all ones (kNoIndex). `PopulatesAhead`: hand out only populated elements, for the
/// pools whose elements are written as soon as they are taken; the others' pages are filled on
/// first touch.
template <uint32_t E, uint32_t Capacity = static_cast<uint32_t>(kPoolBytes / E),
          bool PopulatesAhead = false>
struct SharedPool {
  static_assert(Capacity >= 1 && Capacity < kNoIndex);
  static constexpr uint32_t kElementSize = E;
  static constexpr uint32_t kCapacity = Capacity; ///< the most a pool of this kind can hold

  uint8_t *base; ///< start of the pool's own mapping
  /// Elements taken so far from the untouched end. In the pools that every call and write take
  /// from, it has a cache line of its own: `base` is read for every element, by every thread.
  alignas(PopulatesAhead ? 64 : alignof(std::atomic<uint32_t>)) std::atomic<uint32_t> count;
  uint32_t freeHead;           ///< most recently recycled element; kNoIndex when the list is empty
  SpinLock lock;               ///< guards freeHead and the free-list links
  uint32_t capacity;           ///< elements that fit the mapping
  [[no_unique_address]] std::conditional_t<PopulatesAhead, Population, NoPopulation> ahead;

  void init(uint32_t elements = Capacity) {
    lock.held.store(0, std::memory_order_relaxed);
    capacity = elements;
    base = static_cast<uint8_t *>(mapSharedArea(mappingBytes()));
    count.store(0, std::memory_order_relaxed);
    freeHead = kNoIndex;
    if constexpr (PopulatesAhead) {
      ahead.refused.store(false, std::memory_order_relaxed);
      ahead.populated.store(0, std::memory_order_relaxed);
      ahead.aheadMark.store(0, std::memory_order_relaxed);
      ahead.claimedPages.store(0, std::memory_order_relaxed);
      ahead.publishedPages.store(0, std::memory_order_relaxed);
      ahead.epoch = poolEpochs.fetch_add(1, std::memory_order_relaxed) + 1;
      adviseHugePages(base, mappingBytes());
    }
  }

  uint64_t mappingBytes() const { return uint64_t{capacity} * E; }

  /// A new mapping for `elements`, for a pool that nothing has taken from yet.
  void resize(uint32_t elements)
    requires PopulatesAhead
  {
    TOLVAN_CHECK_OP(count.load(std::memory_order_relaxed), ==, 0u);
    TOLVAN_CHECK_OP(elements, <=, Capacity);
    unmapArea(base, mappingBytes());
    init(elements);
  }

  /// For a run that never forks: the untouched mapping becomes private memory, whose pages the
  /// kernel fills several times faster than shared ones. (Huge pages are not asked for here: with
  /// the kernel's default of compacting for them on demand they cost more than they saved on
  /// the machine this was measured on.) Only before the first element is taken.
  void keepPrivate()
    requires PopulatesAhead
  {
    TOLVAN_CHECK_OP(count.load(std::memory_order_relaxed), ==, 0u);
    remapPrivate(base, mappingBytes());
  }

  /// n consecutive elements (n >= 1): the newest recycled one when n is 1 and the free list is not
  /// empty, otherwise fresh ones at `count`. Null when the mapping cannot hold them or their
  /// memory cannot be had.
  void *allocate(uint32_t n = 1) {
    if (n == 1 && __atomic_load_n(&freeHead, __ATOMIC_RELAXED) != kNoIndex) {
      SpinLockGuard guard(lock);
      if (freeHead != kNoIndex) {
        uint32_t index = freeHead, next;
        std::memcpy(&next, element(index), sizeof(uint32_t));
        // Stored as one atomic word: the test above reads it without the lock.
        __atomic_store_n(&freeHead, next, __ATOMIC_RELAXED);
        return element(index);
      }
    }
    bool contended;
    return takeFresh(n, contended);
  }

  /// `allocate` for a pool whose elements are never recycled, giving the first element's index
  /// (kNoIndex for none): no look at the free list, whose head shares the line that every take
  /// writes, and no division by the element size.
  uint32_t allocateFreshIndex(uint32_t n)
    requires PopulatesAhead
  {
    uint32_t taken;
    if (takeBelowMark(n, taken))
      return taken;
    bool contended;
    void *run = takeFreshNear(n, contended);
    return run ? indexOf(run) : kNoIndex;
  }

  /// `allocate` of n fresh elements through the calling thread's `batch`: the thread reserves
  /// `batchSize` elements at once and hands them out itself, so threads do not meet on `count`
  /// and a take is a few instructions. `count` includes what a thread reserved and has not used
  /// yet. Requests above a quarter of a batch, and the last ones before the pool is full, are
  /// taken directly.
  void *allocateBatched(PoolBatch &batch, uint32_t n, uint32_t batchSize)
    requires PopulatesAhead
  {
    uint32_t index = allocateBatchedIndex(batch, n, batchSize);
    return index == kNoIndex ? nullptr : element(index);
  }

  /// `allocateBatched`, giving the first element's index (kNoIndex for none), for callers that
  /// keep the index: a division by the element size less on every take.
  uint32_t allocateBatchedIndex(PoolBatch &batch, uint32_t n, uint32_t batchSize)
    requires PopulatesAhead
  {
    if (__builtin_expect(batch.epoch == ahead.epoch && n <= batch.end - batch.next, 1)) {
      uint32_t index = batch.next;
      batch.next += n;
      return index;
    }
    void *run = refillBatch(batch, n, batchSize);
    return run ? indexOf(run) : kNoIndex;
  }

  /// For a thread that populates on the program's behalf: populates steps until `leadBytes` of
  /// populated memory lie ahead of `count`, unless a step is on its way already (its owner
  /// publishes it) or the machine refused memory. True when it populated anything. The program's
  /// threads then seldom reach the mark where they would populate themselves.
  bool populateLead(uint64_t leadBytes)
    requires PopulatesAhead
  {
    bool populatedAny = false;
    for (;;) {
      // Acquire: a published step's mark and pages are seen with it.
      uint32_t populated = ahead.populated.load(std::memory_order_acquire);
      uint32_t taken = count.load(std::memory_order_relaxed); // only how far ahead to go
      bool farEnough = taken < populated && uint64_t{populated - taken} * E >= leadBytes;
      if (populated >= capacity || farEnough)
        return populatedAny;
      // Acquire: pairs with the publishing thread's release of publishedPages.
      uint32_t claimed = ahead.claimedPages.load(std::memory_order_acquire);
      if (claimed != ahead.publishedPages.load(std::memory_order_acquire))
        return populatedAny;
      // Refused, or another thread claimed first (it publishes its step).
      if (!populateStep(claimed, taken) ||
          claimed == ahead.claimedPages.load(std::memory_order_relaxed))
        return populatedAny;
      populatedAny = true;
    }
  }

  /// In a child made by fork(), where the threads that were populating steps no longer exist:
  /// steps claimed and not published are given up, so that they are claimed again.
  void forgetStepsInFlight()
    requires PopulatesAhead
  {
    // Relaxed: the child has one thread when this runs.
    ahead.claimedPages.store(ahead.publishedPages.load(std::memory_order_relaxed),
                             std::memory_order_relaxed);
  }

  /// What `batch` holds reserved and unused of this pool.
  uint32_t reservedIn(const PoolBatch &batch) const
    requires PopulatesAhead
  {
    return batch.epoch == ahead.epoch ? batch.end - batch.next : 0;
  }

  /// Puts one element at the front of the free list.
  void recycle(void *elementAddress) {
    SpinLockGuard guard(lock);
    uint32_t index = indexOf(elementAddress);
    std::memcpy(elementAddress, &freeHead, sizeof(uint32_t));
    __atomic_store_n(&freeHead, index, __ATOMIC_RELAXED);
  }

  uint8_t *element(uint32_t index) const { return base + uint64_t{index} * E; }
  uint32_t indexOf(const void *elementAddress) const {
    // Unsigned: an element lies at or above `base`, and the division needs no sign fix-up.
    return static_cast<uint32_t>(
        (reinterpret_cast<uintptr_t>(elementAddress) - reinterpret_cast<uintptr_t>(base)) / E);
  }
  /// `count` read without the lock, as the budget and the totals read it; a few elements old at worst.
  uint32_t countRelaxed() const { return count.load(std::memory_order_relaxed); }
  /// The bytes of the elements `countRelaxed` names: what the pool weighs in the budget and the
  /// totals, so the figures follow the element's size.
  uint64_t bytesTaken() const { return uint64_t{countRelaxed()} * E; }

private:
  __attribute__((noinline)) void *refillBatch(PoolBatch &batch, uint32_t n, uint32_t batchSize) {
    bool contended = false;
    if (n <= batchSize / 4)
      if (auto *run = static_cast<uint8_t *>(takeFresh(batchSize, contended))) {
        uint32_t index = indexOf(run);
        batch = PoolBatch{ahead.epoch, index + n, index + batchSize};
        return run;
      }
    return takeFresh(n, contended);
  }

  // n fresh elements at `count`, or null. `contended` tells whether another thread moved `count`
  // meanwhile.
  void *takeFresh(uint32_t n, bool &contended) {
    if constexpr (PopulatesAhead) {
      uint32_t taken;
      if (takeBelowMark(n, taken))
        return element(taken);
    }
    return takeFreshNear(n, contended);
  }

  // Below the mark the elements are populated and in the mapping: one test and the swap. False
  // when the take must go the longer way (near the mark, or another thread moved `count`).
  bool takeBelowMark(uint32_t n, uint32_t &taken)
    requires PopulatesAhead
  {
    // Relaxed: a mark never lies above populated pages, and those pages carry nothing that a
    // take must see but their presence; the swap orders takes among themselves.
    taken = count.load(std::memory_order_relaxed);
    uint32_t mark = ahead.aheadMark.load(std::memory_order_relaxed);
    return __builtin_expect(taken <= mark && n <= mark - taken, 1) &&
           count.compare_exchange_strong(taken, taken + n, std::memory_order_relaxed);
  }

  // takeFresh near the populated end, past a mark or in a pool that does not populate.
  __attribute__((noinline)) void *takeFreshNear(uint32_t n, bool &contended) {
    uint32_t taken = count.load(std::memory_order_relaxed);
    for (;;) {
      if (n > capacity - taken)
        return nullptr;
      if constexpr (PopulatesAhead)
        if (taken + n > ahead.populated.load(std::memory_order_acquire)) {
          if (!populateUpTo(taken + n))
            return nullptr;
          taken = count.load(std::memory_order_relaxed);
          continue;
        }
      if (count.compare_exchange_weak(taken, taken + n, std::memory_order_relaxed))
        break;
      contended = true;
    }
    if constexpr (PopulatesAhead)
      if (taken + n > ahead.aheadMark.load(std::memory_order_relaxed)) {
        // Unless a step is on its way already, this thread populates the next one.
        uint32_t claimed = ahead.claimedPages.load(std::memory_order_relaxed);
        if (claimed == ahead.publishedPages.load(std::memory_order_acquire))
          populateStep(claimed, taken + n);
      }
    return element(taken);
  }

  static constexpr uint64_t kPage = 4096;

  // Until `need` elements are present: populates steps of its own, or waits for the steps that
  // other threads claimed before it. False once the machine refused memory.
  bool populateUpTo(uint32_t need) {
    for (uint32_t waits = 0;;) {
      if (ahead.populated.load(std::memory_order_acquire) >= need)
        return true;
      if (ahead.refused.load(std::memory_order_acquire))
        return false;
      uint32_t claimed = ahead.claimedPages.load(std::memory_order_acquire);
      if (claimed * kPage < uint64_t{need} * E) {
        if (!populateStep(claimed, need))
          return false;
      } else if (++waits < 64) {
        cpuPause();
      } else {
        sched_yield(); // a step that another thread populates, and that thread is off its core
      }
    }
  }

  // Claims the pages from `claimed` to `need` and a step further (the step as large as what is
  // populated already, between 256 KiB and 4 MiB), populates them, and publishes them after the
  // steps before. True also when another thread claimed first (the caller looks again); false
  // when the machine refused memory.
  bool populateStep(uint32_t claimed, uint32_t need) {
    constexpr uint64_t kMinStep = uint64_t{1} << 18, kMaxStep = uint64_t{1} << 22;
    if (ahead.refused.load(std::memory_order_relaxed))
      return false;
    uint64_t from = claimed * kPage;
    uint64_t step = from < kMinStep ? kMinStep : from > kMaxStep ? kMaxStep : from;
    uint64_t needBytes = uint64_t{need} * E > from ? uint64_t{need} * E : from;
    uint64_t to = (needBytes + step + kPage - 1) & ~(kPage - 1);
    uint64_t limit = (mappingBytes() + kPage - 1) & ~(kPage - 1);
    if (to > limit)
      to = limit;
    if (to <= from)
      return true; // all of the mapping is claimed
    uint32_t toPages = static_cast<uint32_t>(to / kPage);
    if (!ahead.claimedPages.compare_exchange_strong(claimed, toPages, std::memory_order_acq_rel))
      return true;
    // A pool whose count was set past its populated end (tests do) skips what lies below it:
    // those elements are never handed out.
    uint64_t taken = (uint64_t{count.load(std::memory_order_relaxed)} * E) & ~(kPage - 1);
    uint64_t start = taken > from ? (taken < to ? taken : to) : from;
    switch (populateSharedArea(base + start, to - start)) {
    case Populated::Refused:
      ahead.refused.store(true, std::memory_order_release);
      return false;
    case Populated::Unsupported:
      ahead.aheadMark.store(capacity, std::memory_order_relaxed);
      ahead.populated.store(capacity, std::memory_order_release);
      return true;
    case Populated::Done:
      break;
    }
    for (uint32_t waits = 0; ahead.publishedPages.load(std::memory_order_acquire) != claimed;) {
      if (ahead.refused.load(std::memory_order_acquire))
        return false;
      if (++waits < 64)
        cpuPause();
      else
        sched_yield();
    }
    uint64_t end = to / E < capacity ? to / E : capacity;
    ahead.aheadMark.store(static_cast<uint32_t>(end - (step / E) / 2), std::memory_order_relaxed);
    ahead.populated.store(static_cast<uint32_t>(end), std::memory_order_release);
    ahead.publishedPages.store(toPages, std::memory_order_release);
    return true;
  }
};

} // namespace tolvan
