//===- recorder/calls/call_gate.h - The call gate between the program and the call handler --------===//
//
// The instrumented program calls `tolvan.callFrame` in place of each callee, with the callee's own
// arguments. The gate (arch/<arch>/gate.S) saves the argument registers in the thread's
// CallContext, leaves the program's stack for the thread's runtime stack and runs the context's
// handler there. When the handler returns, the gate goes back to the program's stack and returns
// the results that the last function run by callOnProgramStack left, exactly as if the callee had
// been called directly. Callee-saved registers pass unchanged because the handler keeps them by the
// procedure-call standard.
//
// The handler's side of the contract:
//   - It is called with no arguments on the runtime stack; its result is ignored.
//   - It finds the call in the saved context: stackArgs gives the program's stack-passed
//     arguments, savedIntArg and savedDoubleArg the register arguments. A function that it runs
//     through callOnProgramStack can enter the gate again, which overwrites the saved arguments
//     (programSp is put back when the function returns); so it reads what it needs first.
//   - It runs the callee (or a replacement, or a pack routine) with callOnProgramStack, which
//     gives the function exactly the call's registers and stack. The caller receives the results
//     of the last function so run; callWithSavedResults passes them to a routine as arguments.
//   - An exception that it throws travels on into the instrumented caller, on the caller's own
//     stack, as if the callee had thrown it. An exception that leaves a function run by
//     callOnProgramStack ends the process (exceptionStop).
//   - A non-local exit (longjmp, siglongjmp out of a signal handler) past the gate abandons the
//     handler runs it jumps over: their callOnProgramStack never returns. The gate keeps each
//     entry's frame (return address, and the level to which its leave puts runtimeSp back) where
//     gateFrame points, so the handler can see the abandoned runs at the next call or return and
//     end them, raising that level to the outermost abandoned entry's (recorder/calls/call_handler.cpp).
//
// A gate entry on a thread without a context, or while the thread's inside mark is set (the
// runtime stack is in use: a signal handler interrupted the run-time, recorder/threads/runtime_mark.h),
// runs the callee directly instead, with the caller's registers and stack, and no handler.
//
//===----------------------------------------------------------------------------------------===//
#pragma once

#include "call_context.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace tolvan {

/// What the gate runs on the runtime stack for every call: `handleCallFrame`.
using CallHandler = void (*)();

static_assert(sizeof(CallContext) == 256, "the context is 256 bytes of runtimeThreadState");
static_assert(std::is_standard_layout_v<CallContext>);
static_assert(offsetof(CallContext, runtimeSp) == 0 && offsetof(CallContext, programSp) == 8 &&
              offsetof(CallContext, handler) == 16 && offsetof(CallContext, gateFrame) == 24);
static_assert(std::is_same_v<decltype(CallContext::handler), CallHandler>);

extern "C" {

/// The gate's exported entry, reached only by instrumented calls with the callee's prototype.
void callFrameEntry() __asm__("tolvan.callFrame");

/// Runs `function` on the program's stack with the saved argument registers and stack pointer, and
/// stores its result registers in the context. Called by the handler, on the runtime stack; while
/// the function runs, a gate entry starts its handler below the caller's runtime frames.
__attribute__((visibility("hidden"))) void callOnProgramStack(void (*function)());

/// Runs a pack routine as callOnProgramStack runs a function, but with the thread's inside mark
/// kept (recorder/threads/runtime_mark.h): it runs no recorded code, and the saved arguments that it reads
/// must still be there for the callee after it, whatever a signal handler does meanwhile.
__attribute__((visibility("hidden"))) void callPackRoutine(void (*routine)());

/// Calls `routine` on the current stack with the saved results as its arguments, as
/// `void routine(uint64_t word0, uint64_t word1, double fp0, double fp1)`; on x86_64 the two x87
/// results follow as two `long double` arguments. This is how a result-pack routine receives the
/// call's result registers.
__attribute__((visibility("hidden"))) void callWithSavedResults(void (*routine)());

/// Where a function run by callOnProgramStack returns to: the return address of a call that it
/// makes through the gate as a tail call.
extern const char callOnProgramStackReturn[] __attribute__((visibility("hidden")));
/// The same for a function run by the gate's fast road, from Idle and from MemoryOff (on AArch64,
/// which has no fast road, callOnProgramStackReturn).
extern const char fastRoadIdleReturn[] __attribute__((visibility("hidden")));
extern const char fastRoadOffReturn[] __attribute__((visibility("hidden")));

/// Publishes `context` as the calling thread's call context. The context's runtimeSp (the top of
/// the thread's runtime stack, 16-byte aligned) and handler must be set before the thread enters
/// the gate; a thread without a context calls its callees directly.
__attribute__((visibility("hidden"))) void setCallContext(CallContext *context);

/// Prints "Error: Tolvan does not yet support exception handling on ARM." on standard output and
/// ends the process with status 1: what becomes of an exception that leaves a function run by
/// callOnProgramStack.
[[noreturn]] __attribute__((visibility("hidden"))) void exceptionStop();
}

/// The program's stack-passed arguments of the call at the gate.
inline const uint8_t *stackArgs(const CallContext &context) {
  return reinterpret_cast<const uint8_t *>(context.programSp);
}

/// Integer or pointer argument `i` (below kIntArgRegisters) as passed in its register.
inline uint64_t savedIntArg(const CallContext &context, unsigned i) { return context.argX[i]; }

/// Floating-point argument `i` (below kFloatArgRegisters) as passed in its register.
inline double savedDoubleArg(const CallContext &context, unsigned i) {
  return std::bit_cast<double>(context.argD[i]);
}

/// The return address into the instrumented caller of the gate entry whose frame is at
/// `gateFrame` (the context's gateFrame for the innermost entry).
inline uint64_t gateReturnAddress(uint64_t gateFrame) {
  return *reinterpret_cast<const uint64_t *>(gateFrame + TOLVAN_GATE_RETURN);
}

/// The level to which that entry's leave puts runtimeSp back: the entry's own runtimeSp unless
/// the handler raises it.
inline uint64_t &gateLeaveLevel(uint64_t gateFrame) {
  return *reinterpret_cast<uint64_t *>(gateFrame + TOLVAN_GATE_LEAVE_SP);
}

/// Integer result register `i` (0 or 1) as the last function run by callOnProgramStack left it.
inline uint64_t resultWord(const CallContext &context, unsigned i) { return context.resultX[i]; }

/// Floating-point result register `i` (0 or 1) likewise.
inline double resultDouble(const CallContext &context, unsigned i) {
  return std::bit_cast<double>(context.resultD[i]);
}

} // namespace tolvan
