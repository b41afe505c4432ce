#include "recorder/threads/thread_start.h"

#include "recorder/calls/builtin_functions.h"
#include "recorder/calls/call_gate.h"
#include "recorder/calls/call_handler.h"
#include "recorder/calls/frame_tree.h"
#include "recorder/memory/memory_blocks.h"
#include "recorder/memory/write_history.h"
#include "recorder/runtime_log.h"
#include "recorder/runtime_state.h"
#include "recorder/threads/runtime_mark.h"
#include "recorder/threads/thread_state.h"
#include "store/shared_record.h"
#include "tolvan/interface.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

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
  // A process forked on this thread has the slots as copies of its own; the pools are its
  // parent's.
  if (runtimeState->currentState() == Detached)
    return result;

  // Only a return gets here: a thread that ends by pthread_exit or cancellation keeps its block
  // alive and its slots taken. Once the slots are back, another thread may have the runtime
  // stack, so the mark stays for the rest of this one: nothing it still runs is recorded.
  markInside();
  retireBlock(reinterpret_cast<uint64_t>(stacks.shadowStack));
  giveBackStacks(stacks);
  return result;
}

void startRecordingThread(char **argv, char **envp) {
  // The argument and environment block runs from the argv array to the end of the last
  // environment string; with no environment it ends with the last argument string instead, and
  // with neither it is empty. Nothing before envp is read.
  if (argv) {
    const char *last = nullptr;
    for (char **e = envp; e && *e; ++e)
      last = *e;
    if (!last)
      for (char **a = argv; *a; ++a)
        last = *a;
    uint64_t start = reinterpret_cast<uint64_t>(argv);
    uint64_t end = last ? reinterpret_cast<uint64_t>(last) + std::strlen(last) + 1 : start;
    if (end > start && static_cast<uint32_t>(end - start) != 0)
      registerStaticBlock(start, end);
  }
  std::optional<ThreadStacks> stacks = takeThreadStacks();
  TOLVAN_CHECK(stacks.has_value()); // the first thread always finds slots
  setUpRecordingThread(*stacks);
}

std::optional<ThreadStacks> takeThreadStacks() {
  SharedRecord &r = *sharedRecord;
  auto *shadow = static_cast<uint8_t *>(r.shadowStacks.allocate(1));
  if (!shadow)
    return std::nullopt;
  auto *runtime = static_cast<uint8_t *>(r.runtimeStacks.allocate(1));
  if (!runtime) {
    r.shadowStacks.recycle(shadow);
    return std::nullopt;
  }
  return ThreadStacks{shadow, runtime};
}

void setUpRecordingThread(const ThreadStacks &stacks) {
  RuntimeThreadState &ts = runtimeThreadState;
  ts.shadowStackBase = stacks.shadowStack;
  ts.runtimeStackBase = stacks.runtimeStack;
  uint64_t shadowBase = reinterpret_cast<uint64_t>(ts.shadowStackBase);
  registerBlock(shadowBase, shadowBase + kStackBytes, ShadowStack);
  ts.context.runtimeSp = reinterpret_cast<uint64_t>(ts.runtimeStackBase + kStackBytes);
  ts.context.handler = &handleCallFrame;
  setCallContext(&ts.context);
}

void startMainThread(char **argv, char **envp) {
  startRecordingThread(argv, envp);
  sharedRecord->slot(BuiltinGlobalCtors) = FunctionSlot{nullptr, 0, 0, kNoIndex};
  uint32_t ctors = pushFrame(&builtinFunctions[BuiltinGlobalCtors].callExpr);
  runGlobalCtors(sharedRecord->modules);
  if (ctors != kNoIndex && runtimeState->currentState() != Detached)
    closeFramesUpTo(ctors);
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
  RecordingState state = runtimeState->currentState();
  // In a process forked from the recorded one the new thread takes nothing of the record: it has
  // no call context, so its calls through the gate run directly.
  if (recordsNothing(state) || !mark.taken())
    return create(thread, attr, startRoutine, startArg);
  int result = createRecordedThread(create, thread, attr, startRoutine, startArg);
  // The identifier is recorded as written even when no thread started: the program's variable is
  // recorded as it is either way.
  writeRuntimeLog("logWrite %p %lu\n", static_cast<void *>(thread), 8UL);
  if (!recordsNothing(runtimeState->currentState())) {
    writeMemory(reinterpret_cast<uint64_t>(thread), 8, nextMoment());
    writeRuntimeLog("logWrite %p %lu end\n", static_cast<void *>(thread), 8UL);
  }
  return result;
}

} // extern "C"
