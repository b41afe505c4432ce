//===- store/spin_lock.h - One-byte spin lock -----------------------------------------------===//
#pragma once

#include "cpu_pause.h"

#include <atomic>
#include <cstdint>
#include <sched.h>

namespace tolvan {

/// A one-byte lock, 0 free and 1 held, driven by atomic instructions alone so that it excludes the
/// threads of both processes when it lies in shared memory. No owner, not re-entrant, no timeout.
///
/// A waiter tries the exchange only when a plain read finds the byte free, so waiters share the
/// line instead of taking it from each other (and from the holder) on every try, and it pauses
/// between tries, twice as long each time up to a bound. When many tries at that bound have
/// failed, the holder is most likely descheduled, so the waiter gives its core away instead of
/// burning it.
struct SpinLock {
  std::atomic<uint8_t> held;

  /// Pauses of the longest wait between two tries; waits double up to it.
  static constexpr uint32_t kMaxPauses = 16;
  /// Tries at the longest wait before each further try also yields the core.
  static constexpr uint32_t kTriesBeforeYield = 64;

  bool tryAcquire() {
    uint8_t expected = 0;
    return held.load(std::memory_order_relaxed) == 0 &&
           held.compare_exchange_strong(expected, 1, std::memory_order_seq_cst,
                                        std::memory_order_relaxed);
  }
  void acquire() {
    if (__builtin_expect(!tryAcquire(), 0))
      acquireContended();
  }
  void release() { held.store(0, std::memory_order_release); }

private:
  __attribute__((noinline)) void acquireContended() {
    for (uint32_t pauses = 1, longTries = 0;;) {
      for (uint32_t i = 0; i < pauses; ++i)
        cpuPause();
      if (pauses < kMaxPauses)
        pauses *= 2;
      else if (++longTries > kTriesBeforeYield)
        sched_yield(); // the holder is most likely off its core
      if (tryAcquire())
        return;
    }
  }
};
static_assert(sizeof(SpinLock) == 1 && std::atomic<uint8_t>::is_always_lock_free);

/// Holds a SpinLock for the guard's scope.
class SpinLockGuard {
public:
  explicit SpinLockGuard(SpinLock &lock) : lock_(lock) { lock_.acquire(); }
  ~SpinLockGuard() { lock_.release(); }
  SpinLockGuard(const SpinLockGuard &) = delete;
  SpinLockGuard &operator=(const SpinLockGuard &) = delete;

private:
  SpinLock &lock_;
};

} // namespace tolvan
