// The call handler and the frame tree, driven through the real gate with hand-made boxes.
#include "display/dump_hook.h"
#include "recorder/calls/builtin_functions.h"
#include "recorder/calls/call_gate.h"
#include "recorder/calls/frame_tree.h"
#include "recorder/calls/module_linking.h"
#include "recorder/memory/block_inspection.h"
#include "recorder/memory/memory_blocks.h"
#include "recorder/runtime_state.h"
#include "recorder/threads/thread_start.h"
#include "recorder/threads/thread_state.h"
#include "startup/runtime.h"
#include "store/shared_record.h"
#include "unit/fork_helpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csetjmp>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <unwind.h>
#include <vector>

using namespace tolvan;

namespace {

// Callees and their pack routines, as the compiler would emit them.
RecordingState stateInside;
// Leaves the state it ran in behind in stateInside, so a test can tell what the gate switched to
// for the callee. Calls overwrite each other's value, and only the last one can be read.
int add(int a, int b) {
  stateInside = runtimeState->currentState();
  return a + b;
}
// The record for add is 12 bytes: the result at 0, a at 4, b at 8. After add(2, 3) it reads 5, 2,
// 3, which is what packInt(i, 0), packInt(i, 4) and packInt(i, 8) fetch.
void packAddArgs(int a, int b) {
  std::memcpy(PackAddress + 4, &a, 4);
  std::memcpy(PackAddress + 8, &b, 4);
}
// The result arrives as raw words, two integer and two floating. An int is in the low half of the
// first integer word, so the other three are ignored. It fills the four bytes that packAddArgs
// leaves free at the start.
void packIntResult(uint64_t word0, uint64_t, double, double) {
  int r = static_cast<int>(word0);
  std::memcpy(PackAddress, &r, 4);
}

// These values index boxes and decls, and also the names and functions arrays in start(). A new id
// goes before BoxCount and needs an entry at the same position in both arrays.
enum BoxId {
  AddBox,
  OuterBox,
  Inner1Box,
  Inner2Box,
  DumpBox,
  NineArgsBox,
  VariadicBox,
  NestedBox,
  ShadowBox,
  UnwindBox,
  ThrowBox,
  BoxCount
};
// start() rewrites every box, so a test may change flags, functions or pack routines in place
// without affecting the next one.
FuncBox boxes[BoxCount];
LinkModule testModule;
FunctionDecl decls[BoxCount];

int callAdd(int a, int b);
// Returns 2n + 3 by way of two recorded calls: outer(10) is 11 + 12 = 23 and outer(1) is 2 + 3 =
// 5. Both adds go through the gate, so they become children of outer's frame when one exists.
int outer(int n) {
  stateInside = runtimeState->currentState();
  return callAdd(n, 1) + callAdd(n, 2);
}

// Makes a call without a call record: the callee is known just from CurFuncBox. Casting the gate
// to the callee's own type makes the compiler place the arguments where the callee expects them.
// The two variables are set right before the jump because another gate call in between would
// replace them.
template <typename Fn, typename... Args> auto throughGate(BoxId id, Args... args) {
  CurFuncBox = &boxes[id];
  CurCallExpr = nullptr;
  return reinterpret_cast<Fn *>(&callFrameEntry)(args...);
}
int callAdd(int a, int b) { return throughGate<int(int, int)>(AddBox, a, b); }
int callOuter(int n) { return throughGate<int(int)>(OuterBox, n); }

CodePointer code(auto *f) { return reinterpret_cast<CodePointer>(f); }


// A call whose record names its callee, as the compiler makes them.
template <typename Fn, typename... Args> auto namedThroughGate(BoxId id, Args... args) {
  // The record lives on this function's stack and is gone after the call. A frame keeps a pointer
  // to a record that names its callee, so this helper is used in states where the call gets no
  // frame.
  CallExpr site{};
  site.callee = &boxes[id];
  CurCallExpr = &site;
  return reinterpret_cast<Fn *>(&callFrameEntry)(args...);
}

// Sixteen bytes of integers come back in two registers on x86_64 and ARM64, so a test sees whether
// the gate keeps the second result register as well as the first.
struct TwoWords {
  uint64_t low, high;
};
int64_t seenInts[9];
double seenDoubles[2];
// Nine integers are more than the integer argument registers of x86_64 (6) or ARM64 (8), so at
// least one is passed on the stack while the doubles use floating-point registers. Every value is
// copied out, which reveals any lost or swapped argument.
TwoWords nineIntsTwoDoubles(int64_t a1, int64_t a2, int64_t a3, int64_t a4, int64_t a5,
                            int64_t a6, int64_t a7, int64_t a8, int64_t a9, double d1, double d2) {
  stateInside = runtimeState->currentState();
  int64_t all[9] = {a1, a2, a3, a4, a5, a6, a7, a8, a9};
  std::memcpy(seenInts, all, sizeof all);
  seenDoubles[0] = d1;
  seenDoubles[1] = d2;
  return {0x1111222233334444u, 0x5555666677778888u};
}

// Weighs each value by its position, so swapped arguments change the sum: 1.0, 2.0, 4.0 gives 1 +
// 4 + 12 = 17. On x86_64 a variadic caller also passes the number of vector registers used in al,
// which the gate has to hand on unchanged.
double sumOfDoubles(int n, ...) {
  va_list list;
  va_start(list, n);
  double sum = 0;
  for (int i = 0; i < n; ++i)
    sum += va_arg(list, double) * (i + 1);
  va_end(list);
  return sum;
}

// Enters the gate again from inside a callee. Started at depth 10 it makes ten further gate calls
// and returns 10, so each level must get back to its own caller.
int nestedDepth(int depth) {
  return depth == 0 ? 0 : 1 + namedThroughGate<int(int)>(NestedBox, depth - 1);
}

// Shifts the top and does not put it back, so whatever a test reads afterwards shows whether the
// gate restored it.
void movesShadowStack() { runtimeThreadState.shadowStackTop -= 64; }

[[noreturn]] void throwsOut() { throw std::runtime_error("out"); }

struct UnwoundAddresses {
  uintptr_t found[64];
  int count;
};
// Called by the unwinder once per stack frame, innermost first. Any result other than
// _URC_NO_REASON stops the walk, which keeps the writes inside the 64 entries of found.
_Unwind_Reason_Code noteAddress(_Unwind_Context *context, void *arg) {
  auto *seen = static_cast<UnwoundAddresses *>(arg);
  if (seen->count == 64)
    return _URC_END_OF_STACK;
  seen->found[seen->count++] = _Unwind_GetIP(context);
  return _URC_NO_REASON;
}
UnwoundAddresses unwound;
void unwindsFromInside() {
  unwound.count = 0;
  _Unwind_Backtrace(&noteAddress, &unwound);
}
// Must stay a function of its own: the test looks for a return address that lies within this
// function's code.
__attribute__((noinline)) void callsUnwinder() {
  namedThroughGate<void()>(UnwindBox);
  asm volatile("" ::: "memory"); // keeps the call from becoming a tail call
}



class CallFrames : public ::testing::Test {
protected:
  void SetUp() override { start(R"({"mode":"Debug","version":3001002})"); }

  // Builds a fresh runtime around the hand-made boxes. The thread state outlives a single test, so
  // its current frame and shadow stack top are reset by hand.
  void start(const char *config) {
    initRuntime(config);
    runtimeThreadState.currentFrame = 0;
    runtimeThreadState.shadowStackTop = kShadowStackEmpty;
    const char *names[BoxCount] = {"add",    "outer",  "inner1", "inner2",
                                   "tolvan_dump", "nine", "sum", "nested",
                                   "shadow", "unwind", "throws"};
    CodePointer functions[BoxCount] = {
        code(&add),          code(&outer),        code(&add),         code(&add),
        code(&tolvan_dump),  code(&nineIntsTwoDoubles), code(&sumOfDoubles), code(&nestedDepth),
        code(&movesShadowStack), code(&unwindsFromInside), code(&throwsOut)};
    // Inner1Box and Inner2Box run the same code as AddBox but have their own box and name, so the
    // recorder treats them as separate functions. The default valueSize of 12 fits add's result
    // and two ints.
    for (int i = 0; i < BoxCount; ++i) {
      decls[i] = FunctionDecl{};
      decls[i].header.kind = DeclKind::FunctionDecl;
      decls[i].mangleName = names[i];
      decls[i].box = &boxes[i];
      decls[i].nameHash = nameHash(names[i], std::strlen(names[i]));
      boxes[i] = FuncBox{.module = &testModule,
                         .function = functions[i],
                         .address = reinterpret_cast<uint64_t>(functions[i]),
                         .decl = &decls[i],
                         .flags = FuncBox::Recorded | FuncBox::Instrumented,
                         .valueSize = 12,
                         .packArgs = code(&packAddArgs),
                         .packResult = code(&packIntResult)};
    }
    // Eight bytes hold the int result at 0 and leave room for one int after it. Without packArgs
    // the argument is not stored; packIntResult still writes the result.
    boxes[OuterBox].valueSize = 8;
    boxes[OuterBox].packArgs = nullptr;
    boxes[DumpBox].valueSize = 0;
    boxes[DumpBox].packArgs = boxes[DumpBox].packResult = nullptr;
    // The module is chained and indexed only once its boxes and their declarations are filled in.
    // Changes to flags made later by a test act on the same boxes.
    testModule = LinkModule{.version = 3001002, .funcBoxes = boxes, .funcBoxesEnd = boxes + BoxCount};
    chainModule(&testModule, "test");
    indexChainedModules();
    runtimeState->setState(Recording);
    // When this returns there are two frames, the open root 0 and the finished constructors frame
    // 1. The first recorded call of a test is therefore frame 2.
    startMainThread(nullptr, nullptr);
  }

  TFrame &frame(uint32_t i) { return sharedRecord->frame(i); }
  uint32_t frameCount() { return sharedRecord->frames.count; }
  const uint8_t *pack(uint32_t i) { return sharedRecord->valueBytes.element(frame(i).valueOffset); }
  // Copies the bytes out because a value can sit at any offset in the arena and is not stored
  // there as an int object.
  int packInt(uint32_t i, unsigned offset) {
    int v;
    std::memcpy(&v, pack(i) + offset, 4);
    return v;
  }
  // Starts at the newest child and follows prevSibling until kNoIndex, so the result is ordered
  // newest first. A frame without children gives an empty vector.
  std::vector<uint32_t> children(uint32_t i) {
    std::vector<uint32_t> out;
    for (uint32_t c = frame(i).lastChild; c != kNoIndex; c = frame(c).prevSibling)
      out.push_back(c);
    return out;
  }
};

TEST_F(CallFrames, GlobalCtorsFrameIsFrameOneUnderTheRoot) {
  EXPECT_EQ(frameCount(), 2u);
  EXPECT_EQ(frame(1).parent, 0u);
  EXPECT_EQ(frame(1).callExpr, &builtinFunctions[BuiltinGlobalCtors].callExpr);
  // The constructors frame is already closed, while the root stays open for as long as the
  // recording runs.
  EXPECT_NE(frame(1).endMoment, kNoMoment);
  EXPECT_EQ(runtimeThreadState.currentFrame, 0u);
  EXPECT_EQ(frame(0).endMoment, kNoMoment);
}

TEST_F(CallFrames, RecordedCallKeepsArgumentsResultAndMoments) {
  EXPECT_EQ(callAdd(2, 3), 5);
  ASSERT_EQ(frameCount(), 3u);
  const TFrame &f = frame(2);
  EXPECT_EQ(f.parent, 0u);
  EXPECT_EQ(f.callExpr->callee, &boxes[AddBox]);
  EXPECT_EQ(packInt(2, 0), 5);
  EXPECT_EQ(packInt(2, 4), 2);
  EXPECT_EQ(packInt(2, 8), 3);
  // Start and end are separate moments, so even a call that does nothing else has a start strictly
  // before its end.
  EXPECT_LT(f.startMoment, f.endMoment);
  EXPECT_EQ(runtimeThreadState.currentFrame, 0u);
  EXPECT_EQ(funcInfoToSlot(&boxes[AddBox]).callCount, 1u);
}

TEST_F(CallFrames, NestedCallsLinkSiblingsNewestFirstAndSameFunctionChains) {
  EXPECT_EQ(callOuter(10), 23);
  ASSERT_EQ(frameCount(), 5u); // root, ctors, outer, add, add
  EXPECT_EQ(children(2), (std::vector<uint32_t>{4, 3}));
  EXPECT_EQ(frame(3).parent, 2u);
  // Frames of one function are chained backwards: the function's slot points at frame 4, that one
  // at 3, and the first call ends the chain with kNoIndex.
  EXPECT_EQ(frame(4).prevSameFunction, 3u);
  EXPECT_EQ(frame(3).prevSameFunction, kNoIndex);
  EXPECT_EQ(funcInfoToSlot(&boxes[AddBox]).lastFrame, 4u);
  EXPECT_LT(frame(3).endMoment, frame(4).startMoment);
  EXPECT_LT(frame(4).endMoment, frame(2).endMoment);
  EXPECT_EQ(packInt(3, 0), 11);
  EXPECT_EQ(packInt(4, 0), 12);
}

TEST_F(CallFrames, StaticCallExpressionNamingItsCalleeIsUsedAsItIs) {
  static CallExpr site{};
  site.callee = &boxes[AddBox];
  site.valueSize = 12;
  site.packArgs = code(&packAddArgs);
  site.packResult = code(&packIntResult);
  // CurFuncBox deliberately names a different function. The callee named by the record wins, and
  // CurFuncBox is left untouched, while CurCallExpr is used up and cleared.
  const FuncBox *left = &boxes[OuterBox];
  CurFuncBox = left;
  CurCallExpr = &site;
  EXPECT_EQ(reinterpret_cast<int (*)(int, int)>(&callFrameEntry)(4, 4), 8);
  EXPECT_EQ(frame(2).callExpr, &site);
  EXPECT_EQ(CurFuncBox, left);
  EXPECT_EQ(CurCallExpr, nullptr);
  EXPECT_EQ(sharedRecord->callExprSet.size(), 0u);
}

TEST_F(CallFrames, CallsThroughAPointerAreInternedOncePerCallee) {
  // The site has no callee, as for a call through a pointer, so the recorder needs one record for
  // each pair of site and callee. Three calls to two callees make two records, and frames 2 and 4
  // share theirs.
  static CallExpr site{};
  site.keyRange.pathHash = 77;
  site.keyRange.begin = 5;
  site.keyRange.end = 9;
  auto viaPointer = [](BoxId id) {
    CurFuncBox = &boxes[id];
    CurCallExpr = &site;
    return reinterpret_cast<int (*)(int, int)>(&callFrameEntry)(1, 2);
  };
  EXPECT_EQ(viaPointer(AddBox), 3);
  EXPECT_EQ(viaPointer(Inner1Box), 3);
  EXPECT_EQ(viaPointer(AddBox), 3);
  EXPECT_EQ(sharedRecord->callExprSet.size(), 2u);
  EXPECT_EQ(frame(2).callExpr, frame(4).callExpr);
  EXPECT_NE(frame(2).callExpr, frame(3).callExpr);
  EXPECT_EQ(frame(2).callExpr->keyRange.pathHash, 77u);
  // The site's own valueSize is 0; the 12 was taken from the callee's box when the record was
  // made.
  EXPECT_EQ(frame(2).callExpr->valueSize, 12u);
  EXPECT_EQ(CurFuncBox, nullptr);
}

TEST_F(CallFrames, IdleRunsTheCalleeAsIgnoringWithoutFrame) {
  runtimeState->setState(Idle);
  EXPECT_EQ(callAdd(1, 1), 2);
  // The callee runs in Ignoring, so calls it makes are not recorded either, and Idle is put back
  // on return.
  EXPECT_EQ(stateInside, Ignoring);
  EXPECT_EQ(runtimeState->currentState(), Idle);
  EXPECT_EQ(frameCount(), 2u);
}


// The callee sees Ignoring when called from Idle, but MemoryOff stays as it is. Each round checks
// arguments, results, nesting and unwinding, then that state, runtime stack and frame count are as
// before.
TEST_F(CallFrames, NamedCallsInUnrecordedStatesRunDirectlyAndLeaveTheThreadAsFound) {
  const struct {
    RecordingState state;
    RecordingState inside;
  } cases[] = {{Idle, Ignoring}, {MemoryOff, MemoryOff}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.state);
    runtimeState->setState(c.state);
    uint64_t runtimeSp = runtimeThreadState.context.runtimeSp;
    uint32_t framesBefore = frameCount();

    TwoWords r = namedThroughGate<decltype(nineIntsTwoDoubles)>(NineArgsBox, -1, 2, -3, 4, -5, 6,
                                                                -7, 8, -9, 0.5, -2.25);
    EXPECT_EQ(r.low, 0x1111222233334444u);
    EXPECT_EQ(r.high, 0x5555666677778888u);
    EXPECT_EQ(std::vector<int64_t>(seenInts, seenInts + 9),
              (std::vector<int64_t>{-1, 2, -3, 4, -5, 6, -7, 8, -9}));
    EXPECT_EQ(seenDoubles[0], 0.5);
    EXPECT_EQ(seenDoubles[1], -2.25);
    EXPECT_EQ(stateInside, c.inside);
    EXPECT_EQ(CurCallExpr, nullptr);

    EXPECT_EQ(namedThroughGate<double(int, ...)>(VariadicBox, 3, 1.0, 2.0, 4.0), 17.0);
    EXPECT_EQ(namedThroughGate<int(int)>(NestedBox, 10), 10);

    // A value no frame here has, so that finding currentFrame in its place proves the gate wrote
    // it.
    runtimeThreadState.unrecordedFrame = 12345;
    runtimeThreadState.shadowStackTop = kShadowStackEmpty;
    namedThroughGate<void()>(ShadowBox);
    // From Idle the callee's shift of 64 stays after the call; from MemoryOff the gate puts the
    // old top back.
    EXPECT_EQ(runtimeThreadState.shadowStackTop,
              c.state == MemoryOff ? kShadowStackEmpty : kShadowStackEmpty - 64);
    if (c.state == Idle) {
      EXPECT_EQ(runtimeThreadState.unrecordedFrame, runtimeThreadState.currentFrame);
    }
    runtimeThreadState.shadowStackTop = kShadowStackEmpty;

    // Unwinding from inside the callee reaches the caller (whose code a sanitizer build makes
    // several times longer).
    callsUnwinder();
    auto caller = reinterpret_cast<uintptr_t>(&callsUnwinder);
    EXPECT_TRUE(std::any_of(unwound.found, unwound.found + unwound.count,
                            [&](uintptr_t ip) { return ip > caller && ip < caller + 1024; }));

    EXPECT_EQ(runtimeState->currentState(), c.state);
    EXPECT_EQ(runtimeThreadState.context.runtimeSp, runtimeSp);
    EXPECT_EQ(frameCount(), framesBefore);
  }
}

TEST_F(CallFrames, NamedDumpCallInMemoryOffStillGetsItsFrame) {
  runtimeState->setState(MemoryOff);
  uint32_t before = frameCount();
  CallExpr site{};
  site.callee = &boxes[DumpBox];
  CurCallExpr = &site;
  reinterpret_cast<void (*)(uint32_t, int)>(&callFrameEntry)(1u, 7);
  EXPECT_EQ(frameCount(), before + 1);
  // Frames are numbered from 0, so the count before the call is the index of the new frame.
  EXPECT_EQ(frame(before).callExpr, &site);
}

TEST_F(CallFrames, ExceptionLeavingANamedIdleCallEndsTheProcess) {
  runtimeState->setState(Idle);
  // Run in a child process because the exception ends the process with status 1, which would take
  // the test program with it.
  tolvan::test::ChildOutcome outcome = tolvan::test::runInChild([] { namedThroughGate<void()>(ThrowBox); });
  EXPECT_TRUE(WIFEXITED(outcome.status));
  EXPECT_EQ(WEXITSTATUS(outcome.status), 1);
  EXPECT_EQ(outcome.output, "Error: Tolvan does not yet support exception handling on ARM.\n");
}

struct DecisionCase {
  const char *name;
  RecordingState state;
  uint64_t outerFlags;
  // Set in the function's slot in the shared record, unlike outerFlags, which go into the box.
  bool outerIgnored;
  uint64_t addFlags;
  bool outerFrame;
  // Stands for both add calls at once, so it adds two frames or none.
  bool addFrames;
  RecordingState stateInOuter;
};
// GoogleTest calls this to print a parameter; without it a failure would show the struct's raw
// bytes.
void PrintTo(const DecisionCase &c, std::ostream *os) { *os << c.name; }

constexpr uint64_t kRec = FuncBox::Recorded | FuncBox::Instrumented;
constexpr uint64_t kCol = kRec | FuncBox::Collapses;
// Collapses shows its effect one level down: in BothCollapse outer still gets its frame and
// switches the state to Collapsing, and only then do the adds, having the flag too, go without. In
// CollapsingSkipsCollapses the state is set beforehand, so outer itself is skipped while the
// unflagged adds are recorded.
const DecisionCase kDecisions[] = {
    {"RecordedBoth", Recording, kRec, false, kRec, true, true, Recording},
    {"OuterNotRecorded", Recording, FuncBox::Instrumented, false, kRec, false, true, Recording},
    {"OuterIgnored", Recording, kRec, true, kRec, true, false, Ignoring},
    {"OuterCollapsesInnerNot", Recording, kCol, false, kRec, true, true, Collapsing},
    {"BothCollapse", Recording, kCol, false, kCol, true, false, Collapsing},
    {"InsideIgnoring", Ignoring, kRec, false, kRec, false, false, Ignoring},
    {"CollapsingSkipsCollapses", Collapsing, kCol, false, kRec, false, true, Collapsing},
    {"MemoryOffDirect", MemoryOff, kRec, false, kRec, false, false, MemoryOff},
};

class Decisions : public CallFrames, public ::testing::WithParamInterface<DecisionCase> {};

TEST_P(Decisions, FramesFollowStateAndFlags) {
  const DecisionCase &c = GetParam();
  boxes[OuterBox].flags = c.outerFlags;
  boxes[AddBox].flags = c.addFlags;
  if (c.outerIgnored)
    funcInfoToSlot(&boxes[OuterBox]).flags |= FunctionSlot::Ignored;
  runtimeState->setState(c.state);
  EXPECT_EQ(callOuter(1), 5);
  // Both adds run after outer noted its state, so the value compared here is the one the last add
  // saw.
  EXPECT_EQ(stateInside, c.stateInOuter);
  EXPECT_EQ(runtimeState->currentState(), c.state);
  // The 2 counts the root and the constructors frame. With outer and both adds recorded the total
  // is 2 + 1 + 2 = 5.
  uint32_t expected = 2 + (c.outerFrame ? 1 : 0) + (c.addFrames ? 2 : 0);
  EXPECT_EQ(frameCount(), expected);
}

// The generated names become part of the test names, so each must be unique and made of letters
// and digits.
INSTANTIATE_TEST_SUITE_P(Table, Decisions, ::testing::ValuesIn(kDecisions),
                         [](const auto &info) { return std::string(info.param.name); });

class CallFramesNoBudget : public CallFrames {
protected:
  void SetUp() override { start(R"({"mode":"Debug","version":3001002,"memory-limit":0})"); }
};

TEST_F(CallFramesNoBudget, LimitZeroLeavesOnlyDumpFrames) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(callAdd(1, 2), 3);
  EXPECT_EQ(callAdd(1, 2), 3);
  // Two calls print the message once: the first switches the state to MemoryOff, and the second is
  // then run directly.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "memory over, ignore after\n");
  EXPECT_EQ(runtimeState->currentState(), MemoryOff);
  EXPECT_NE(runtimeState->memoryOverMoment.load(), kNoMoment);
  uint32_t before = frameCount();
  // A dump is still recorded in MemoryOff, here without a call record of its own, so the callee is
  // checked through the frame's record.
  throughGate<void(uint32_t, int)>(DumpBox, 1u, 7);
  EXPECT_EQ(frameCount(), before + 1);
  EXPECT_EQ(frame(before).callExpr->callee, &boxes[DumpBox]);
}

TEST_F(CallFrames, FullFramePoolRunsTheCallWithoutFrameAndStopsMemory) {
  sharedRecord->config.memoryLimit = -1; // the pool, not the budget, is what is full
  sharedRecord->frames.count = sharedRecord->frames.capacity;
  testing::internal::CaptureStdout();
  EXPECT_EQ(callAdd(20, 22), 42);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "memory over, ignore after\n");
  EXPECT_EQ(runtimeState->currentState(), MemoryOff);
  EXPECT_EQ(runtimeThreadState.currentFrame, 0u);
}

TEST_F(CallFrames, FullValueArenaRunsTheCallWithoutFrame) {
  sharedRecord->config.memoryLimit = -1;
  // Leaves 4 bytes where add needs 12. The call must then take neither a frame nor part of the
  // arena, so both counts are checked to be unchanged.
  sharedRecord->valueBytes.count = sharedRecord->valueBytes.capacity - 4;
  testing::internal::CaptureStdout();
  EXPECT_EQ(callAdd(1, 1), 2);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(frameCount(), 2u);
  EXPECT_EQ(sharedRecord->valueBytes.count, sharedRecord->valueBytes.capacity - 4);
}

TEST_F(CallFrames, UnwindToAnAncestorHangsTheNextFrameThereAndLeavesOthersOpen) {
  uint32_t a = pushFrame(&builtinFunctions[BuiltinGlobalDtors].callExpr);
  uint32_t b = pushFrame(&builtinFunctions[BuiltinGlobalDtors].callExpr);
  EXPECT_EQ(runtimeThreadState.currentFrame, b);
  // Makes a current again without closing b. The next call therefore hangs under a, and b keeps
  // its open end.
  tolvanFrameUnwind(a);
  EXPECT_EQ(callAdd(1, 1), 2);
  uint32_t c = frameCount() - 1;
  EXPECT_EQ(frame(c).parent, a);
  EXPECT_EQ(frame(b).endMoment, kNoMoment);
  EXPECT_EQ(runtimeThreadState.currentFrame, a);
}

TEST_F(CallFrames, CloseLoopAfterUnwindOutsideTheFrameStopsAtTheRoot) {
  uint32_t a = pushFrame(&builtinFunctions[BuiltinGlobalDtors].callExpr);
  // Makes b a sibling of a rather than its child, so following parents from b never meets a. The
  // loop has to end at the root, with a and b closed and the root still open.
  runtimeThreadState.currentFrame = 0; // an unwind to a frame above `a`
  uint32_t b = pushFrame(&builtinFunctions[BuiltinGlobalDtors].callExpr);
  runtimeThreadState.currentFrame = b;
  closeFramesUpTo(a);
  EXPECT_NE(frame(b).endMoment, kNoMoment);
  EXPECT_NE(frame(a).endMoment, kNoMoment);
  EXPECT_EQ(frame(0).endMoment, kNoMoment);
  EXPECT_EQ(runtimeThreadState.currentFrame, 0u);
}

TEST_F(CallFrames, ConcurrentPushesUnderOneParentLoseNoChild) {
  constexpr int kThreads = 8, kPushes = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < kPushes; ++i) {
        // pushFrame makes the new frame current, so without this reset each push would go one
        // level deeper instead of adding a child to the root.
        runtimeThreadState.currentFrame = 0;
        pushFrame(&builtinFunctions[BuiltinGlobalDtors].callExpr);
      }
    });
  for (auto &t : threads)
    t.join();
  // Eight threads with 2000 pushes each give 16000 children, plus the constructors frame makes
  // 16001. A lost update of the root's child list would make it shorter.
  EXPECT_EQ(children(0).size(), size_t{kThreads * kPushes + 1}); // and the ctors frame
  EXPECT_EQ(sharedRecord->slot(BuiltinGlobalDtors).callCount, uint64_t{kThreads * kPushes});
}

// Ten word arguments: the ones past the argument registers travel on the stack.
std::optional<MemoryBlock> stackBlockSeen;
// Looks the block up while the call is still running, since it is retired afterwards. programSp is
// the program's stack pointer at the call, where the stack arguments begin.
uint64_t sumTen(uint64_t a, uint64_t b, uint64_t c, uint64_t d, uint64_t e, uint64_t f, uint64_t g,
                uint64_t h, uint64_t i, uint64_t j) {
  stackBlockSeen = findLiveBlock(runtimeThreadState.context.programSp, kNoMoment - 1);
  return a + b + c + d + e + f + g + h + i + j;
}

TEST_F(CallFrames, StackArgumentsAreABlockWrittenAtTheCallAndRetiredAfter) {
  // Eight bytes for each argument past the registers: 32 with six argument registers, 16 with
  // eight.
  const uint32_t stackBytes = (10 - kIntArgRegisters) * 8;
  boxes[AddBox].function = code(&sumTen);
  boxes[AddBox].stackArgBytes = stackBytes;
  // The default routines pack two ints and an int result, which does not match this callee's
  // signature.
  boxes[AddBox].packArgs = boxes[AddBox].packResult = nullptr;
  stackBlockSeen.reset();
  EXPECT_EQ((throughGate<uint64_t(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                  uint64_t, uint64_t, uint64_t, uint64_t)>(AddBox, 1, 2, 3, 4, 5,
                                                                           6, 7, 8, 9, 10)),
            55u);
  ASSERT_TRUE(stackBlockSeen);
  EXPECT_EQ(stackBlockSeen->kind, Heap);
  EXPECT_EQ(stackBlockSeen->end - stackBlockSeen->start, stackBytes);
  // Written at the call: the last argument's word has its value as history.
  ShadowWord *last = shadowWordOf(*stackBlockSeen, stackBlockSeen->end - 8);
  auto *entry = reinterpret_cast<HistoryEntry *>(sharedRecord->history.element(*last));
  EXPECT_EQ(entry->value, 10u);
  // The arguments are written before the frame opens, so their moment is earlier than the frame's
  // start.
  EXPECT_LT(entry->moment, frame(2).startMoment);
  EXPECT_FALSE(findLiveBlock(stackBlockSeen->start, kNoMoment - 1));
  // Retiring ends the block's life but keeps its past: it is gone for the latest moment, yet still
  // found just after the write.
  EXPECT_EQ(findBlockAtMoment(stackBlockSeen->start, entry->moment + 1).kind, Heap);
}

// The same call, left by a longjmp: the next call through the gate from the jump target sees
// that the program's stack is back above the call's, ends the call Aborted and retires its block.
jmp_buf jumpOut;
uint64_t sumTenThenJump(uint64_t a, uint64_t b, uint64_t c, uint64_t d, uint64_t e, uint64_t f,
                        uint64_t g, uint64_t h, uint64_t i, uint64_t j) {
  stackBlockSeen = findLiveBlock(runtimeThreadState.context.programSp, kNoMoment - 1);
  longjmp(jumpOut, 1);
}

__attribute__((noinline)) void callTenThenJump() {
  // setjmp returns 0 the first time, which makes the call, and 1 after the longjmp, which skips
  // it. The function must not have returned by then, as its stack frame is the jump target.
  if (setjmp(jumpOut) == 0)
    throughGate<uint64_t(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                         uint64_t, uint64_t, uint64_t)>(AddBox, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10);
  EXPECT_EQ((throughGate<int(int, int)>(Inner1Box, 1, 2)), 3);
  asm volatile("" ::: "memory"); // keeps the call from becoming a tail call
}

TEST_F(CallFrames, CallLeftByALongjmpEndsAbortedAtTheNextCallAndRetiresItsStackBlock) {
  boxes[AddBox].function = code(&sumTenThenJump);
  boxes[AddBox].stackArgBytes = (10 - kIntArgRegisters) * 8;
  boxes[AddBox].packArgs = boxes[AddBox].packResult = nullptr;
  stackBlockSeen.reset();
  uint32_t before = runtimeThreadState.currentFrame;
  uint64_t runtimeSp = runtimeThreadState.context.runtimeSp;
  // The jumped-over call takes frame 2, and the one after it, made while frame 2 is still
  // current, frame 3.
  callTenThenJump();
  ASSERT_TRUE(stackBlockSeen);
  EXPECT_FALSE(findLiveBlock(stackBlockSeen->start, kNoMoment - 1));
  EXPECT_EQ(frame(2).endMoment, kNoMoment);
  // The new frame hangs under the frame that was current before the abandoned call, not under
  // frame 2, so the cleanup came before the push.
  EXPECT_EQ(frame(3).parent, before);
  EXPECT_NE(frame(3).endMoment, kNoMoment);
  EXPECT_EQ(runtimeThreadState.currentFrame, before);
  EXPECT_EQ(runtimeThreadState.context.runtimeSp, runtimeSp);
}

// Calls that record nothing (Idle, MemoryOff), left by a longjmp out of their callee, named
// (the gate's fast road on x86_64) or not (the handler's), and through a tail call made by the
// callee: the next call from the jump target gives their runtime stack back and puts back the
// state and the shadow stack's top that they changed.
jmp_buf unrecordedOut;
// Changes the thread's state and then leaves without returning, so the code that the gate runs
// after a callee never gets its turn.
int shiftsShadowAndJumps(int, int) {
  runtimeThreadState.shadowStackTop -= 64;
  longjmp(unrecordedOut, 1);
}
// Its call through the gate is its last act: a jump to the gate with this function's return
// address, which is where the fast road's own call returns.
int tailCallsTheJumper(int a, int b) {
  // Static because a tail call gives up this function's stack frame before the gate reads the
  // record.
  static CallExpr site{};
  site.callee = &boxes[Inner2Box];
  CurCallExpr = &site;
  return reinterpret_cast<int (*)(int, int)>(&callFrameEntry)(a, b);
}

__attribute__((noinline)) void callThenJumpOut(bool named) {
  if (setjmp(unrecordedOut) == 0) {
    if (named)
      namedThroughGate<int(int, int)>(AddBox, 1, 2);
    else
      throughGate<int(int, int)>(AddBox, 1, 2);
  }
  // The abandoned call is cleaned up on entry to this one, which must itself still run and return
  // normally.
  EXPECT_EQ((namedThroughGate<int(int, int)>(Inner1Box, 1, 2)), 3);
  asm volatile("" ::: "memory"); // keeps the call from becoming a tail call
}

TEST_F(CallFrames, UnrecordedCallsLeftByALongjmpGiveBackWhatTheyTookAtTheNextCall) {
  const struct {
    const char *name;
    RecordingState state;
    bool named;
    bool tailCall;
  } cases[] = {
      {"Idle, named", Idle, true, false},           {"Idle", Idle, false, false},
      {"MemoryOff, named", MemoryOff, true, false}, {"MemoryOff", MemoryOff, false, false},
      {"Idle, tail call", Idle, true, true},        {"MemoryOff, tail call", MemoryOff, true, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    boxes[AddBox].function = c.tailCall ? code(&tailCallsTheJumper) : code(&shiftsShadowAndJumps);
    boxes[Inner2Box].function = code(&shiftsShadowAndJumps);
    runtimeState->setState(c.state);
    runtimeThreadState.shadowStackTop = kShadowStackEmpty;
    uint64_t runtimeSp = runtimeThreadState.context.runtimeSp;
    // Repeated so that runtime stack kept by an abandoned call would add up from round to round.
    for (int round = 0; round < 3; ++round)
      callThenJumpOut(c.named);
    EXPECT_EQ(runtimeState->currentState(), c.state);
    // Idle is left out because there a callee's shift stays even after a normal return.
    if (c.state == MemoryOff)
      EXPECT_EQ(runtimeThreadState.shadowStackTop, kShadowStackEmpty);
    EXPECT_EQ(runtimeThreadState.context.runtimeSp, runtimeSp);
  }
}

std::string order;
void ctor0() { order += "0"; }
void ctor5a() { order += "a"; }
void ctor5b() { order += "b"; }

TEST_F(CallFrames, InitTablesRunByPriorityStableAndDestructorsReversed) {
  static GlobalInitEntry ctors[3], dtors[3];
  // Both tables list equal priorities in a known order. Constructors run from low to high priority
  // and keep table order among equals, giving 0, a, b. Destructors run the other way in both
  // respects, giving b, a, 0.
  ctors[0] = {5, &ctor5a}, ctors[1] = {0, &ctor0}, ctors[2] = {5, &ctor5b};
  dtors[0] = {0, &ctor0}, dtors[1] = {5, &ctor5a}, dtors[2] = {5, &ctor5b};
  testModule.globalCtors = ctors, testModule.globalCtorsEnd = ctors + 3;
  testModule.globalDtors = dtors, testModule.globalDtorsEnd = dtors + 3;
  order.clear();
  runGlobalCtors(sharedRecord->modules);
  EXPECT_EQ(order, "0ab");
  order.clear();
  // Runs the destructors, closes the root and leaves the thread with no current frame, so no call
  // may go through the gate after it in this test.
  finishRecording();
  EXPECT_EQ(order, "ba0");
  EXPECT_EQ(runtimeThreadState.currentFrame, kNoIndex);
  EXPECT_NE(frame(0).endMoment, kNoMoment);
  testModule.globalCtors = testModule.globalCtorsEnd = nullptr;
  testModule.globalDtors = testModule.globalDtorsEnd = nullptr;
}

} // namespace
