//===- arch/aarch64/gate.S - The call gate and its companion routines on AArch64 ------------===//
//
// The instrumented program branches with link to tolvan.callFrame with the callee's arguments in
// x0 to x9 and d0 to d7 and its stack arguments at sp. The gate keeps them in the thread's
// CallContext, runs the handler on the thread's runtime stack, and returns the results that
// callOnProgramStack saved. The offsets of the context are in call_context.h.
//
// How the frames here describe themselves to the unwinder, and the exception tables and data both
// gates share, are in arch/gate_common.inc.
//
//===----------------------------------------------------------------------------------------===//
#include "arch/gate_common.inc"
#include "call_context.h"
#include "recorder/calls/gate_offsets.h"

// The gate's frame on the runtime stack (call_context.h): the context address, the return
// address into the instrumented caller, the program's stack pointer and the level for runtimeSp
// at the leave.
#define GATE_CONTEXT TOLVAN_GATE_CONTEXT
#define GATE_LR TOLVAN_GATE_RETURN
#define GATE_PROGRAM_SP TOLVAN_GATE_PROGRAM_SP
#define GATE_LEAVE_SP TOLVAN_GATE_LEAVE_SP
#define GATE_FRAME TOLVAN_GATE_FRAME
#if GATE_LEAVE_SP != GATE_PROGRAM_SP + 8
#error "the program's stack pointer and the leave level are stored and loaded as a pair"
#endif

// DWARF register numbers.
#define DW_LR 30
#define DW_SP 31

// \off := the offset of `callContext` from the thread pointer, read from the GOT where the loader
// put it (initial-exec: no resolver call); \tp := the thread pointer.
.macro CONTEXT_SLOT off, tp
  adrp \off, :gottprel:callContext
  ldr \off, [\off, #:gottprel_lo12:callContext]
  mrs \tp, tpidr_el0
.endm

// Stores (stp) or loads (ldp) the carried argument registers at the context in \ctx.
.macro ARGUMENTS op, ctx
  \op x0, x1, [\ctx, #TOLVAN_CTX_ARG_X]
  \op x2, x3, [\ctx, #TOLVAN_CTX_ARG_X + 16]
  \op x4, x5, [\ctx, #TOLVAN_CTX_ARG_X + 32]
  \op x6, x7, [\ctx, #TOLVAN_CTX_ARG_X + 48]
  \op x8, x9, [\ctx, #TOLVAN_CTX_ARG_X + 64]
  \op d0, d1, [\ctx, #TOLVAN_CTX_ARG_D]
  \op d2, d3, [\ctx, #TOLVAN_CTX_ARG_D + 16]
  \op d4, d5, [\ctx, #TOLVAN_CTX_ARG_D + 32]
  \op d6, d7, [\ctx, #TOLVAN_CTX_ARG_D + 48]
.endm

// The gate's frame as seen from the handler call: the caller's sp is kept in the frame, and so
// is the return address.
.macro GATE_FRAME_CFI
  CFI_CFA_LOADED_FROM DW_SP, GATE_PROGRAM_SP
  CFI_SAVED_AT DW_LR, DW_SP, GATE_LR
.endm

// Pops the gate's frame, moves back to the program's stack and only then gives the runtime stack
// back, leaving the frame's level in runtimeSp for the next handler run (the entry's runtimeSp, or
// above it once the handler ended runs that a non-local exit abandoned). Leaves the context in x10
// and the return address in x30; uses x9 and x11.
.macro LEAVE_GATE_FRAME
  ldp x11, x9, [sp, #GATE_PROGRAM_SP]
  .cfi_def_cfa x11, 0
  ldp x10, x30, [sp, #GATE_CONTEXT]
  .cfi_restore DW_LR
  mov sp, x11
  .cfi_def_cfa sp, 0
  str x9, [x10, #TOLVAN_CTX_RUNTIME_SP]
.endm

  .text

  .p2align 2
  .globl tolvan.callFrame // TOLVAN_EXPORT("tolvan.callFrame")
  .type tolvan.callFrame, %function
tolvan.callFrame:
  .cfi_startproc
  // No fast road here: handleCallFrame takes Idle and MemoryOff first (arch/x86_64/gate.S says
  // why only x86_64 has one in assembly).
  b callGate
  .cfi_endproc
  .size tolvan.callFrame, . - tolvan.callFrame

  .p2align 2
  .type callGate, %function
callGate:
  .cfi_startproc
  CFI_CXX_PERSONALITY .Lgate_lsda
  // Nothing but x10, x11 and the intra-call scratch registers x16 and x17 may change before the
  // arguments are kept.
  CONTEXT_SLOT x10, x11
  ldr x10, [x11, x10]
  cbz x10, directRoad
  ldr x16, [x10, #TOLVAN_CTX_RUNTIME_SP]
  cmp x16, #TOLVAN_INSIDE_RUNTIME
  b.ls directRoad
  mov x11, #TOLVAN_INSIDE_RUNTIME
  str x11, [x10, #TOLVAN_CTX_RUNTIME_SP]
  ARGUMENTS stp, x10
  mov x11, sp
  str x11, [x10, #TOLVAN_CTX_PROGRAM_SP]
  stp x11, x16, [x16, #(GATE_PROGRAM_SP - GATE_FRAME)]
  stp x10, x30, [x16, #-GATE_FRAME]!
  str x16, [x10, #TOLVAN_CTX_GATE_FRAME]
  mov sp, x16
  GATE_FRAME_CFI
  .cfi_remember_state
.Lgate_call:
  bl runHandler
.Lgate_call_end:
  // The results are read while the context is still this entry's own.
  ldr x10, [sp, #GATE_CONTEXT]
  ldp x0, x1, [x10, #TOLVAN_CTX_RESULT_X]
  ldp d0, d1, [x10, #TOLVAN_CTX_RESULT_D]
  LEAVE_GATE_FRAME
  ret

  // The handler threw; x0 is the exception. Registers and sp are as at the handler call.
.Lgate_unwind:
  .cfi_restore_state
  LEAVE_GATE_FRAME
  // The caller's view of a call in progress: the return address just below its sp.
  stp x10, x30, [sp, #-16]!
  .cfi_def_cfa_offset 16
  .cfi_offset DW_LR, -8
.Lgate_resume:
  bl _Unwind_Resume
.Lgate_resume_end:
  brk #0x3e8
  .cfi_endproc
  .size callGate, . - callGate

  GATE_CLEANUP_TABLE .Lgate_lsda, callGate, .Lgate_call, .Lgate_call_end, .Lgate_unwind, \
    .Lgate_resume, .Lgate_resume_end

// \reg := the address of the thread-local \symbol (initial-exec); uses \tp.
.macro THREAD_LOCAL_ADDRESS reg, symbol, tp
  adrp \reg, :gottprel:\symbol
  ldr \reg, [\reg, #:gottprel_lo12:\symbol]
  mrs \tp, tpidr_el0
  add \reg, \tp, \reg
.endm

  // The direct road: a tail branch to the callee, found as the handler finds it (the call
  // expression's callee, else CurFuncBox), with both cleared as the handler clears them. It
  // touches no record, no context and no runtime stack, and only x10, x11, x16 and x17.
  .p2align 2
  .type directRoad, %function
directRoad:
  .cfi_startproc
  THREAD_LOCAL_ADDRESS x16, tolvan.CurCallExpr, x17
  ldr x17, [x16]
  str xzr, [x16]
  cbz x17, 1f
  ldr x17, [x17, #TOLVAN_CALL_EXPR_CALLEE]
  cbnz x17, 2f
1:
  THREAD_LOCAL_ADDRESS x16, tolvan.CurFuncBox, x17
  ldr x17, [x16]
  str xzr, [x16]
2:
  ldr x16, [x17, #TOLVAN_FUNC_BOX_FUNCTION]
  br x16
  .cfi_endproc
  .size directRoad, . - directRoad

  // Calls the handler of the context in x10. A frame of its own only so that the handler's caller
  // is a signal frame for debuggers (see arch/gate_common.inc).
  .p2align 2
  .type runHandler, %function
runHandler:
  .cfi_startproc
  .cfi_signal_frame
  stp x29, x30, [sp, #-16]!
  .cfi_def_cfa_offset 16
  .cfi_offset 29, -16
  .cfi_offset DW_LR, -8
  mov x29, sp
  ldr x9, [x10, #TOLVAN_CTX_HANDLER]
  blr x9
  ldp x29, x30, [sp], #16
  .cfi_restore DW_LR
  .cfi_restore 29
  .cfi_def_cfa_offset 0
  ret
  .cfi_endproc
  .size runHandler, . - runHandler

// callOnProgramStack (release 1) and callPackRoutine (release 0): the function runs on the
// program's stack with the saved arguments. Only callOnProgramStack gives the runtime stack back
// while it runs; a pack routine runs with the thread's mark kept, so that nothing a signal
// handler does while it runs reaches the saved arguments, which the callee still needs.
.macro PROGRAM_STACK_CALL name, release
  .p2align 2
  .globl \name
  .hidden \name
  .type \name, %function
\name:
  .cfi_startproc
  .cfi_signal_frame
  CFI_CXX_PERSONALITY .L\name\()_lsda
  stp x27, x28, [sp, #-32]!
  .cfi_def_cfa_offset 32
  .cfi_offset 27, -32
  .cfi_offset 28, -24
  str x30, [sp, #16]
  .cfi_offset DW_LR, -16
  mov x28, sp
  .cfi_def_cfa x28, 32
  .cfi_remember_state
  CONTEXT_SLOT x27, x9
  ldr x27, [x9, x27]
  mov x16, x0
  ldr x9, [x27, #TOLVAN_CTX_PROGRAM_SP]
  mov sp, x9
  ARGUMENTS ldp, x27
  .if \release
  // The context is read: while the function runs, a gate entry made by it, or by a signal
  // handler that interrupts it, runs its handler below the runtime frames in use.
  str x28, [x27, #TOLVAN_CTX_RUNTIME_SP]
  .endif
.L\name\()_call:
  blr x16
.L\name\()_call_end:
  .if \release
  // The return address of the callee's call: a tail call from the callee enters the gate with it.
  .globl callOnProgramStackReturn
  .hidden callOnProgramStackReturn
  // No fast road: its callees return where the handler's do.
  .globl fastRoadIdleReturn
  .hidden fastRoadIdleReturn
  .globl fastRoadOffReturn
  .hidden fastRoadOffReturn
callOnProgramStackReturn:
fastRoadIdleReturn:
fastRoadOffReturn:
  // Claimed again before the context is written.
  mov x9, #TOLVAN_INSIDE_RUNTIME
  str x9, [x27, #TOLVAN_CTX_RUNTIME_SP]
  .endif
  // Nested gate calls overwrote the results and programSp; this call's own go back now.
  stp x0, x1, [x27, #TOLVAN_CTX_RESULT_X]
  stp d0, d1, [x27, #TOLVAN_CTX_RESULT_D]
  mov x9, sp
  str x9, [x27, #TOLVAN_CTX_PROGRAM_SP]
  mov sp, x28
  .cfi_def_cfa sp, 32
  ldr x30, [sp, #16]
  ldp x27, x28, [sp], #32
  .cfi_restore DW_LR
  .cfi_restore 27
  .cfi_restore 28
  .cfi_def_cfa_offset 0
  ret

  // Any exception out of the function; x0 is it. This runs on the program's stack, where the
  // function's frames were, so a gate entry made while the process ends still finds the runtime
  // stack free below x28 (or, from a pack routine, the mark set).
.L\name\()_catch:
  .cfi_restore_state
  bl __cxa_begin_catch
  bl exceptionStop
.L\name\()_catch_end:
  .cfi_endproc
  .size \name, . - \name

  ONE_CALL_CATCH_ALL_TABLE \name
.endm

  PROGRAM_STACK_CALL callOnProgramStack, 1
  PROGRAM_STACK_CALL callPackRoutine, 0

  .p2align 2
  .globl callWithSavedResults
  .hidden callWithSavedResults
  .type callWithSavedResults, %function
callWithSavedResults:
  .cfi_startproc
  stp x29, x30, [sp, #-16]!
  .cfi_def_cfa_offset 16
  .cfi_offset 29, -16
  .cfi_offset DW_LR, -8
  mov x29, sp
  CONTEXT_SLOT x9, x10
  ldr x9, [x10, x9]
  mov x16, x0
  ldp x0, x1, [x9, #TOLVAN_CTX_RESULT_X]
  ldp d0, d1, [x9, #TOLVAN_CTX_RESULT_D]
  blr x16
  ldp x29, x30, [sp], #16
  .cfi_restore DW_LR
  .cfi_restore 29
  .cfi_def_cfa_offset 0
  ret
  .cfi_endproc
  .size callWithSavedResults, . - callWithSavedResults

  .p2align 2
  .globl setCallContext
  .hidden setCallContext
  .type setCallContext, %function
setCallContext:
  .cfi_startproc
  CONTEXT_SLOT x1, x2
  str x0, [x2, x1]
  ret
  .cfi_endproc
  .size setCallContext, . - setCallContext

  .p2align 2
  .globl exceptionStop
  .hidden exceptionStop
  .type exceptionStop, %function
exceptionStop:
  .cfi_startproc
  stp x29, x30, [sp, #-16]!
  .cfi_def_cfa_offset 16
  .cfi_offset 29, -16
  .cfi_offset DW_LR, -8
  mov x29, sp
  adrp x0, .Lstop_message
  add x0, x0, #:lo12:.Lstop_message
  bl puts
  mov w0, #1
  bl exit
  .cfi_endproc
  .size exceptionStop, . - exceptionStop

  GATE_DATA
