#include "recorder/wrappers/wrapper_shapes.h"

#include "recorder/memory/memory_blocks.h"
#include "recorder/memory/write_history.h"
#include "recorder/runtime_log.h"
#include "recorder/runtime_state.h"
#include "recorder/threads/runtime_mark.h"
#include "recorder/threads/thread_state.h"
#include "store/shared_record.h"

#include <atomic>
#include <sched.h>

namespace tolvan {

namespace {

// Resize windows open in this process, and those of them that the calling thread opened. Each
// process has its own: the windows are about its own allocator.
std::atomic<uint32_t> resizesInFlight{0};
__thread uint32_t resizesOfThisThread TOLVAN_INITIAL_EXEC = 0;

uint64_t addressOf(const void *pointer) { return reinterpret_cast<uint64_t>(pointer); }

} // namespace

// Each step holds the thread's inside mark while it touches the record; the wrapped call itself,
// which may run program code (qsort's comparator, pthread_once's routine), comes before it.
void recordFilled(const void *start, uint64_t length) {
  RuntimeMark mark;
  if (!mark.taken())
    return;
  writeRuntimeLog("logWrite %p %lu\n", start, length);
  if (recordsNothing(runtimeState->currentState()))
    return;
  writeMemory(addressOf(start), length, nextMoment());
  writeRuntimeLog("logWrite %p %lu end\n", start, length);
}

void recordAllocation(uint64_t result, uint64_t size) {
  RuntimeMark mark;
  if (!mark.taken())
    return;
  if (!result || runtimeState->currentState() != Recording || sharedRecord->config.disableMemory)
    return;
  waitForOtherResizes();
  registerBlock(result, result + size, Heap);
  writeMemory(result, size, nextMoment());
}

void recordRelease(uint64_t address) {
  RuntimeMark mark;
  if (mark.taken())
    retireBlock(address);
}

ResizeWindow::ResizeWindow() {
  ++resizesOfThisThread;
  // Sequentially consistent, and before the call: a thread whose allocator returns the old
  // address learnt of its release from this call, so it also sees the window open.
  resizesInFlight.fetch_add(1, std::memory_order_seq_cst);
}

void ResizeWindow::close() {
  if (!open_)
    return;
  open_ = false;
  resizesInFlight.fetch_sub(1, std::memory_order_seq_cst);
  --resizesOfThisThread;
}

void waitForOtherResizes() {
  // The own count leads the shared one on opening and trails it on closing, so a signal handler
  // that interrupts either step is never left waiting for its own thread.
  while (resizesInFlight.load(std::memory_order_seq_cst) > resizesOfThisThread)
    sched_yield(); // a resize may copy a large block; let its thread run
}

} // namespace tolvan
