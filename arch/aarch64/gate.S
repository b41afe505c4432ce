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

// Pops the gate's frame, leaves the frame's level in runtimeSp for the next handler run (the
// entry's runtimeSp, or above it once the handler ended runs that a non-local exit abandoned) and
// moves back to the program's stack. Leaves the context in x10 and the return address in x30.
.macro LEAVE_GATE_FRAME
  ldp x11, x9, [sp, #GATE_PROGRAM_SP]
  .cfi_def_cfa x11, 0
  ldp x10, x30, [sp, #GATE_CONTEXT]
  .cfi_restore DW_LR
  str x9, [x10, #TOLVAN_CTX_RUNTIME_SP]
  mov sp, x11
  .cfi_def_cfa sp, 0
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
  // Nothing but x10 and x11 may change before the arguments are kept.
  CONTEXT_SLOT x10, x11
  ldr x10, [x11, x10]
  ARGUMENTS stp, x10
  mov x11, sp
  str x11, [x10, #TOLVAN_CTX_PROGRAM_SP]
  ldr x9, [x10, #TOLVAN_CTX_RUNTIME_SP]
  stp x11, x9, [x9, #(GATE_PROGRAM_SP - GATE_FRAME)]
  stp x10, x30, [x9, #-GATE_FRAME]!
  str x9, [x10, #TOLVAN_CTX_GATE_FRAME]
  mov sp, x9
  GATE_FRAME_CFI
  .cfi_remember_state
.Lgate_call:
  bl runHandler
.Lgate_call_end:
  LEAVE_GATE_FRAME
  ldp x0, x1, [x10, #TOLVAN_CTX_RESULT_X]
  ldp d0, d1, [x10, #TOLVAN_CTX_RESULT_D]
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

  .p2align 2
  .globl callOnProgramStack, callOnProgramStackReturn
  .hidden callOnProgramStack, callOnProgramStackReturn
  .type callOnProgramStack, %function
callOnProgramStack:
  .cfi_startproc
  .cfi_signal_frame
  CFI_CXX_PERSONALITY .Lcall_lsda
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
  // A gate entry made by the function runs its handler below the runtime frames in use.
  str x28, [x27, #TOLVAN_CTX_RUNTIME_SP]
  mov x16, x0
  ldr x9, [x27, #TOLVAN_CTX_PROGRAM_SP]
  mov sp, x9
  ARGUMENTS ldp, x27
.Lcall_call:
  blr x16
.Lcall_call_end:
callOnProgramStackReturn:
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
  // stack free below x28.
.Lcall_catch:
  .cfi_restore_state
  bl __cxa_begin_catch
  bl exceptionStop
.Lcall_catch_end:
  .cfi_endproc
  .size callOnProgramStack, . - callOnProgramStack

  CATCH_ALL_TABLE_BEGIN .Lcall_lsda
  CATCH_ALL_SITE callOnProgramStack, .Lcall_call, .Lcall_call_end, .Lcall_catch
  CATCH_ALL_TABLE_END .Lcall_lsda, callOnProgramStack, .Lcall_catch, .Lcall_catch_end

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
