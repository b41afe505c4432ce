// The four hooks through which instrumented code reports its own memory events. They are plain
// functions called on the program's stack on any thread, not through the call gate. Each logs an
// entry line and, once it has finished, an end line; in Idle only the entry line.
//
// tnAlloca hands out space only from the calling thread's shadow stack. A request that does not
// fit below the current top (or a thread without a shadow stack) gets null, leaving the top as it
// was, taking no moment and recording nothing: the program meets a null pointer where a native
// program would have overflowed its stack, and memory recording stays exact for everything else.
//
// Each hook holds the thread's inside mark (recorder/threads/runtime_mark.h) while it works. A hook
// reached while the mark is set, from a signal handler that interrupted the run-time on this
// thread, returns at once: no log line, nothing recorded, and tnAlloca gives null as in Idle.

#include "recorder/memory/memory_blocks.h"
#include "recorder/memory/write_history.h"
#include "recorder/memory/write_lookup.h"
#include "recorder/runtime_log.h"
#include "recorder/runtime_state.h"
#include "recorder/threads/runtime_mark.h"
#include "recorder/threads/thread_state.h"
#include "store/base.h"
#include "store/shared_record.h"
#include "tolvan/interface.h"

#include <cstdint>

using namespace tolvan;

namespace {

// Idle, or a process forked from the recorded one.
bool idle() { return recordsNothing(runtimeState->currentState()); }

} // namespace

extern "C" {

void tolvan_logWrite(void *address, uint64_t length) TOLVAN_EXPORT("tolvan.logWrite");
void tolvan_logWrite(void *address, uint64_t length) {
  RuntimeMark mark;
  if (!mark.taken())
    return;
  writeRuntimeLog("logWrite %p %lu\n", address, length);
  if (idle())
    return;
  anticipateLookup(sharedRecord->liveBlocks, reinterpret_cast<uint64_t>(address));
  // Taken in MemoryOff and with "disable-memory" as well: every reported write is an event.
  uint64_t moment = nextMoment();
  writeMemory(reinterpret_cast<uint64_t>(address), length, moment);
  writeRuntimeLog("logWrite %p %lu end\n", address, length);
}

void *tolvan_tnAlloca(uint64_t size, uint32_t alignment) TOLVAN_EXPORT("tolvan.tnAlloca");
void *tolvan_tnAlloca(uint64_t size, uint32_t alignment) {
  RuntimeMark mark;
  if (!mark.taken())
    return nullptr;
  writeRuntimeLog("tnAlloca %lu\n", size);
  if (idle())
    return nullptr;
  RuntimeThreadState &thread = runtimeThreadState;
  void *result = nullptr;
  if (thread.shadowStackBase && size <= thread.shadowStackTop) {
    // The frame handler restores the top after the call, which frees the storage.
    uint32_t top = (thread.shadowStackTop - static_cast<uint32_t>(size)) & ~(alignment - 1);
    thread.shadowStackTop = top;
    result = thread.shadowStackBase + top;
    uint64_t moment = nextMoment();
    // The area's present contents start its history in the thread's ShadowStack block.
    writeMemory(reinterpret_cast<uint64_t>(result), size, moment);
  }
  writeRuntimeLog("tnAlloca %p %lu end\n", result, size);
  return result;
}

void tolvan_logNew(void *address, uint64_t length) TOLVAN_EXPORT("tolvan.logNew");
void tolvan_logNew(void *address, uint64_t length) {
  RuntimeMark mark;
  if (!mark.taken())
    return;
  writeRuntimeLog("logNew %p %lu\n", address, length);
  if (idle())
    return;
  if (runtimeState->currentState() == Recording && !sharedRecord->config.disableMemory) {
    uint64_t start = reinterpret_cast<uint64_t>(address);
    registerBlock(start, start + length, Heap);
    uint64_t moment = nextMoment();
    writeMemory(start, length, moment);
  }
  writeRuntimeLog("logNew %p %lu end\n", address, length);
}

void tolvan_logDelete(void *address) TOLVAN_EXPORT("tolvan.logDelete");
void tolvan_logDelete(void *address) {
  RuntimeMark mark;
  if (!mark.taken())
    return;
  writeRuntimeLog("logDelete %p\n", address);
  if (idle())
    return;
  // In MemoryOff too: the block must not stay alive over memory that is given back.
  if (!sharedRecord->config.disableMemory)
    retireBlock(reinterpret_cast<uint64_t>(address));
  writeRuntimeLog("logDelete %p end\n", address);
}

} // extern "C"
