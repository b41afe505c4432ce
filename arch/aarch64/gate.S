//===- arch/aarch64/gate.S - The call gate and its companion routines on AArch64 ------------===//
//
// The instrumented program branches with link to tolvan.callFrame with the callee's arguments in
// x0 to x9 and d0 to d7 and its stack arguments at sp. The gate keeps them in the thread's
// CallContext, runs the handler on the thread's runtime stack, and returns the results that
// callOnProgramStack saved. The offsets of the context are in call_context.h.
//
// Unwinding. Each frame here describes itself in CFI, so exceptions, debuggers and backtraces
// cross both stack switches:
//   - the gate's frame on the runtime stack keeps the program's stack pointer and the return
//     address, and names the program's stack pointer as its CFA;
//   - callOnProgramStack keeps its runtime stack pointer in x28, which every callee preserves,
//     and names x28 + 32 as its CFA. The context's runtimeSp cannot serve: a nested gate entry
//     lowers it while the outer callee is still running.
// A debugger stops a backtrace where the CFA moves towards younger frames, which one of the two
// switches always does, whichever stack lies higher. It lets signal frames do that, so
// callOnProgramStack and runHandler (the gate's call of the handler) are marked as signal frames.
// For the unwinder that means their callers' return addresses are looked up as they are rather
// than one byte back: the handler never sees an exception from below callOnProgramStack, and the
// gate's call-site table covers runHandler's return address itself.
// An exception that leaves a function run by callOnProgramStack is caught there (catch-all) and
// ends the process. One that leaves the handler lands in the gate's cleanup, which puts the
// runtime stack back, rebuilds the caller's view on the program's stack and resumes unwinding
// into the instrumented caller.
//
//===----------------------------------------------------------------------------------------===//
#include "call_context.h"
#include "recorder/gate_tables.inc"

// The gate's frame on the runtime stack.
#define GATE_CONTEXT 0 /* the context address */
#define GATE_LR 8      /* the return address into the instrumented caller */
#define GATE_PROGRAM_SP 16
#define GATE_FRAME 32

// DWARF register numbers.
#define DW_LR 30
#define DW_SP 31

// CFI rules that name a location through a base register. Offsets must fit in one SLEB128 byte.
.macro CHECK_SMALL_OFFSET off
  .if (\off) < -64 || (\off) > 63
  .error "CFI offset needs more than one SLEB128 byte"
  .endif
.endm
// CFA := the word at \base + \off (DW_CFA_def_cfa_expression: breg, deref).
.macro CFI_CFA_LOADED_FROM base, off
  CHECK_SMALL_OFFSET \off
  .cfi_escape 0x0f, 3, 0x70 + (\base), (\off) & 0x7f, 0x06
.endm
// Register \reg is saved at \base + \off (DW_CFA_expression: breg).
.macro CFI_SAVED_AT reg, base, off
  CHECK_SMALL_OFFSET \off
  .cfi_escape 0x10, \reg, 2, 0x70 + (\base), (\off) & 0x7f
.endm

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

// Pops the gate's frame, leaves the runtime stack pointer in runtimeSp for the next handler run
// and moves back to the program's stack. Leaves the context in x10 and the return address in x30.
.macro LEAVE_GATE_FRAME
  ldr x11, [sp, #GATE_PROGRAM_SP]
  .cfi_def_cfa x11, 0
  ldp x10, x30, [sp, #GATE_CONTEXT]
  .cfi_restore DW_LR
  add sp, sp, #GATE_FRAME
  mov x9, sp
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
  b callGate
  .cfi_endproc
  .size tolvan.callFrame, . - tolvan.callFrame

  .p2align 2
  .type callGate, %function
callGate:
  .cfi_startproc
  .cfi_personality 0x9b, DW.ref.__gxx_personality_v0
  .cfi_lsda 0x1b, .Lgate_lsda
  // Nothing but x10 and x11 may change before the arguments are kept.
  CONTEXT_SLOT x10, x11
  ldr x10, [x11, x10]
  ARGUMENTS stp, x10
  mov x11, sp
  str x11, [x10, #TOLVAN_CTX_PROGRAM_SP]
  ldr x9, [x10, #TOLVAN_CTX_RUNTIME_SP]
  stp x10, x30, [x9, #-GATE_FRAME]!
  str x11, [x9, #GATE_PROGRAM_SP]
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

  .section .gcc_except_table,"a",@progbits
  .p2align 2
.Lgate_lsda:
  .byte 0xff // landing pads relative to the function's start
  .byte 0xff // no type table: the landing pad is a cleanup
  .byte 0x1  // call-site table in uleb128
  .uleb128 .Lgate_sites_end - .Lgate_sites
.Lgate_sites:
  .uleb128 .Lgate_call - callGate
  .uleb128 .Lgate_call_end + 1 - .Lgate_call // up to and with the return address
  .uleb128 .Lgate_unwind - callGate
  .uleb128 0
  .uleb128 .Lgate_resume - callGate
  .uleb128 .Lgate_resume_end - .Lgate_resume
  .uleb128 0
  .uleb128 0
.Lgate_sites_end:

  .text
  // Calls the handler of the context in x10. A frame of its own only so that the handler's caller
  // is a signal frame for debuggers (see the top of the file).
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
  .globl callOnProgramStack
  .hidden callOnProgramStack
  .type callOnProgramStack, %function
callOnProgramStack:
  .cfi_startproc
  .cfi_signal_frame
  .cfi_personality 0x9b, DW.ref.__gxx_personality_v0
  .cfi_lsda 0x1b, .Lcall_lsda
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

  .section .rodata.str1.8,"aMS",@progbits,1
  .p2align 3
.Lstop_message:
  .asciz "Error: Tolvan does not yet support exception handling on ARM."

  // The thread's call context; initial-exec so the gate reaches it without a resolver call.
  .section .tbss,"awT",@nobits
  .p2align 3
  .type callContext, %object
  .size callContext, 8
callContext:
  .zero 8

  .hidden DW.ref.__gxx_personality_v0
  .weak DW.ref.__gxx_personality_v0
  .section .data.rel.local.DW.ref.__gxx_personality_v0,"awG",@progbits,DW.ref.__gxx_personality_v0,comdat
  .p2align 3
  .type DW.ref.__gxx_personality_v0, %object
  .size DW.ref.__gxx_personality_v0, 8
DW.ref.__gxx_personality_v0:
  .xword __gxx_personality_v0

  .section .note.GNU-stack,"",@progbits
