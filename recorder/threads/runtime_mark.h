//===- recorder/threads/runtime_mark.h - The thread's "inside the run-time" mark --------------------===//
//
// A signal handler of the program is instrumented like any function, so it reaches the gate and
// the hooks while its thread may be inside the run-time: holding a lock of the record, half-way
// through a batch of a per-thread pool, or running the call handler on the thread's runtime
// stack. Waiting there for its own thread would never end, and a second handler run would reuse
// the runtime stack and the context that the interrupted one is using. So each thread marks the
// time it spends inside the run-time, and whatever arrives while the mark is set is taken without
// touching the record: the gate runs the callee directly, the hooks and wrappers record nothing.
//
// The mark is the context's runtimeSp word holding kInsideRuntime. The gate claims the runtime
// stack by loading runtimeSp and storing the mark before it writes anything into the context or
// the runtime stack, callOnProgramStack gives the stack back while program code runs and claims
// it again when that returns, and the gate's leave gives it back last, once on the program's
// stack. A handler interrupts its thread between two instructions and returns only when it is
// done, leaving the word as it found it; so a plain load and store are enough, and a handler that
// arrives between them finds the runtime stack and the context untouched.
//
// Code on the program's stack (the hooks, the wrappers' recording, thread start) takes the same
// mark with RuntimeMark. It is never held across a call into program code.
//
//===----------------------------------------------------------------------------------------===//
#pragma once

#include "recorder/calls/gate_offsets.h"
#include "recorder/threads/thread_state.h"

#include <atomic>
#include <cstdint>

namespace tolvan {

inline constexpr uint64_t kInsideRuntime = TOLVAN_INSIDE_RUNTIME;

/// Sets the calling thread's mark for the guard's life, unless it was set already: then taken()
/// is false and the caller must leave the record alone. A thread without a runtime stack (0 in
/// runtimeSp) takes it too, and has the 0 back afterwards.
class RuntimeMark {
public:
  RuntimeMark() : kept_(__atomic_load_n(&word(), __ATOMIC_RELAXED)) {
    if (taken()) {
      __atomic_store_n(&word(), kInsideRuntime, __ATOMIC_RELAXED);
      std::atomic_signal_fence(std::memory_order_seq_cst);
    }
  }
  ~RuntimeMark() {
    if (taken()) {
      std::atomic_signal_fence(std::memory_order_seq_cst);
      __atomic_store_n(&word(), kept_, __ATOMIC_RELAXED);
    }
  }
  RuntimeMark(const RuntimeMark &) = delete;
  RuntimeMark &operator=(const RuntimeMark &) = delete;

  /// Whether this guard set the mark, so that its holder may touch the record.
  bool taken() const { return kept_ != kInsideRuntime; }

private:
  static uint64_t &word() { return runtimeThreadState.context.runtimeSp; }
  uint64_t kept_;
};

/// Sets the calling thread's mark with no guard to take it back: until setUpRecordingThread gives
/// the thread its runtime stack, or for good once the thread has given its stacks back.
inline void markInside() {
  __atomic_store_n(&runtimeThreadState.context.runtimeSp, kInsideRuntime, __ATOMIC_RELAXED);
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

} // namespace tolvan
