//===- store/spin_lock.h - One-byte spin lock -----------------------------------------------===//
#pragma once

#include <atomic>
#include <cstdint>

namespace tolvan {

/// A one-byte lock, 0 free and 1 held, driven by atomic instructions alone so that it excludes the
/// threads of both processes when it lies in shared memory. No owner, not re-entrant, no timeout,
/// and no back-off: every critical section it guards is a handful of stores.
struct SpinLock {
  std::atomic<uint8_t> held;

  void acquire() {
    uint8_t expected = 0;
    while (!held.compare_exchange_weak(expected, 1, std::memory_order_seq_cst,
                                       std::memory_order_relaxed))
      expected = 0;
  }
  void release() { held.store(0, std::memory_order_release); }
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
