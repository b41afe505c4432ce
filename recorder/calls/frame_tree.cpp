#include "recorder/calls/frame_tree.h"

#include "recorder/calls/builtin_functions.h"
#include "recorder/calls/module_linking.h"
#include "recorder/runtime_state.h"
#include "recorder/threads/thread_state.h"
#include "store/shared_record.h"

#include <algorithm>
#include <cstring>
#include <ctime>

namespace tolvan {

namespace {

// A frame's lastChild is written by every thread that pushes a child under it; the exchange
// keeps concurrent pushes from losing a sibling.
uint32_t exchangeLastChild(TFrame &parent, uint32_t child) {
  auto *word = reinterpret_cast<uint32_t *>(reinterpret_cast<uint8_t *>(&parent) +
                                            offsetof(TFrame, lastChild));
  return __atomic_exchange_n(word, child, __ATOMIC_ACQ_REL);
}

void closeFrame(uint32_t index) { sharedRecord->frame(index).endMoment = nextMoment(); }

} // namespace

uint32_t pushFrame(const CallExpr *callExpr) {
  SharedRecord &r = *sharedRecord;
  uint32_t i = r.frames.allocateFreshIndex(1); // frames are never released
  if (i == kNoIndex) {
    switchMemoryOff();
    return kNoIndex;
  }
  TFrame *frame = &r.frame(i);
  std::memset(static_cast<void *>(frame), 0, sizeof(TFrame));
  frame->callExpr = callExpr;
  uint32_t parent = runtimeThreadState.currentFrame;
  frame->parent = parent;
  runtimeThreadState.currentFrame = i;
  frame->lastChild = kNoIndex;
  frame->prevSibling = parent == kNoIndex ? kNoIndex : exchangeLastChild(r.frame(parent), i);
  frame->startMoment = nextMoment();
  frame->endMoment = kNoMoment;
  // The slot's list of frames is linked by one exchange, so threads calling one function meet
  // only on its slot's line and never wait for each other. Last, so that the line is still here
  // when the call reads the slot's target.
  FunctionSlot &slot = funcInfoToSlot(callExpr->callee);
  frame->prevSameFunction =
      static_cast<uint32_t>(__atomic_exchange_n(&slot.lastFrame, uint64_t{i}, __ATOMIC_ACQ_REL));
  __atomic_fetch_add(&slot.callCount, 1, __ATOMIC_RELAXED);
  return i;
}

void closeFramesUpTo(uint32_t frame) {
  SharedRecord &r = *sharedRecord;
  uint32_t j = runtimeThreadState.currentFrame;
  // After an unwind to a frame that does not lie below `frame`, the walk would pass the root: it
  // stops there, leaving the root open, and closes `frame` itself.
  while (j != frame && j != 0 && j != kNoIndex) {
    runtimeThreadState.currentFrame = r.frame(j).parent;
    closeFrame(j);
    j = runtimeThreadState.currentFrame;
  }
  runtimeThreadState.currentFrame = r.frame(frame).parent;
  if (r.frame(frame).endMoment == kNoMoment)
    closeFrame(frame);
}

void runGlobalCtors(LinkModule *module) {
  if (!module)
    return;
  runGlobalCtors(module->next);
  auto byPriority = [](const GlobalInitEntry &a, const GlobalInitEntry &b) {
    return a.priority < b.priority;
  };
  std::stable_sort(module->globalCtors, module->globalCtorsEnd, byPriority);
  for (GlobalInitEntry *e = module->globalCtors; e != module->globalCtorsEnd; ++e)
    e->function();
}

uint64_t processCpuMillis() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

void finishRecording() {
  if (!runtimeState || runtimeState->currentState() == Idle)
    return;
  // A forked process runs the program's destructors as it would without the library; its calls
  // run directly, and nothing of the record is closed.
  bool detached = runtimeState->currentState() == Detached;
  auto byPriority = [](const GlobalInitEntry &a, const GlobalInitEntry &b) {
    return a.priority < b.priority;
  };
  for (LinkModule *m = sharedRecord->modules; m; m = m->next) {
    std::stable_sort(m->globalDtors, m->globalDtorsEnd, byPriority);
    std::reverse(m->globalDtors, m->globalDtorsEnd);
    for (GlobalInitEntry *e = m->globalDtors; e != m->globalDtorsEnd; ++e)
      e->function();
  }
  if (detached)
    return;
  SharedRecord &r = *sharedRecord;
  for (uint32_t j = runtimeThreadState.currentFrame; j != kNoIndex; j = runtimeThreadState.currentFrame) {
    runtimeThreadState.currentFrame = r.frame(j).parent;
    closeFrame(j);
  }
  r.cpuMillis = processCpuMillis() - r.cpuMillis;
}

} // namespace tolvan

extern "C" {

void tolvanFrameUnwind(uint32_t id) TOLVAN_EXPORT("tolvan.frameUnwind");
void tolvanFrameUnwind(uint32_t id) { tolvan::runtimeThreadState.currentFrame = id; }

uint32_t tolvanGetCurrentFrameId() TOLVAN_EXPORT("tolvan.getCurrentFrameId");
uint32_t tolvanGetCurrentFrameId() { return tolvan::runtimeThreadState.currentFrame; }

uint32_t tolvanPushGlobalDtorFrame() TOLVAN_EXPORT("tolvan.pushGlobalDtorFrame");
uint32_t tolvanPushGlobalDtorFrame() {
  using namespace tolvan;
  if (runtimeState->currentState() == Detached)
    return kNoIndex;
  sharedRecord->slot(BuiltinGlobalDtors) = FunctionSlot{nullptr, 0, 0, kNoIndex};
  return pushFrame(&builtinFunctions[BuiltinGlobalDtors].callExpr);
}

} // extern "C"
