#include "recorder/call_frames.h"

#include "recorder/block_checksums.h"
#include "recorder/builtin_functions.h"
#include "recorder/call_gate.h"
#include "recorder/memory_blocks.h"
#include "recorder/module_linking.h"
#include "recorder/runtime_log.h"
#include "recorder/runtime_state.h"
#include "recorder/thread_state.h"
#include "recorder/write_history.h"
#include "store/shared_record.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <optional>

namespace tolvan {

namespace {

const char *calleeName(const FuncBox *box) {
  return box->decl && box->decl->mangleName ? box->decl->mangleName : "unknown";
}

// The call's record: the compiler's own when it names its callee, otherwise an interned copy
// completed from the box in CurFuncBox. `box` is the callee either way; the record is null only
// when the call-site tree is full.
const CallExpr *callExpressionOfCall(const FuncBox *&box) {
  const CallExpr *given = CurCallExpr;
  CurCallExpr = nullptr;
  if (given && given->callee) {
    box = given->callee;
    return given;
  }
  CallExpr call{};
  if (given)
    std::memcpy(&call, given, offsetof(CallExpr, stackArgBytes));
  box = CurFuncBox;
  CurFuncBox = nullptr;
  call.callee = box;
  call.stackArgBytes = box->stackArgBytes;
  call.valueSize = box->valueSize;
  call.packArgs = box->packArgs;
  call.packResult = box->packResult;
  CallExprSet &set = sharedRecord->callExprSet;
  SpinLockGuard guard(set.lock);
  auto [node, inserted] = set.insert(call);
  return node ? &node->record : nullptr;
}

// Value packs are taken in runs of this many bytes.
constexpr uint32_t kValueBatch = 1024;
__attribute__((tls_model("initial-exec"))) thread_local PoolBatch valueBatch;

bool isDumpHook(const FuncBox *box) {
  return box->function == dumpHookFunction;
}

// A frame's lastChild is written by every thread that pushes a child under it; the exchange
// keeps concurrent pushes from losing a sibling.
uint32_t exchangeLastChild(TFrame &parent, uint32_t child) {
  auto *word = reinterpret_cast<uint32_t *>(reinterpret_cast<uint8_t *>(&parent) +
                                            offsetof(TFrame, lastChild));
  return __atomic_exchange_n(word, child, __ATOMIC_ACQ_REL);
}

void closeFrame(uint32_t index) { sharedRecord->frame(index).endMoment = nextMoment(); }

void runGuarded(RecordingState during, CodePointer function) {
  RuntimeState &rs = *runtimeState;
  RecordingState kept = rs.currentState();
  rs.setState(during);
  runtimeThreadState.unrecordedFrame = runtimeThreadState.currentFrame;
  callOnProgramStack(function);
  if (rs.currentState() != MemoryOff)
    rs.setState(kept);
}

void callWithoutFrame(const CallExpr *call) {
  const FuncBox *box = call->callee;
  FunctionSlot &slot = funcInfoToSlot(box);
  if (slot.callTarget) {
    callOnProgramStack(slot.callTarget);
    return;
  }
  // Uninstrumented code writes without the hooks: what it changed in registered memory is found
  // by the checksums and recorded at one moment after the call.
  if (!(box->flags & FuncBox::Instrumented)) {
    computeBlockChecksums();
    callOnProgramStack(box->function);
    repairChangedBlocks(nextMoment());
    return;
  }
  RecordingState state = runtimeState->currentState();
  if (state == Ignoring) {
    callOnProgramStack(box->function);
    return;
  }
  if (slot.flags & FunctionSlot::Ignored)
    runGuarded(Ignoring, box->function);
  else if (box->flags & FuncBox::Collapses)
    runGuarded(Collapsing, box->function);
  else
    callOnProgramStack(box->function);
}

void callWithFrame(const CallExpr *call) {
  SharedRecord &r = *sharedRecord;
  // The stack-passed arguments are recorded as written at the call; the program's stack pointer
  // is read before any nested gate entry moves it.
  uint32_t stackBytes = call->stackArgBytes;
  uint64_t psp = runtimeThreadState.context.programSp;
  if (stackBytes > 0 && runtimeState->currentState() == Recording && !r.config.disableMemory) {
    registerBlock(psp, psp + stackBytes, Heap);
    writeMemory(psp, stackBytes, nextMoment());
  }
  uint8_t *pack =
      static_cast<uint8_t *>(r.valueBytes.allocateBatched(valueBatch, call->valueSize, kValueBatch));
  uint32_t i = pack ? pushFrame(call) : kNoIndex;
  if (i == kNoIndex) {
    if (!pack)
      switchMemoryOff();
    callOnProgramStack(call->callee->function);
  } else {
    r.frame(i).valueOffset = r.valueBytes.indexOf(pack);
    PackAddress = pack;
    if (call->packArgs)
      callOnProgramStack(call->packArgs);
    callWithoutFrame(call);
    PackAddress = pack;
    if (call->packResult)
      callWithSavedResults(call->packResult);
    closeFramesUpTo(i);
  }
  if (stackBytes > 0)
    retireBlock(psp);
}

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

namespace {

// Every path of the handler; handleCallFrame takes the unrecorded states' common case itself.
__attribute__((noinline)) void handleCallFrameFully(const FuncBox *box, const CallExpr *call) {
  RuntimeState &rs = *runtimeState;
  if (rs.currentState() == Idle) {
    rs.setState(Ignoring);
    runtimeThreadState.unrecordedFrame = runtimeThreadState.currentFrame;
    callOnProgramStack(box->function);
    rs.setState(Idle);
    return;
  }
  writeRuntimeLog("callFrame %s start\n", calleeName(box));
  uint32_t shadowTop = runtimeThreadState.shadowStackTop;

  bool direct = rs.currentState() == MemoryOff;
  if (!direct && memoryBudgetReached()) {
    switchMemoryOff();
    direct = true;
  }
  if (direct) {
    if (call && isDumpHook(box))
      callWithFrame(call);
    else
      callOnProgramStack(box->function);
  } else {
    // Pending checksums mean this is a callback from uninstrumented code: its writes so far are
    // recorded before the call, and a new baseline is taken for the rest of it afterwards.
    bool pending = __atomic_load_n(&sharedRecord->checksumsTaken, __ATOMIC_RELAXED) != 0;
    if (pending)
      repairChangedBlocks(nextMoment());
    RecordingState state = rs.currentState();
    if (state == Ignoring || !(box->flags & FuncBox::Recorded) ||
        (state == Collapsing && (box->flags & FuncBox::Collapses)))
      callWithoutFrame(call);
    else
      callWithFrame(call);
    if (pending)
      computeBlockChecksums();
  }

  runtimeThreadState.shadowStackTop = shadowTop;
  writeRuntimeLog("callFrame %s end\n", calleeName(box));
}

} // namespace

void handleCallFrame() {
  const CallExpr *given = CurCallExpr;
  RecordingState state = runtimeState->currentState();
  // A direct call with the compiler's own record while nothing is recorded: the cheapest road,
  // kept apart so that it pays for none of the recording paths' registers.
  if (__builtin_expect(given != nullptr && given->callee != nullptr, 1) && state == Idle) {
    CurCallExpr = nullptr;
    runtimeState->setState(Ignoring);
    runtimeThreadState.unrecordedFrame = runtimeThreadState.currentFrame;
    callOnProgramStack(given->callee->function);
    runtimeState->setState(Idle);
    return;
  }
  if (__builtin_expect(given != nullptr && given->callee != nullptr, 1) && state == MemoryOff &&
      !sharedRecord->config.debugLog && !isDumpHook(given->callee)) {
    CurCallExpr = nullptr;
    uint32_t shadowTop = runtimeThreadState.shadowStackTop;
    callOnProgramStack(given->callee->function);
    runtimeThreadState.shadowStackTop = shadowTop;
    return;
  }
  const FuncBox *box = nullptr;
  const CallExpr *call = callExpressionOfCall(box);
  if (!call)
    switchMemoryOff();
  handleCallFrameFully(box, call);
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
  auto byPriority = [](const GlobalInitEntry &a, const GlobalInitEntry &b) {
    return a.priority < b.priority;
  };
  for (LinkModule *m = sharedRecord->modules; m; m = m->next) {
    std::stable_sort(m->globalDtors, m->globalDtorsEnd, byPriority);
    std::reverse(m->globalDtors, m->globalDtorsEnd);
    for (GlobalInitEntry *e = m->globalDtors; e != m->globalDtorsEnd; ++e)
      e->function();
  }
  SharedRecord &r = *sharedRecord;
  for (uint32_t j = runtimeThreadState.currentFrame; j != kNoIndex; j = runtimeThreadState.currentFrame) {
    runtimeThreadState.currentFrame = r.frame(j).parent;
    closeFrame(j);
  }
  r.cpuMillis = processCpuMillis() - r.cpuMillis;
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
  if (ctors != kNoIndex)
    closeFramesUpTo(ctors);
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
  sharedRecord->slot(BuiltinGlobalDtors) = FunctionSlot{nullptr, 0, 0, kNoIndex};
  return pushFrame(&builtinFunctions[BuiltinGlobalDtors].callExpr);
}

} // extern "C"
