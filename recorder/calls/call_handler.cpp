#include "recorder/calls/call_handler.h"

#include "recorder/calls/builtin_functions.h"
#include "recorder/calls/call_gate.h"
#include "recorder/calls/frame_tree.h"
#include "recorder/calls/gate_offsets.h"
#include "recorder/calls/module_linking.h"
#include "recorder/memory/block_checksums.h"
#include "recorder/memory/memory_blocks.h"
#include "recorder/memory/write_history.h"
#include "recorder/runtime_log.h"
#include "recorder/runtime_state.h"
#include "recorder/threads/thread_state.h"
#include "store/shared_record.h"

#include <algorithm>
#include <csignal>
#include <cstring>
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

//===-- Runs that a non-local exit abandoned ---------------------------------------------===//
// A longjmp (or a siglongjmp out of a signal handler) over calls through the gate leaves their
// handler runs waiting for ever in callOnProgramStack: their frames stay current, their runtime
// stack stays taken, and what they would put back (the state, the checksum bracket, the shadow
// stack's top) stays as they left it. Each run on the recording road keeps what it began with in
// the thread's table below. A call whose program stack pointer lies above that of the innermost
// run kept (one compare) shows that the program has left that run's callee: the runs so left are
// ended as a thrown exception's unwind leaves frames, open for good (Aborted), and the next frame
// is a sibling of the jump target's frames. A run whose callee returns while runs above it in the
// table are still there does the same for them.

// What a run on the recording road began with.
struct OpenRun {
  uint64_t programSp;  ///< the program's stack pointer at the run's gate entry
  uint64_t gateFrame;  ///< the entry's frame, which stays on the runtime stack until the run ends
  uint32_t frameBefore;
  uint32_t shadowTop;
  RecordingState stateBefore;
  bool checksumsBefore;
  bool stackArgs; ///< its call's stack-passed arguments may be registered as a block at programSp
};

// Runs nested deeper than this on one thread are counted, not kept: a non-local exit that lands
// above the deepest run kept is seen in full, and one between two runs deeper than it is seen
// only when the deepest kept run's callee returns.
constexpr uint32_t kKeptRuns = 256;

struct OpenRuns {
  uint32_t depth; ///< runs open on the thread, kept or not
  OpenRun runs[kKeptRuns];
};
TOLVAN_INITIAL_EXEC thread_local OpenRuns openRuns;
// The programSp of the innermost run kept, all ones while none is open.
TOLVAN_INITIAL_EXEC thread_local uint64_t innermostRunSp = ~uint64_t{0};

void setRunDepth(uint32_t depth) {
  openRuns.depth = depth;
  innermostRunSp =
      depth == 0 ? ~uint64_t{0} : openRuns.runs[std::min(depth, kKeptRuns) - 1].programSp;
}

// Where AddressSanitizer is loaded it keeps the marks that the scopes of functions that never
// returned left on the runtime stack; the stack of abandoned runs is cleared of them before it is
// used again. (Named apart: LLVM's headers make the sanitizer's own name a macro of nothing.)
extern "C" void unpoisonForAsan(void const volatile *address, size_t size)
    __asm__("__asan_unpoison_memory_region") __attribute__((weak));
void forgetAbandonedStack(uint64_t low, uint64_t high) {
  if (unpoisonForAsan && low != 0 && low < high)
    unpoisonForAsan(reinterpret_cast<const void *>(low), high - low);
}

// Puts back what the run at `place`, the outermost abandoned one, began with; its frames and
// those of the runs inside it stay open.
void endAbandonedRuns(uint32_t place) {
  // A process forked from the recorded one inherits the table but must leave the record, and its
  // own Detached state, as they are.
  if (runtimeState->currentState() == Detached) {
    setRunDepth(place);
    return;
  }
  for (uint32_t i = place, kept = std::min(openRuns.depth, kKeptRuns); i < kept; ++i)
    if (openRuns.runs[i].stackArgs)
      retireBlock(openRuns.runs[i].programSp);
  const OpenRun &run = openRuns.runs[place];
  runtimeThreadState.currentFrame = run.frameBefore;
  runtimeThreadState.shadowStackTop = run.shadowTop;
  RecordingState state = runtimeState->currentState();
  if (state != MemoryOff && state != run.stateBefore)
    runtimeState->setState(run.stateBefore);
  if (!run.checksumsBefore && __atomic_load_n(&sharedRecord->checksumsTaken, __ATOMIC_RELAXED))
    repairChangedBlocks(nextMoment());
  setRunDepth(place);
}

//===-- Unrecorded runs --------------------------------------------------------------------===//
// Calls from Idle and MemoryOff (the gate's fast road on x86_64, handleCallFrame's first cases,
// and their fallbacks) record no frame, but a jump out of their callee abandons their runtime
// stack and what they changed (Ignoring in place of Idle, the shadow stack's top) all the same.
// Each keeps a record on the runtime stack, linked to the next one out, and the context holds
// the innermost one's program stack pointer: one compare at each call shows that the program left
// it, as for the recording road's runs above.

struct UnrecordedRun {
  uint64_t programSp;
  const UnrecordedRun *outer;
  uint64_t level; ///< runtimeSp before the run, what its end gives back; see levelOf
  uint32_t shadowTop;
  uint32_t kind; ///< the state it began from (Idle, MemoryOff), TOLVAN_RUN_FAST on the fast road

  uint64_t levelOf() const {
    return kind & TOLVAN_RUN_FAST ? reinterpret_cast<uint64_t>(this) + TOLVAN_FAST_FRAME : level;
  }
};
static_assert(offsetof(UnrecordedRun, programSp) == TOLVAN_RUN_PROGRAM_SP &&
              offsetof(UnrecordedRun, outer) == TOLVAN_RUN_OUTER &&
              offsetof(UnrecordedRun, level) == TOLVAN_RUN_LEVEL &&
              offsetof(UnrecordedRun, shadowTop) == TOLVAN_RUN_SHADOW_TOP &&
              offsetof(UnrecordedRun, kind) == TOLVAN_RUN_KIND &&
              sizeof(UnrecordedRun) == TOLVAN_RUN_SIZE);

// The outermost record of every thread, above any stack pointer; the fast road reads the stack
// pointer of the next run out through its record without a test.
constexpr UnrecordedRun kNoUnrecordedRun{~uint64_t{0}, nullptr, 0, 0, 0};

// The record a context's word names; a context that has named none yet names the no-run record.
const UnrecordedRun *unrecordedRunOf(uint64_t word) {
  return word ? reinterpret_cast<const UnrecordedRun *>(word) : &kNoUnrecordedRun;
}

const UnrecordedRun *innermostUnrecordedRun(const CallContext &context) {
  return unrecordedRunOf(context.unrecordedRun);
}

void setInnermostUnrecordedRun(CallContext &context, const UnrecordedRun *run) {
  context.unrecordedRun = reinterpret_cast<uint64_t>(run);
  context.unrecordedSp = run->programSp;
}

// Records of runs nested inside runs whose runtime stack was given back below `level`: theirs is
// gone with it, and the runs that ended them put back what they changed.
void dropUnrecordedRunsBelow(uint64_t level) {
  CallContext &context = runtimeThreadState.context;
  const UnrecordedRun *run = innermostUnrecordedRun(context);
  while (run != &kNoUnrecordedRun && reinterpret_cast<uint64_t>(run) < level)
    run = run->outer;
  setInnermostUnrecordedRun(context, run);
}

// The stack that a call's program stack pointer lies on, as far as runs can be abandoned: the
// thread's alternate signal stack when the call comes from there, else every address. (The
// kernel's SS_ONSTACK cannot tell: it looks at the runtime stack, where the handler runs.)
struct ProgramStack {
  uint64_t low;
  uint64_t high;
  bool holds(uint64_t program) const { return program >= low && program < high; }
};
ProgramStack stackOfCall(uint64_t program) {
  stack_t ss{};
  if (sigaltstack(nullptr, &ss) == 0 && !(ss.ss_flags & SS_DISABLE)) {
    ProgramStack alt{reinterpret_cast<uint64_t>(ss.ss_sp),
                     reinterpret_cast<uint64_t>(ss.ss_sp) + ss.ss_size};
    if (alt.holds(program))
      return alt;
  }
  return {0, ~uint64_t{0}};
}

// A call with its program stack at or above the innermost kept run's. Stacks do not all grow
// from one place: a signal handler on an alternate stack may run above the frames it interrupted,
// and it abandons only runs of its own stack. Rare, so the check is made only here.
__attribute__((noinline, cold)) void endRunsLeftBy(CallContext &context) {
  uint64_t program = context.programSp;
  // The same stack pointer: a tail call made by the innermost run's callee, or a call made by
  // that callee's caller after a jump.
  bool tailCall =
      gateReturnAddress(context.gateFrame) == reinterpret_cast<uint64_t>(callOnProgramStackReturn);
  uint32_t kept = std::min(openRuns.depth, kKeptRuns);
  uint32_t place = kept;
  std::optional<ProgramStack> stack;
  while (place > 0) {
    const OpenRun &run = openRuns.runs[place - 1];
    if (program < run.programSp || (program == run.programSp && tailCall))
      break;
    if (!stack)
      stack = stackOfCall(program);
    if (!stack->holds(run.programSp))
      break;
    --place;
  }
  if (place == kept)
    return;
  // This run began where the abandoned runs' stack ended; its leave gives all of it back.
  // Their stack lies above this entry's frame, unless an unrecorded run's end that they were
  // inside gave it back already (a jump that landed in the fast road's callee).
  uint64_t outerFrame = openRuns.runs[place].gateFrame;
  if (outerFrame > context.gateFrame) {
    uint64_t &level = gateLeaveLevel(context.gateFrame);
    uint64_t outer = gateLeaveLevel(outerFrame);
    forgetAbandonedStack(level, outer);
    level = std::max(level, outer);
    dropUnrecordedRunsBelow(level);
  }
  endAbandonedRuns(place);
}

// A gate entry whose return address is where a run's callee returns to: a tail call made by it.
bool isTailCallOfRun(uint64_t returnAddress) {
  return returnAddress == reinterpret_cast<uint64_t>(callOnProgramStackReturn) ||
         returnAddress == reinterpret_cast<uint64_t>(fastRoadIdleReturn) ||
         returnAddress == reinterpret_cast<uint64_t>(fastRoadOffReturn);
}

// The recording road's runs whose gate frame lies below `level`: inside an unrecorded run that a
// jump abandoned.
void endRunsBelowLevel(uint64_t level) {
  uint32_t kept = std::min(openRuns.depth, kKeptRuns);
  uint32_t place = kept;
  while (place > 0 && openRuns.runs[place - 1].gateFrame < level)
    --place;
  if (place < kept)
    endAbandonedRuns(place);
}

// A call with its program stack at or above the innermost unrecorded run's, as endRunsLeftBy
// for the recording road's runs. A context still zero (0 for the innermost run's stack pointer)
// comes here once and is set right.
__attribute__((noinline, cold)) void endUnrecordedRunsLeftBy(CallContext &context) {
  uint64_t program = context.programSp;
  bool tailCall = isTailCallOfRun(gateReturnAddress(context.gateFrame));
  const UnrecordedRun *run = innermostUnrecordedRun(context);
  const UnrecordedRun *outermost = nullptr;
  std::optional<ProgramStack> stack;
  // The no-run record's stack pointer ends the walk.
  for (;; run = run->outer) {
    if (program < run->programSp || (program == run->programSp && tailCall))
      break;
    if (!stack)
      stack = stackOfCall(program);
    if (!stack->holds(run->programSp))
      break;
    outermost = run;
  }
  if (!outermost) {
    setInnermostUnrecordedRun(context, innermostUnrecordedRun(context));
    return;
  }
  setInnermostUnrecordedRun(context, outermost->outer);
  uint64_t &level = gateLeaveLevel(context.gateFrame);
  forgetAbandonedStack(level, outermost->levelOf());
  level = std::max(level, outermost->levelOf());
  endRunsBelowLevel(level);
  if ((outermost->kind & ~TOLVAN_RUN_FAST) == MemoryOff)
    runtimeThreadState.shadowStackTop = outermost->shadowTop;
  else if (runtimeState->currentState() == Ignoring)
    runtimeState->setState(Idle);
}

// Keeps `run`, begun from `state`, as the innermost unrecorded run while its callee runs.
void beginUnrecordedRun(UnrecordedRun &run, RecordingState state) {
  CallContext &context = runtimeThreadState.context;
  run = {context.programSp, innermostUnrecordedRun(context), gateLeaveLevel(context.gateFrame),
         runtimeThreadState.shadowStackTop, static_cast<uint32_t>(state)};
  setInnermostUnrecordedRun(context, &run);
}

__attribute__((noinline, cold)) void forgetRunsInside() {
  forgetAbandonedStack(reinterpret_cast<uint64_t>(runtimeThreadState.runtimeStackBase),
                       reinterpret_cast<uint64_t>(__builtin_frame_address(0)));
}

// The callee of `run` returned; runs still inside it were left by a jump that landed in it, and
// what they changed is put back by what `run` puts back.
void endUnrecordedRun(const UnrecordedRun &run) {
  CallContext &context = runtimeThreadState.context;
  if (__builtin_expect(innermostUnrecordedRun(context) != &run, 0))
    forgetRunsInside();
  setInnermostUnrecordedRun(context, run.outer);
}

// Ends what a non-local exit abandoned, then keeps the starting run's state; gives its place.
uint32_t beginRun() {
  CallContext &context = runtimeThreadState.context;
  if (__builtin_expect(context.programSp >= innermostRunSp, 0))
    endRunsLeftBy(context);
  uint32_t place = openRuns.depth;
  if (__builtin_expect(place < kKeptRuns, 1)) {
    openRuns.runs[place] = {context.programSp,
                            context.gateFrame,
                            runtimeThreadState.currentFrame,
                            runtimeThreadState.shadowStackTop,
                            runtimeState->currentState(),
                            __atomic_load_n(&sharedRecord->checksumsTaken, __ATOMIC_RELAXED) != 0,
                            false};
    innermostRunSp = context.programSp;
  }
  openRuns.depth = place + 1;
  return place;
}

// After the callee of the run at `place` returned, with runs still open inside it: a jump that
// landed in its callee abandoned them. `frame` is the frame that is to be current now.
__attribute__((noinline, cold)) void endRunsInsideSlowly(uint32_t place, uint32_t frame) {
  // Their stack lay below this run's callOnProgramStack, where this function runs now.
  forgetAbandonedStack(reinterpret_cast<uint64_t>(runtimeThreadState.runtimeStackBase),
                       reinterpret_cast<uint64_t>(__builtin_frame_address(0)));
  if (place + 1 < kKeptRuns) {
    endAbandonedRuns(place + 1);
    return;
  }
  // Not kept: only the frames can be put right, when `frame` lies above the current one.
  SharedRecord &r = *sharedRecord;
  for (uint32_t j = runtimeThreadState.currentFrame; j != kNoIndex; j = r.frame(j).parent)
    if (j == frame) {
      runtimeThreadState.currentFrame = frame;
      break;
    }
  setRunDepth(place + 1);
}

void endRunsInside(uint32_t place, uint32_t frame) {
  // With the depth at or below `place` this run was itself taken for abandoned, and what came
  // after it stands.
  if (__builtin_expect(openRuns.depth > place + 1, 0))
    endRunsInsideSlowly(place, frame);
}

// The run at `place` is over.
void endRun(uint32_t place) {
  if (__builtin_expect(openRuns.depth > place, 1))
    setRunDepth(place);
}

constexpr uint32_t kNoRun = kNoIndex;

// Runs `function` with the state `during` (Ignoring: no frames, rewrites overwrite in place;
// Collapsing: no frames for Collapses boxes), then puts the state back, unless the call switched
// memory off or forked: both outlast the call. From Idle the state always goes back to Idle,
// whatever the call did, since nothing is recorded there.
inline void runUnrecorded(RecordingState during, CodePointer function) {
  RuntimeState &rs = *runtimeState;
  RecordingState kept = rs.currentState();
  rs.setState(during);
  runtimeThreadState.unrecordedFrame = runtimeThreadState.currentFrame;
  callOnProgramStack(function);
  RecordingState after = rs.currentState();
  if (kept == Idle || (after != MemoryOff && after != Detached))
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
    // A process forked inside the call returns here too, and leaves the record alone.
    if (runtimeState->currentState() != Detached)
      repairChangedBlocks(nextMoment());
    return;
  }
  RecordingState state = runtimeState->currentState();
  if (state == Ignoring) {
    callOnProgramStack(box->function);
    return;
  }
  if (slot.flags & FunctionSlot::Ignored)
    runUnrecorded(Ignoring, box->function);
  else if (box->flags & FuncBox::Collapses)
    runUnrecorded(Collapsing, box->function);
  else
    callOnProgramStack(box->function);
}

void callWithFrame(const CallExpr *call, uint32_t run) {
  SharedRecord &r = *sharedRecord;
  // The stack-passed arguments are recorded as written at the call; the program's stack pointer
  // is read before any nested gate entry moves it.
  uint32_t stackBytes = call->stackArgBytes;
  uint64_t psp = runtimeThreadState.context.programSp;
  if (stackBytes > 0 && runtimeState->currentState() == Recording && !r.config.disableMemory) {
    registerBlock(psp, psp + stackBytes, Heap);
    writeMemory(psp, stackBytes, nextMoment());
    if (run < kKeptRuns)
      openRuns.runs[run].stackArgs = true;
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
      callPackRoutine(call->packArgs);
    callWithoutFrame(call);
    if (runtimeState->currentState() == Detached)
      return;
    if (run != kNoRun)
      endRunsInside(run, i);
    PackAddress = pack;
    if (call->packResult)
      callWithSavedResults(call->packResult);
    closeFramesUpTo(i);
  }
  if (stackBytes > 0)
    retireBlock(psp);
}

// Every path of the handler; handleCallFrame takes the unrecorded states' common case itself.
__attribute__((noinline)) void handleCallFrameFully(const FuncBox *box, const CallExpr *call) {
  RuntimeState &rs = *runtimeState;
  UnrecordedRun unrecorded;
  if (rs.currentState() == Idle) {
    beginUnrecordedRun(unrecorded, Idle);
    runUnrecorded(Ignoring, box->function);
    endUnrecordedRun(unrecorded);
    return;
  }
  writeRuntimeLog("callFrame %s start\n", calleeName(box));
  bool direct = rs.currentState() == MemoryOff;
  if (!direct && memoryBudgetReached()) {
    switchMemoryOff();
    direct = true;
  }
  uint32_t run = direct ? kNoRun : beginRun();
  // Unrecorded runs begun inside this run's callee (once memory was switched off) and left by a
  // jump that landed in it are forgotten when it returns: their records lay on the runtime stack
  // that this run gives back.
  uint64_t unrecordedBefore = runtimeThreadState.context.unrecordedRun;
  uint32_t shadowTop = runtimeThreadState.shadowStackTop;
  if (direct) {
    beginUnrecordedRun(unrecorded, MemoryOff);
    if (call && isDumpHook(box))
      callWithFrame(call, kNoRun);
    else
      callOnProgramStack(box->function);
    endUnrecordedRun(unrecorded);
  } else {
    // Pending checksums mean this is a callback from uninstrumented code: its writes so far are
    // recorded before the call, and a new baseline is taken for the rest of it afterwards.
    bool pending = __atomic_load_n(&sharedRecord->checksumsTaken, __ATOMIC_RELAXED) != 0;
    if (pending)
      repairChangedBlocks(nextMoment());
    RecordingState state = rs.currentState();
    if (state == Ignoring || !(box->flags & FuncBox::Recorded) ||
        (state == Collapsing && (box->flags & FuncBox::Collapses))) {
      uint32_t frame = runtimeThreadState.currentFrame;
      callWithoutFrame(call);
      endRunsInside(run, frame);
    } else {
      callWithFrame(call, run);
    }
    if (pending && rs.currentState() != Detached)
      computeBlockChecksums();
    endRun(run);
    if (__builtin_expect(runtimeThreadState.context.unrecordedRun != unrecordedBefore, 0))
      setInnermostUnrecordedRun(runtimeThreadState.context, unrecordedRunOf(unrecordedBefore));
  }

  runtimeThreadState.shadowStackTop = shadowTop;
  writeRuntimeLog("callFrame %s end\n", calleeName(box));
}

// In a process forked from the recorded one: the callee runs as called, and the call's record is
// read, never interned (the call-site tree's lock may have been held by a thread of the parent).
__attribute__((noinline)) void runDetached(const CallExpr *given) {
  CurCallExpr = nullptr;
  const FuncBox *box = given && given->callee ? given->callee : CurFuncBox;
  CurFuncBox = nullptr;
  callOnProgramStack(box->function);
}

} // namespace

void handleCallFrame() {
  CallContext &context = runtimeThreadState.context;
  if (__builtin_expect(context.programSp >= context.unrecordedSp, 0))
    endUnrecordedRunsLeftBy(context);
  const CallExpr *given = CurCallExpr;
  RecordingState state = runtimeState->currentState();
  // A direct call with the compiler's own record while nothing is recorded: the cheapest road,
  // kept apart so that it pays for none of the recording paths' registers.
  if (__builtin_expect(given != nullptr && given->callee != nullptr, 1) && state == Idle) {
    CurCallExpr = nullptr;
    UnrecordedRun run;
    beginUnrecordedRun(run, Idle);
    runUnrecorded(Ignoring, given->callee->function);
    endUnrecordedRun(run);
    return;
  }
  if (__builtin_expect(given != nullptr && given->callee != nullptr, 1) && state == MemoryOff &&
      !sharedRecord->config.debugLog && !isDumpHook(given->callee)) {
    CurCallExpr = nullptr;
    UnrecordedRun run;
    beginUnrecordedRun(run, MemoryOff);
    callOnProgramStack(given->callee->function);
    runtimeThreadState.shadowStackTop = run.shadowTop;
    endUnrecordedRun(run);
    return;
  }
  if (__builtin_expect(state == Detached, 0)) {
    runDetached(given);
    return;
  }
  const FuncBox *box = nullptr;
  const CallExpr *call = callExpressionOfCall(box);
  if (!call)
    switchMemoryOff();
  handleCallFrameFully(box, call);
}

} // namespace tolvan
