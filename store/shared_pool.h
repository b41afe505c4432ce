//===- store/shared_pool.h - Fixed-size element pools in shared memory ----------------------===//
//
// A pool owns one 1 GiB MAP_SHARED | MAP_ANONYMOUS mapping made before the fork, so an element's
// address and its 32-bit index mean the same in the recording child and the monitoring parent.
// Elements are taken from the untouched end of the mapping or from a last-in first-out free list
// whose links live in the first 4 bytes of recycled elements.
//
// A pool never grows. When a request does not fit into what is left of the mapping, `allocate`
// gives null and changes nothing; every caller treats that as it treats an exhausted memory
// budget, so a full pool is never written past.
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

template <uint32_t E> struct SharedPool {
  static constexpr uint32_t kElementSize = E;
  static constexpr uint32_t kCapacity = static_cast<uint32_t>(kPoolBytes / E);

  uint8_t *base;     ///< start of the pool's own 1 GiB mapping
  /// Elements taken so far from the untouched end; written under `lock`, read without it too.
  std::atomic<uint32_t> count;
  uint32_t freeHead; ///< most recently recycled element; kNoIndex when the list is empty
  SpinLock lock;     ///< guards count, freeHead and the free-list links

  void init() {
    lock.held.store(0, std::memory_order_relaxed);
    base = static_cast<uint8_t *>(mapSharedArea(kPoolBytes));
    count.store(0, std::memory_order_relaxed);
    freeHead = kNoIndex;
  }

  /// n consecutive elements (n >= 1): the newest recycled one when n is 1 and the free list is not
  /// empty, otherwise fresh ones at `count`. Null when the mapping cannot hold them.
  void *allocate(uint32_t n = 1) {
    SpinLockGuard guard(lock);
    return allocateLocked(n);
  }

  /// `allocate` for a caller that already holds `lock` for a step of its own around the take.
  void *allocateLocked(uint32_t n = 1) {
    uint32_t index;
    if (n == 1 && freeHead != kNoIndex) {
      index = freeHead;
      std::memcpy(&freeHead, element(index), sizeof(uint32_t));
    } else {
      index = count.load(std::memory_order_relaxed);
      if (n > kCapacity - index)
        return nullptr;
      count.store(index + n, std::memory_order_relaxed);
    }
    return element(index);
  }

  /// Puts one element at the front of the free list.
  void recycle(void *elementAddress) {
    SpinLockGuard guard(lock);
    uint32_t index = indexOf(elementAddress);
    std::memcpy(elementAddress, &freeHead, sizeof(uint32_t));
    freeHead = index;
  }

  uint8_t *element(uint32_t index) const { return base + uint64_t{index} * E; }
  uint32_t indexOf(const void *elementAddress) const {
    return static_cast<uint32_t>((static_cast<const uint8_t *>(elementAddress) - base) / E);
  }
  /// `count` read without the lock, as the budget and the totals read it; a few elements old at worst.
  uint32_t countRelaxed() const { return count.load(std::memory_order_relaxed); }
};

} // namespace tolvan
