#include "recorder/thread_start.h"

#include "recorder/memory_blocks.h"
#include "recorder/runtime_log.h"
#include "recorder/runtime_mark.h"
#include "recorder/runtime_state.h"
#include "recorder/thread_state.h"
#include "recorder/write_history.h"
#include "store/shared_record.h"
#include "tolvan/interface.h"

#include <cerrno>
#include <cstdlib>

namespace tolvan {

namespace {

void giveBackStacks(const ThreadStacks &stacks) {
  SharedRecord &r = *sharedRecord;
  r.shadowStacks.recycle(stacks.shadowStack);
  r.runtimeStacks.recycle(stacks.runtimeStack);
}

// Starts the thread through `create` with threadEntry, or gives the reason it was not started.
// Where no thread starts, neither the record nor the slots outlive the call; otherwise both
// belong to the new thread.
int createRecordedThread(PthreadCreateFn create, unsigned long *thread,
                         const pthread_attr_t *attr, void *(*startRoutine)(void *),
                         void *startArg) {
  std::optional<ThreadStacks> stacks = takeThreadStacks();
  if (!stacks)
    return EAGAIN;
  auto *record = static_cast<ThreadStartRecord *>(std::malloc(sizeof(ThreadStartRecord)));
  if (!record) {
    giveBackStacks(*stacks);
    return EAGAIN;
  }
  *record = ThreadStartRecord{startRoutine, startArg, runtimeThreadState.currentFrame, *stacks};
  int result = create(thread, attr, &threadEntry, record);
  if (result != 0) {
    // No thread will read the record: it and the slots go back at once.
    std::free(record);
    giveBackStacks(*stacks);
  }
  return result;
}

} // namespace

void *threadEntry(void *recordAddress) {
  auto *record = static_cast<ThreadStartRecord *>(recordAddress);
  void *(*startRoutine)(void *) = record->startRoutine;
  void *startArg = record->startArg;
  ThreadStacks stacks = record->stacks;
  runtimeThreadState.currentFrame = record->creatorFrame;
  std::free(record);

  // A signal handler that runs while the thread is being set up finds the mark, which giving
  // the thread its runtime stack takes back.
  markInside();
  setUpRecordingThread(stacks);
  void *result = startRoutine(startArg);

  // Only a return gets here: a thread that ends by pthread_exit or cancellation keeps its block
  // alive and its slots taken. Once the slots are back, another thread may have the runtime
  // stack, so the mark stays for the rest of this one: nothing it still runs is recorded.
  markInside();
  retireBlock(reinterpret_cast<uint64_t>(stacks.shadowStack));
  giveBackStacks(stacks);
  return result;
}

} // namespace tolvan

extern "C" {

int32_t tolvan_pthread_create(tolvan::PthreadCreateFn create, unsigned long *thread,
                              const union pthread_attr_t *attr, void *(*startRoutine)(void *),
                              void *startArg) TOLVAN_EXPORT("tolvan.pthread_create");
int32_t tolvan_pthread_create(tolvan::PthreadCreateFn create, unsigned long *thread,
                              const union pthread_attr_t *attr, void *(*startRoutine)(void *),
                              void *startArg) {
  using namespace tolvan;
  // The mark is held across the creation, which runs no program code on this thread; a call
  // from a signal handler that interrupted the run-time starts its thread unrecorded.
  RuntimeMark mark;
  if (runtimeState->currentState() == Idle || !mark.taken())
    return create(thread, attr, startRoutine, startArg);
  int result = createRecordedThread(create, thread, attr, startRoutine, startArg);
  // The identifier is recorded as written even when no thread started: the program's variable is
  // recorded as it is either way.
  writeRuntimeLog("logWrite %p %lu\n", static_cast<void *>(thread), 8UL);
  if (runtimeState->currentState() != Idle) {
    writeMemory(reinterpret_cast<uint64_t>(thread), 8, nextMoment());
    writeRuntimeLog("logWrite %p %lu end\n", static_cast<void *>(thread), 8UL);
  }
  return result;
}

} // extern "C"
