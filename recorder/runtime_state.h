//===- recorder/runtime_state.h - Process-wide recording state ------------------------------===//
#pragma once

#include "store/shared_record.h"
#include "store/spin_lock.h"
#include "tolvan/link_module.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace tolvan {

enum RecordingState : int32_t {
  Idle = 0,       ///< nothing is recorded; calls through the gate run with Ignoring
  Recording = 1,  ///< frames and memory are recorded
  Ignoring = 2,   ///< no frames; rewrites inside the unrecorded call overwrite in place
  Collapsing = 3, ///< inside a Collapses box: such boxes get no frame
  MemoryOff = 4,  ///< no memory is recorded; never left
  Detached = 5,   ///< a process forked from the recorded one: nothing is recorded; never left
};

/// Whether the hooks leave the record alone: nothing is recorded yet (Idle), or this process is
/// not the recorded one (Detached). The two bound the recording states, so one unsigned compare
/// (one branch on the hooks' path) tells them.
inline bool recordsNothing(RecordingState state) {
  static_assert(Idle == 0 && Recording == 1 && MemoryOff == 4 && Detached == 5);
  return static_cast<uint32_t>(state) - 1u >= uint32_t{MemoryOff};
}

/// One per process, on the heap, published through the exported `tolvan.runtimeState`; the
/// instrumented program reads it by this layout. After the fork each process has its own copy;
/// the ignored-name set's nodes are shared but written only before the fork.
///
///   +0  slotLock          kept for the layout; frames link into their slots by atomic steps
///   +4  state             RecordingState
///   +8  memoryOverMoment  moment the budget switched memory recording off; all ones until then
///   +16 ignoredNames      SHA-256 name hashes of "ignore-functions"
struct RuntimeState {
  SpinLock slotLock;
  uint8_t padding[3];
  std::atomic<int32_t> state;
  std::atomic<uint64_t> memoryOverMoment;
  NameHashSet ignoredNames;
  uint8_t reserved[56 - sizeof(NameHashSet)];

  RecordingState currentState() const {
    return static_cast<RecordingState>(state.load(std::memory_order_relaxed));
  }
  void setState(RecordingState s) { state.store(s, std::memory_order_relaxed); }
};
static_assert(sizeof(RuntimeState) == 72 && offsetof(RuntimeState, state) == 4 &&
              offsetof(RuntimeState, memoryOverMoment) == 8 &&
              offsetof(RuntimeState, ignoredNames) == 16);

/// The exported `tolvan.runtimeState`: the address of this process's RuntimeState.
extern "C" RuntimeState *runtimeState TOLVAN_EXTERNAL("tolvan.runtimeState");

/// The address of `tolvan_dump`, whose calls the handler records in every state. The dump hook
/// lies above the recorder (display/dump_hook.h), so start-up sets this before the first call.
extern CodePointer dumpHookFunction;

/// Builds the process's RuntimeState (Idle, no budget moment, an empty name set) and publishes it.
RuntimeState *createRuntimeState();

/// Stops memory recording for good, as when the memory budget is spent: prints "memory over,
/// ignore after", sets MemoryOff and notes the moment. Also the answer to a full pool, so that no
/// pool is ever written past. Does nothing when memory recording is already off.
void switchMemoryOff();

/// The first 8 bytes of the SHA-256 digest of `name`, little-endian: the key of ignored names.
uint64_t nameHash(const char *name, size_t length);

} // namespace tolvan
