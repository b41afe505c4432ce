//===- arch/aarch64/call_context.h - The call gate's per-thread block on AArch64 ------------===//
//
// The layout is a format shared by gate.S and the C++ side, so the byte offsets are written once
// as macros that the assembly reads and the struct below is pinned to them.
//
//   +0    runtimeSp   runtime stack pointer from which the next handler run starts
//   +8    programSp   the program's stack pointer at the gate: the first stack-passed argument
//   +16   handler     the function that the gate runs on the runtime stack
//   +24   gateFrame   the frame of the innermost gate entry on the runtime stack
//   +32   resultX     x0, x1 as the last function run by callOnProgramStack left them
//   +48   resultD     d0, d1 likewise
//   +64   argX        x0 to x9 at the gate: eight arguments, the indirect result address, x9
//   +144  unrecordedSp  the program's stack pointer at the innermost open unrecorded run's
//                       entry, all ones (or 0, taken for unknown) while none is open
//   +152  unrecordedRun that run's record (recorder/calls/unrecorded_run.h), or null
//   +160  (32 bytes)  reserved
//   +192  argD        d0 to d7 at the gate (the low 64 bits of v0 to v7)
//
// The gate's frame on the runtime stack, which the handler reads through gateFrame: the return
// address into the instrumented caller, and the level to which the gate's leave puts runtimeSp
// back (the entry's runtimeSp, which the handler raises when the runs a non-local exit abandoned
// are ended; recorder/calls/call_handler.cpp).
//
// Only these registers pass the gate: the upper halves of v0 to v7 (a `long double`, which is
// binary128 in q0, among them) and results in x2 to x7 or d2 to d7 do not.
//
//===----------------------------------------------------------------------------------------===//
#pragma once

#define TOLVAN_CTX_RUNTIME_SP 0
#define TOLVAN_CTX_PROGRAM_SP 8
#define TOLVAN_CTX_HANDLER 16
#define TOLVAN_CTX_GATE_FRAME 24
#define TOLVAN_CTX_RESULT_X 32
#define TOLVAN_CTX_RESULT_D 48
#define TOLVAN_CTX_ARG_X 64
#define TOLVAN_CTX_UNRECORDED_SP 144
#define TOLVAN_CTX_UNRECORDED_RUN 152
#define TOLVAN_CTX_ARG_D 192

#define TOLVAN_GATE_CONTEXT 0
#define TOLVAN_GATE_RETURN 8
#define TOLVAN_GATE_PROGRAM_SP 16
#define TOLVAN_GATE_LEAVE_SP 24
#define TOLVAN_GATE_FRAME 32

#ifndef __ASSEMBLER__
#include <cstddef>
#include <cstdint>

namespace tolvan {

/// Integer and pointer arguments passed in registers; the next one is the first on the stack.
inline constexpr unsigned kIntArgRegisters = 8;
/// Floating-point arguments passed in registers.
inline constexpr unsigned kFloatArgRegisters = 8;
/// A `long double` (binary128, in q0 as an argument or a result) does not pass the gate.
inline constexpr bool kGateCarriesLongDouble = false;

struct alignas(16) CallContext {
  uint64_t runtimeSp;
  uint64_t programSp;
  void (*handler)();
  uint64_t gateFrame;
  uint64_t resultX[2]; ///< x0, x1
  uint64_t resultD[2]; ///< bits of d0, d1
  uint64_t argX[10];   ///< x0 to x9
  uint64_t unrecordedSp;
  uint64_t unrecordedRun;
  uint64_t reserved160[4];
  uint64_t argD[8]; ///< bits of d0 to d7
};

static_assert(sizeof(CallContext) == 256);
static_assert(offsetof(CallContext, runtimeSp) == TOLVAN_CTX_RUNTIME_SP &&
              offsetof(CallContext, programSp) == TOLVAN_CTX_PROGRAM_SP &&
              offsetof(CallContext, handler) == TOLVAN_CTX_HANDLER &&
              offsetof(CallContext, gateFrame) == TOLVAN_CTX_GATE_FRAME &&
              offsetof(CallContext, resultX) == TOLVAN_CTX_RESULT_X &&
              offsetof(CallContext, resultD) == TOLVAN_CTX_RESULT_D &&
              offsetof(CallContext, argX) == TOLVAN_CTX_ARG_X &&
              offsetof(CallContext, unrecordedSp) == TOLVAN_CTX_UNRECORDED_SP &&
              offsetof(CallContext, unrecordedRun) == TOLVAN_CTX_UNRECORDED_RUN &&
              offsetof(CallContext, argD) == TOLVAN_CTX_ARG_D);

} // namespace tolvan
#endif
