//===- tests/support/recording_record.h - A fresh shared record, recording -----------------===//
//
// Tests and benchmarks of the memory recorder each want a record of their own, set up as start-up
// sets it up for what they exercise: history entry 0 ("no entry") and the root frame's element
// taken, and the process recording. Records are never unmapped; untouched pages cost only
// address space.
//
//===----------------------------------------------------------------------------------------===//
#pragma once

#include "recorder/memory/write_history.h"
#include "recorder/runtime_state.h"
#include "store/shared_record.h"

namespace tolvan::test {

/// A new record, made the process's current one, and a new runtime state in Recording, so that
/// nothing of an earlier one (a memory switch-off, say) carries over.
inline SharedRecord *newRecordingRecord() {
  SharedRecord *record = createSharedRecord();
  record->history.allocate(1);
  record->frames.allocate(1);
  createRuntimeState();
  runtimeState->setState(Recording);
  return record;
}

/// History entries recorded so far: the pool's count less the entries that the calling thread has
/// reserved and not used yet.
inline uint32_t historyEntriesUsed() {
  return sharedRecord->history.count - reservedHistoryEntries();
}

} // namespace tolvan::test
