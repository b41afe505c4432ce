#include "recorder/calls/call_gate.h"
#include "recorder/threads/runtime_mark.h"
#include "recorder/threads/thread_state.h"
#include "unit/fork_helpers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <unwind.h>
#include <utility>
#include <vector>

using namespace tolvan;

namespace {

constexpr uint64_t kRuntimeStackBytes = uint64_t{8} << 20;
constexpr unsigned kMaxDepth = 16;
constexpr uint64_t kLevels = 10;

// What the test handler saw of the call it ran at each nesting depth.
struct HandlerView {
  uint64_t intArgs[kIntArgRegisters];
  double floatArgs[kFloatArgRegisters];
  uint64_t firstStackWord;
  uint64_t programSp, programSpAfterCall;
  uint64_t resultWords[2];
  double resultDoubles[2];
  long double resultLongDoubles[2];
};

struct HandlerError {
  unsigned depth;
};

// The callee of the next gate call, as tolvan.CurFuncBox names it for the real handler.
thread_local void (*tCallee)();
thread_local CallContext *tContext;
thread_local unsigned tDepth;
thread_local int tThrowAtDepth = -1;
thread_local HandlerView tViews[kMaxDepth];
thread_local unsigned tHandlerRuns;

// A result-pack routine. The x87 results are arguments only where the gate carries them; the
// tests read them only there.
extern "C" void recordResults(uint64_t word0, uint64_t word1, double fp0, double fp1,
                              long double x87First, long double x87Second) {
  HandlerView &view = tViews[tDepth];
  view.resultWords[0] = word0;
  view.resultWords[1] = word1;
  view.resultDoubles[0] = fp0;
  view.resultDoubles[1] = fp1;
  view.resultLongDoubles[0] = x87First;
  view.resultLongDoubles[1] = x87Second;
}

// Leaves unrelated values in the argument and result registers (and, through a result in memory,
// in the indirect result register), as the real handler's own work does, so that nothing reaches
// a callee or a caller just because no code touched a register.
struct Scrambled {
  uint64_t words[5];
};
thread_local volatile uint64_t gSink; // one per thread: the threaded cases scramble at the same time
__attribute__((noipa)) Scrambled scrambleRegisters(uint64_t a, uint64_t b, uint64_t c, uint64_t d,
                                                   uint64_t e, uint64_t f, uint64_t g, uint64_t h,
                                                   double p, double q, double r, double s,
                                                   double t, double u, double v, double w) {
  // The sum of the doubles is negative: through int64_t, since a negative double has no uint64_t.
  int64_t fractions = static_cast<int64_t>(p + q + r + s + t + u + v + w);
  gSink = a + b + c + d + e + f + g + h + static_cast<uint64_t>(fractions);
  return {{a, b, c, d, e}};
}
void scramble() {
  Scrambled junk = scrambleRegisters(0xdead0, 0xdead1, 0xdead2, 0xdead3, 0xdead4, 0xdead5,
                                     0xdead6, 0xdead7, -1.0, -2.0, -3.0, -4.0, -5.0, -6.0,
                                     -7.0, -8.0);
  gSink = junk.words[4];
}

// Does what the real handler does around a call: reads the saved call first, runs the callee on
// the program's stack, then hands the results to a routine as a result-pack routine gets them.
void testHandler() {
  ++tHandlerRuns;
  const CallContext &context = *tContext;
  void (*callee)() = std::exchange(tCallee, nullptr);
  const unsigned depth = tDepth;
  HandlerView &view = tViews[depth];
  for (unsigned i = 0; i < kIntArgRegisters; ++i)
    view.intArgs[i] = savedIntArg(context, i);
  for (unsigned i = 0; i < kFloatArgRegisters; ++i)
    view.floatArgs[i] = savedDoubleArg(context, i);
  std::memcpy(&view.firstStackWord, stackArgs(context), sizeof(uint64_t));
  view.programSp = context.programSp;
  if (tThrowAtDepth == static_cast<int>(depth))
    throw HandlerError{depth};
  tDepth = depth + 1;
  scramble();
  callOnProgramStack(callee);
  tDepth = depth;
  view.programSpAfterCall = context.programSp;
  callWithSavedResults(reinterpret_cast<void (*)()>(&recordResults));
  scramble();
}

// Calls `callee` through the gate the way instrumented code does: the gate's entry called with
// the callee's own prototype.
template <typename R, typename... P, typename... A> R throughGate(R (*callee)(P...), A... args) {
  tCallee = reinterpret_cast<void (*)()>(callee);
  return reinterpret_cast<R (*)(P...)>(&callFrameEntry)(args...);
}
template <typename R, typename... P, typename... A>
R throughGate(R (*callee)(P..., ...), A... args) {
  tCallee = reinterpret_cast<void (*)()>(callee);
  return reinterpret_cast<R (*)(P..., ...)>(&callFrameEntry)(args...);
}

// A thread's gate set-up as the recorder's thread start makes it: an 8 MiB runtime stack, the
// context's runtimeSp at its top and the handler, then setCallContext.
class GateThread {
public:
  explicit GateThread(CallHandler handler = &testHandler) {
    stack_ = mmap(nullptr, kRuntimeStackBytes, PROT_READ | PROT_WRITE,
                  MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    EXPECT_NE(stack_, MAP_FAILED);
    context_.runtimeSp = top();
    context_.handler = handler;
    setCallContext(&context_);
    tContext = &context_;
    tDepth = 0;
    tThrowAtDepth = -1;
  }
  ~GateThread() {
    setCallContext(nullptr);
    tContext = nullptr;
    munmap(stack_, kRuntimeStackBytes);
  }
  uint64_t top() const { return reinterpret_cast<uint64_t>(stack_) + kRuntimeStackBytes; }
  const CallContext &context() const { return context_; }
  CallContext &context() { return context_; }

private:
  void *stack_ = nullptr;
  CallContext context_{};
};

class CallGate : public ::testing::Test {
protected:
  GateThread gate;
};

// --- Callees -----------------------------------------------------------------------------------

struct SeenArgs {
  uint64_t words[9];
  double doubles[2];
} gSeen;

__attribute__((noinline)) uint64_t nineWordsTwoDoubles(uint64_t a0, uint64_t a1, double d0,
                                                       uint64_t a2, uint64_t a3, uint64_t a4,
                                                       uint64_t a5, double d1, uint64_t a6,
                                                       uint64_t a7, uint64_t a8) {
  gSeen = {{a0, a1, a2, a3, a4, a5, a6, a7, a8}, {d0, d1}};
  return a0 * 3 + a8;
}

struct TwoDoubles {
  double x, y;
  bool operator==(const TwoDoubles &) const = default;
};
struct TwoFloats {
  float x, y;
  bool operator==(const TwoFloats &) const = default;
};
struct TwoWords {
  uint64_t a, b;
  bool operator==(const TwoWords &) const = default;
};
struct WordAndDouble {
  uint64_t word;
  double fp;
  bool operator==(const WordAndDouble &) const = default;
};
struct InMemory {
  uint64_t words[5];
  bool operator==(const InMemory &) const = default;
};

__attribute__((noinline)) TwoDoubles twoDoubles(double x, double y) { return {x * 2, y - 1}; }
__attribute__((noinline)) TwoFloats twoFloats(float x, float y) { return {y, x / 4}; }
__attribute__((noinline)) TwoWords twoWords(uint64_t a, uint64_t b) { return {b << 1, ~a}; }
__attribute__((noinline)) WordAndDouble wordAndDouble(uint64_t w, double d) { return {w + 1, -d}; }
__attribute__((noinline)) InMemory inMemory(uint64_t seed) {
  return {{seed, seed * 2, seed * 3, seed * 4, seed * 5}};
}
__attribute__((noinline)) long double scaledLongDouble(long double x, int k) {
  return x * k + 0.1L;
}
__attribute__((noinline)) _Complex long double complexLongDouble(long double re, long double im) {
  _Complex long double z = re;
  __imag__ z = im * 3;
  return z * z;
}

__attribute__((noinline)) int formatInto(char *out, size_t size, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(out, size, format, ap);
  va_end(ap);
  return n;
}

// Each level calls the next through the gate; a level that gets anything but its callee's own
// results passes on a poisoned result.
struct Level {
  uint64_t depth;
  double scaled;
  bool operator==(const Level &) const = default;
};
__attribute__((noinline)) Level nestedLevel(uint64_t depth) {
  if (depth == kLevels)
    return {depth, depth * 1.5};
  Level inner = throughGate(&nestedLevel, depth + 1);
  if (!(inner == Level{depth + 1, (depth + 1) * 1.5}))
    return {~uint64_t{0}, 0};
  return {depth, depth * 1.5};
}

__attribute__((noinline)) uint64_t catchingLevel(uint64_t depth) {
  if (depth == kLevels)
    return depth;
  try {
    return throughGate(&catchingLevel, depth + 1);
  } catch (const HandlerError &e) {
    return 1000 + e.depth;
  }
}

// Throws from the callee `levels` gate calls down; every level on the way would catch it.
__attribute__((noinline)) uint64_t throwsFromBelow(uint64_t levels) {
  if (levels == 0)
    throw std::runtime_error("from the callee");
  try {
    return throughGate(&throwsFromBelow, levels - 1);
  } catch (...) {
    std::puts("caught by a caller");
    return 0;
  }
}

// Values that the callee-saved tests hold in registers; volatile so that the compiler must keep
// what it loaded rather than load it again after the call.
volatile uint64_t gWords[12] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66,
                                0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc};
volatile double gDoubles[8] = {1.5, 2.5, 3.5, 4.5, 5.5, 6.5, 7.5, 8.5};

__attribute__((noinline)) void opaque() { asm volatile("" ::: "memory"); }

// More live values across a call than there are callee-saved registers, so the callee overwrites
// every one of them (and puts them back, as the standard says).
__attribute__((noinline)) uint64_t usesEveryCalleeSavedRegister(uint64_t seed) {
  uint64_t w0 = gWords[0] + seed, w1 = gWords[1] + seed, w2 = gWords[2] + seed,
           w3 = gWords[3] + seed, w4 = gWords[4] + seed, w5 = gWords[5] + seed,
           w6 = gWords[6] + seed, w7 = gWords[7] + seed, w8 = gWords[8] + seed,
           w9 = gWords[9] + seed, w10 = gWords[10] + seed, w11 = gWords[11] + seed;
  double d0 = gDoubles[0] + seed, d1 = gDoubles[1] + seed, d2 = gDoubles[2] + seed,
         d3 = gDoubles[3] + seed, d4 = gDoubles[4] + seed, d5 = gDoubles[5] + seed,
         d6 = gDoubles[6] + seed, d7 = gDoubles[7] + seed;
  opaque();
  return w0 ^ w1 ^ w2 ^ w3 ^ w4 ^ w5 ^ w6 ^ w7 ^ w8 ^ w9 ^ w10 ^ w11 ^
         static_cast<uint64_t>(d0 + d1 + d2 + d3 + d4 + d5 + d6 + d7);
}

// Holds the values of gWords and gDoubles live across gate calls and counts those that did not
// come back unchanged, on a normal return or after catching the handler's exception. Each round
// passes every value through an operation the compiler cannot see through, so it must keep all
// of them across each call, and it keeps them in callee-saved registers (GCC spills rather than
// use d8 to d15 in a function that catches, hence the two variants).
volatile uint64_t gRounds = 3, gZero = 0;
volatile double gOne = 1.0;
template <bool kHandlerThrows> __attribute__((noinline)) uint64_t changedAcrossTheGate() {
  uint64_t w0 = gWords[0], w1 = gWords[1], w2 = gWords[2], w3 = gWords[3], w4 = gWords[4],
           w5 = gWords[5], w6 = gWords[6], w7 = gWords[7], w8 = gWords[8], w9 = gWords[9],
           w10 = gWords[10], w11 = gWords[11];
  double d0 = gDoubles[0], d1 = gDoubles[1], d2 = gDoubles[2], d3 = gDoubles[3],
         d4 = gDoubles[4], d5 = gDoubles[5], d6 = gDoubles[6], d7 = gDoubles[7];
  uint64_t changed = 0;
  for (uint64_t round = 0; round < gRounds; ++round) {
    if constexpr (kHandlerThrows) {
      try {
        throughGate(&usesEveryCalleeSavedRegister, round);
      } catch (const HandlerError &) {
      }
    } else {
      throughGate(&usesEveryCalleeSavedRegister, round);
    }
    const uint64_t zero = gZero;
    const double one = gOne;
    w0 ^= zero, w1 ^= zero, w2 ^= zero, w3 ^= zero, w4 ^= zero, w5 ^= zero, w6 ^= zero;
    w7 ^= zero, w8 ^= zero, w9 ^= zero, w10 ^= zero, w11 ^= zero;
    d0 *= one, d1 *= one, d2 *= one, d3 *= one, d4 *= one, d5 *= one, d6 *= one, d7 *= one;
    changed += (w0 != 0x11) + (w1 != 0x22) + (w2 != 0x33) + (w3 != 0x44) + (w4 != 0x55) +
               (w5 != 0x66) + (w6 != 0x77) + (w7 != 0x88) + (w8 != 0x99) + (w9 != 0xaa) +
               (w10 != 0xbb) + (w11 != 0xcc) + (d0 != 1.5) + (d1 != 2.5) + (d2 != 3.5) +
               (d3 != 4.5) + (d4 != 5.5) + (d5 != 6.5) + (d6 != 7.5) + (d7 != 8.5);
  }
  return changed;
}

struct Walk {
  void *functions[64];
  unsigned count;
} gWalk;

_Unwind_Reason_Code collectFrame(_Unwind_Context *frame, void *) {
  gWalk.functions[gWalk.count++] =
      _Unwind_FindEnclosingFunction(reinterpret_cast<void *>(_Unwind_GetIP(frame)));
  return gWalk.count < 64 ? _URC_NO_REASON : _URC_END_OF_STACK;
}
__attribute__((noinline)) uint64_t walksTheStack(uint64_t) {
  gWalk.count = 0;
  _Unwind_Backtrace(collectFrame, nullptr);
  return gWalk.count;
}
__attribute__((noinline)) uint64_t callsTheWalker() {
  return throughGate(&walksTheStack, 0) + 1; // not a tail call: this frame stays on the stack
}

template <typename R, typename... P, typename... A>
void expectSameAsDirect(const char *what, R (*callee)(P...), A... args) {
  SCOPED_TRACE(what);
  R direct = callee(args...);
  R gated = throughGate(callee, args...);
  EXPECT_TRUE(direct == gated);
}


// --- Tests -------------------------------------------------------------------------------------

TEST_F(CallGate, ArgumentsArriveAsInADirectCall) {
  const uint64_t words[9] = {0x1010101010101010, 2, 3, 4, 5, 6, 7, 0x8080808080808080,
                             0x9090909090909090};
  uint64_t result = throughGate(&nineWordsTwoDoubles, words[0], words[1], 1.25, words[2],
                                words[3], words[4], words[5], -7.5, words[6], words[7], words[8]);
  EXPECT_EQ(result, words[0] * 3 + words[8]);
  for (unsigned i = 0; i < 9; ++i)
    EXPECT_EQ(gSeen.words[i], words[i]) << "argument " << i;
  EXPECT_EQ(gSeen.doubles[0], 1.25);
  EXPECT_EQ(gSeen.doubles[1], -7.5);

  // The handler's view: register arguments in order, and programSp at the first one passed on
  // the stack, where the frame code records the stack-passed arguments from.
  const HandlerView &view = tViews[0];
  for (unsigned i = 0; i < kIntArgRegisters; ++i)
    EXPECT_EQ(view.intArgs[i], words[i]) << "register argument " << i;
  EXPECT_EQ(view.floatArgs[0], 1.25);
  EXPECT_EQ(view.floatArgs[1], -7.5);
  EXPECT_EQ(view.firstStackWord, words[kIntArgRegisters]);
  EXPECT_EQ(view.resultWords[0], result);
}

TEST_F(CallGate, ResultsReachTheCallerAsFromADirectCall) {
  expectSameAsDirect("two doubles", &twoDoubles, 1.5, -2.25);
  expectSameAsDirect("two floats", &twoFloats, 3.0f, 10.0f);
  expectSameAsDirect("two words", &twoWords, uint64_t{7}, uint64_t{0xfedcba9876543210});
  expectSameAsDirect("a word and a double", &wordAndDouble, uint64_t{41}, 0.125);
  expectSameAsDirect("through the hidden result pointer", &inMemory, uint64_t{11});

  EXPECT_TRUE((throughGate(&twoWords, uint64_t{1}, uint64_t{2}) == TwoWords{4, ~uint64_t{1}}));
  EXPECT_EQ(tViews[0].resultWords[0], 4u);
  EXPECT_EQ(tViews[0].resultWords[1], ~uint64_t{1});
  throughGate(&twoDoubles, 1.5, -2.25);
  EXPECT_EQ(tViews[0].resultDoubles[0], 3.0);
  EXPECT_EQ(tViews[0].resultDoubles[1], -3.25);
}

TEST_F(CallGate, LongDoubleResultsLeaveTheX87StackAsADirectCallDoes) {
  if (!kGateCarriesLongDouble)
    GTEST_SKIP() << "a long double does not pass the gate on this architecture";
  // More rounds than the x87 stack has registers: one left behind or missing would show.
  long double direct = 0, gated = 0;
  for (int k = 0; k < 20; ++k) {
    throughGate(&twoDoubles, 1.0, 2.0);
    direct += scaledLongDouble(1.0L / 3, k);
    gated += throughGate(&scaledLongDouble, 1.0L / 3, k);
  }
  EXPECT_EQ(direct, gated);
  EXPECT_EQ(tViews[0].resultLongDoubles[0], scaledLongDouble(1.0L / 3, 19));

  _Complex long double z = complexLongDouble(1.0L / 7, 2.5L);
  EXPECT_TRUE(z == throughGate(&complexLongDouble, 1.0L / 7, 2.5L));
  EXPECT_EQ(tViews[0].resultLongDoubles[0], __real__ z);
  EXPECT_EQ(tViews[0].resultLongDoubles[1], __imag__ z);
}

TEST_F(CallGate, VariadicCalleeReadsEveryArgument) {
  // Nine doubles and seven words: the last of each kind lies on the stack on both architectures.
  const char *format = "%d %.3f %s %.3f %ld %.3f %.3f %.3f %.3f %.3f %.3f %.3f %c";
  // The gated call comes first: a direct call before it would leave the same values in the
  // stack slots where a callee that skipped its register save area would find them.
  char direct[256], gated[256];
  int gatedLength = throughGate(&formatInto, gated, sizeof gated, format, 1, 0.5, "two", 3.25,
                                4L, 5.5, 6.5, 7.5, 8.5, 9.5, 10.5, 11.5, 'z');
  int directLength = formatInto(direct, sizeof direct, format, 1, 0.5, "two", 3.25, 4L, 5.5,
                                6.5, 7.5, 8.5, 9.5, 10.5, 11.5, 'z');
  EXPECT_EQ(gatedLength, directLength);
  EXPECT_STREQ(gated, direct);
}

TEST_F(CallGate, NestedCallsEachGetTheirOwnResults) {
  EXPECT_EQ(throughGate(&nestedLevel, 1), (Level{1, 1.5}));
  for (unsigned depth = 0; depth < kLevels; ++depth) {
    EXPECT_EQ(tViews[depth].intArgs[0], depth + 1) << "depth " << depth;
    EXPECT_EQ(tViews[depth].resultWords[0], depth + 1) << "depth " << depth;
    EXPECT_EQ(tViews[depth].programSpAfterCall, tViews[depth].programSp) << "depth " << depth;
  }
  EXPECT_EQ(gate.context().runtimeSp, gate.top());
}

TEST_F(CallGate, CalleeSavedRegistersSurvive) {
  EXPECT_EQ(changedAcrossTheGate<false>(), 0u) << "normal return";
  tThrowAtDepth = 0;
  EXPECT_EQ(changedAcrossTheGate<true>(), 0u) << "the handler throws";
}

TEST_F(CallGate, HandlerExceptionTravelsIntoTheInstrumentedCaller) {
  // Thrown by the handler at `throwAt` and caught by the level that made that call: the test
  // itself for depth 0, a callee run by an outer handler otherwise.
  for (unsigned throwAt : {0u, 4u}) {
    SCOPED_TRACE(throwAt);
    tThrowAtDepth = static_cast<int>(throwAt);
    uint64_t result = 0;
    try {
      result = throughGate(&catchingLevel, 1);
    } catch (const HandlerError &e) {
      result = 1000 + e.depth;
    }
    EXPECT_EQ(result, 1000 + throwAt);
    EXPECT_EQ(gate.context().runtimeSp, gate.top());
    tThrowAtDepth = -1;
    EXPECT_EQ(throughGate(&catchingLevel, 1), kLevels);
  }
}

TEST_F(CallGate, UnwindingFromACalleeReachesTheInstrumentedCaller) {
  uint64_t frames = callsTheWalker();
  EXPECT_EQ(frames, gWalk.count + 1);
  auto indexOf = [](const void *function) {
    for (unsigned i = 0; i < gWalk.count; ++i)
      if (gWalk.functions[i] == function)
        return static_cast<int>(i);
    return -1;
  };
  int callee = indexOf(reinterpret_cast<void *>(&walksTheStack));
  int onProgramStack = indexOf(reinterpret_cast<void *>(&callOnProgramStack));
  int handler = indexOf(reinterpret_cast<void *>(&testHandler));
  int caller = indexOf(reinterpret_cast<void *>(&callsTheWalker));
  EXPECT_EQ(callee, 0);
  EXPECT_GT(onProgramStack, callee);
  EXPECT_GT(handler, onProgramStack);
  EXPECT_GT(caller, handler);
  EXPECT_GT(static_cast<int>(gWalk.count), caller + 1) << "the walk stopped at the caller";
}

TEST_F(CallGate, CalleeExceptionEndsTheProcess) {
  struct Case {
    const char *name;
    void (*body)();
    const char *afterTheMessage;
  } cases[] = {
      {"nobody catches", [] { throughGate(&throwsFromBelow, 0); }, ""},
      {"every caller would catch",
       [] {
         try {
           throughGate(&throwsFromBelow, 3);
         } catch (...) {
           std::puts("caught by the caller");
         }
       },
       ""},
      // The program's exit-time code is instrumented too, so it still calls through the gate.
      {"exit handlers call through the gate",
       [] {
         atexit([] { std::printf("at exit %d\n", throughGate(&nestedLevel, 1) == Level{1, 1.5}); });
         throughGate(&throwsFromBelow, 3);
       },
       "at exit 1\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    tolvan::test::ChildOutcome outcome = tolvan::test::runInChild(c.body);
    EXPECT_TRUE(WIFEXITED(outcome.status));
    EXPECT_EQ(WEXITSTATUS(outcome.status), 1);
    EXPECT_EQ(outcome.output, std::string("Error: Tolvan does not yet support exception handling "
                                          "on ARM.\n") +
                                  c.afterTheMessage);
  }
}

// --- The direct road ---------------------------------------------------------------------------

// Names `callee` as instrumented code does before a gate call: through the call expression's
// callee, or through CurFuncBox (a call through a pointer).
void nameCallee(bool byExpression, CodePointer callee) {
  static thread_local FuncBox box;
  static thread_local CallExpr call;
  box = FuncBox{};
  box.function = callee;
  call = CallExpr{};
  call.callee = &box;
  if (byExpression)
    CurCallExpr = &call;
  else
    CurFuncBox = &box;
}
template <typename F, typename... A>
auto directThroughGate(bool byExpression, F *callee, A... args) {
  nameCallee(byExpression, reinterpret_cast<CodePointer>(callee));
  return throughGate(callee, args...);
}

// A gate entry on a thread that is inside the run-time (a signal handler that interrupted it), or
// on one without a context, runs the callee with every argument as the caller passed it (the
// register ones of both kinds, those on the stack, and a variadic call's vector count) and leaves
// the handler, the context and the runtime stack alone.
TEST(CallGateDirectRoad, CalleeRunsWithTheCallersArgumentsAndNothingElseIsTouched) {
  const struct {
    const char *name;
    bool withContext;
    bool byExpression;
  } cases[] = {
      {"mark set, callee from the call expression", true, true},
      {"mark set, callee from CurFuncBox", true, false},
      {"no context, callee from CurFuncBox", false, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    GateThread gate;
    gate.context().runtimeSp = kInsideRuntime;
    if (!c.withContext)
      setCallContext(nullptr);
    CallContext before = gate.context();
    tHandlerRuns = 0;

    const uint64_t words[9] = {0x1010101010101010, 2, 3, 4, 5, 6, 7, 0x8080808080808080,
                               0x9090909090909090};
    uint64_t result = directThroughGate(c.byExpression, &nineWordsTwoDoubles, words[0], words[1],
                                        1.25, words[2], words[3], words[4], words[5], -7.5,
                                        words[6], words[7], words[8]);
    EXPECT_EQ(result, words[0] * 3 + words[8]);
    for (unsigned i = 0; i < 9; ++i)
      EXPECT_EQ(gSeen.words[i], words[i]) << "argument " << i;
    EXPECT_EQ(gSeen.doubles[0], 1.25);
    EXPECT_EQ(gSeen.doubles[1], -7.5);

    const char *format = "%d %.3f %s %.3f %ld %.3f %.3f %.3f %.3f %.3f %.3f %.3f %c";
    char direct[256], gated[256];
    int gatedLength = directThroughGate(c.byExpression, &formatInto, gated, sizeof gated, format,
                                        1, 0.5, "two", 3.25, 4L, 5.5, 6.5, 7.5, 8.5, 9.5, 10.5,
                                        11.5, 'z');
    int directLength = formatInto(direct, sizeof direct, format, 1, 0.5, "two", 3.25, 4L, 5.5,
                                  6.5, 7.5, 8.5, 9.5, 10.5, 11.5, 'z');
    EXPECT_EQ(gatedLength, directLength);
    EXPECT_STREQ(gated, direct);
    EXPECT_TRUE((directThroughGate(c.byExpression, &twoDoubles, 1.5, -2.25) ==
                 TwoDoubles{3.0, -3.25}));

    EXPECT_EQ(tHandlerRuns, 0u);
    EXPECT_EQ(CurCallExpr, nullptr);
    EXPECT_EQ(CurFuncBox, nullptr);
    EXPECT_EQ(std::memcmp(&before, &gate.context(), sizeof before), 0) << "the context changed";
    tCallee = nullptr;
  }
}

// While a pack routine runs the mark stays set: a signal handler's call made then takes the
// direct road, and the callee after the routine still finds the call's own arguments.
__attribute__((noinline)) void packRoutineInterrupted() {
  EXPECT_TRUE((directThroughGate(false, &twoWords, uint64_t{5}, uint64_t{6}) ==
               TwoWords{12, ~uint64_t{5}}));
}
void packingHandler() {
  ++tHandlerRuns;
  void (*callee)() = std::exchange(tCallee, nullptr);
  callPackRoutine(&packRoutineInterrupted);
  callOnProgramStack(callee);
}

TEST(CallGateDirectRoad, ACallWhileAPackRoutineRunsLeavesTheSavedArgumentsAlone) {
  GateThread gate(&packingHandler);
  tHandlerRuns = 0;
  const uint64_t words[9] = {11, 12, 13, 14, 15, 16, 17, 18, 19};
  EXPECT_EQ(throughGate(&nineWordsTwoDoubles, words[0], words[1], 0.75, words[2], words[3],
                        words[4], words[5], 8.5, words[6], words[7], words[8]),
            words[0] * 3 + words[8]);
  for (unsigned i = 0; i < 9; ++i)
    EXPECT_EQ(gSeen.words[i], words[i]) << "argument " << i;
  EXPECT_EQ(gSeen.doubles[0], 0.75);
  EXPECT_EQ(gSeen.doubles[1], 8.5);
  EXPECT_EQ(tHandlerRuns, 1u);
  EXPECT_EQ(gate.context().runtimeSp, gate.top());
}

TEST(CallGateThreads, EachThreadHasItsOwnContext) {
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&failures] {
      GateThread gate;
      for (int round = 0; round < 200; ++round)
        if (!(throughGate(&nestedLevel, 1) == Level{1, 1.5}) ||
            gate.context().runtimeSp != gate.top())
          failures.fetch_add(1, std::memory_order_relaxed);
    });
  for (std::thread &thread : threads)
    thread.join();
  EXPECT_EQ(failures.load(), 0);
}

} // namespace
