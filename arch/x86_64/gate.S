//===- arch/x86_64/gate.S - The call gate and its companion routines on x86_64 --------------===//
//
// The instrumented program calls tolvan.callFrame with the callee's arguments in rdi, rsi, rdx,
// rcx, r8, r9 and xmm0 to xmm7, the vector-register count of a variadic call in rax and the static
// chain in r10. The return address sits on the program's stack above the stack arguments, so the
// gate takes it off and keeps it on the runtime stack: callOnProgramStack's own call then puts the
// callee's return address in the same slot, and the callee finds its stack arguments at the same
// offsets from its stack pointer as in a direct call. The caller gets back rax, rdx, xmm0, xmm1
// and the x87 results (st0 for a `long double`, st0 and st1 for a `_Complex long double`). The
// offsets of the context are in call_context.h.
//
// How the frames here describe themselves to the unwinder, and the exception tables and data both
// gates share, are in arch/gate_common.inc. Unlike AArch64's, this gate has a fast road in
// tolvan.callFrame, in front of callGate; the comment above its macros says why only here.
//
//===----------------------------------------------------------------------------------------===//
#include "arch/gate_common.inc"
#include "call_context.h"
#include "recorder/calls/gate_offsets.h"

// The gate's frame on the runtime stack (call_context.h); the return address at its top, where a
// call would have put it.
#define GATE_CONTEXT TOLVAN_GATE_CONTEXT
#define GATE_PROGRAM_SP TOLVAN_GATE_PROGRAM_SP
#define GATE_LEAVE_SP TOLVAN_GATE_LEAVE_SP
#define GATE_RA TOLVAN_GATE_RETURN
#define GATE_FRAME TOLVAN_GATE_FRAME

// DWARF register numbers.
#define DW_RCX 2
#define DW_RSP 7
#define DW_RA 16

// \reg := the thread's context, through the offset of `callContext` from the thread pointer that
// the loader put into the GOT (initial-exec: no resolver call).
.macro LOAD_CONTEXT reg
  movq callContext@GOTTPOFF(%rip), \reg
  movq %fs:(\reg), \reg
.endm

.macro MOVE_WORD op, reg, off, ctx
  .ifc \op,store
  movq \reg, (\off)(\ctx)
  .else
  movq (\off)(\ctx), \reg
  .endif
.endm

// Stores or loads the carried argument registers at the context in \ctx.
.macro ARGUMENTS op, ctx
  MOVE_WORD \op, %rdi, TOLVAN_CTX_ARG_X, \ctx
  MOVE_WORD \op, %rsi, (TOLVAN_CTX_ARG_X + 8), \ctx
  MOVE_WORD \op, %rdx, (TOLVAN_CTX_ARG_X + 16), \ctx
  MOVE_WORD \op, %rcx, (TOLVAN_CTX_ARG_X + 24), \ctx
  MOVE_WORD \op, %r8, (TOLVAN_CTX_ARG_X + 32), \ctx
  MOVE_WORD \op, %r9, (TOLVAN_CTX_ARG_X + 40), \ctx
  MOVE_WORD \op, %rax, (TOLVAN_CTX_ARG_X + 48), \ctx
  MOVE_WORD \op, %r10, (TOLVAN_CTX_ARG_X + 56), \ctx
  MOVE_WORD \op, %xmm0, TOLVAN_CTX_ARG_D, \ctx
  MOVE_WORD \op, %xmm1, (TOLVAN_CTX_ARG_D + 8), \ctx
  MOVE_WORD \op, %xmm2, (TOLVAN_CTX_ARG_D + 16), \ctx
  MOVE_WORD \op, %xmm3, (TOLVAN_CTX_ARG_D + 24), \ctx
  MOVE_WORD \op, %xmm4, (TOLVAN_CTX_ARG_D + 32), \ctx
  MOVE_WORD \op, %xmm5, (TOLVAN_CTX_ARG_D + 40), \ctx
  MOVE_WORD \op, %xmm6, (TOLVAN_CTX_ARG_D + 48), \ctx
  MOVE_WORD \op, %xmm7, (TOLVAN_CTX_ARG_D + 56), \ctx
.endm

// x87 results (st0 for a `long double`, st0 and st1 for a `_Complex long double`) stay where
// the callee left them, on the x87 register stack, until the gate returns them to the caller.
// The runtime code that runs in between uses no x87 register (it has no `long double`
// arithmetic), so they pass untouched; reading the x87 status on every call would cost more than
// the rest of the gate (fnstsw alone is about 6 ns on some processors). callWithSavedResults,
// which hands them to a result-pack routine, copies them without popping. So a pack routine may
// read them, and any other code on that window must leave the x87 stack as it found it.

// The gate's frame as seen from the handler call: the caller's rsp is kept in the frame, and so
// is the return address.
.macro GATE_FRAME_CFI
  CFI_CFA_LOADED_FROM DW_RSP, GATE_PROGRAM_SP
  CFI_SAVED_AT DW_RA, DW_RSP, GATE_RA
.endm

// Pops the gate's frame, moves back to the program's stack and only then gives the runtime stack
// back, leaving the frame's level in runtimeSp for the next handler run (the entry's runtimeSp, or
// above it once the handler ended runs that a non-local exit abandoned). Leaves the context in r11
// and the return address in rcx; uses rsi and r8.
.macro LEAVE_GATE_FRAME
  movq GATE_PROGRAM_SP(%rsp), %rsi
  .cfi_def_cfa %rsi, 0
  movq GATE_RA(%rsp), %rcx
  .cfi_register DW_RA, DW_RCX
  movq GATE_CONTEXT(%rsp), %r11
  movq GATE_LEAVE_SP(%rsp), %r8
  movq %rsi, %rsp
  .cfi_def_cfa %rsp, 0
  movq %r8, TOLVAN_CTX_RUNTIME_SP(%r11)
.endm

// The fast road: a call with the compiler's own record while nothing is recorded (Idle) or only
// frames are (MemoryOff), the same cases handleCallFrame takes first, decided before any
// argument register moves. The callee runs on the program's stack as from callOnProgramStack, so
// the gate keeps the return address, the caller's rbx and its own values in a frame carved from
// the runtime stack through runtimeSp; gate entries made by the callee run below it. rbx points
// at that frame while the callee runs, so the unwinder finds the return address through it. Any
// other call leaves through callGate with every register as it came.
//
// The frame begins with the run's record (UnrecordedRun, gate_offsets.h), which the context
// names as the innermost unrecorded run while the callee runs: a longjmp out of the callee never
// comes back to give the frame back, and the next call whose program stack pointer lies at or
// above the record's (one compare) goes to callGate, whose handler ends the runs so left and
// gives their frames back at its leave. At the same stack pointer with the return address into
// a run's call (a tail call made by its callee: `return f(...)` as a jump to tolvan.callFrame)
// the road goes on.
//
// Only x86_64 has this road in assembly. It repeats the handler's first decision and reads the
// run-time's records through gate_offsets.h: a second copy of that logic to keep in step with
// handleCallFrame, worth its upkeep only where its gain is measured. The benchmarks in bench/ run
// natively on x86_64 alone; the AArch64 build runs only under QEMU, whose timings say nothing
// about a real core. So on AArch64 tolvan.callFrame stays a branch to callGate, and
// handleCallFrame takes the same two cases first, on the runtime stack.
#define FAST_SHADOW TOLVAN_RUN_SHADOW_TOP
#define FAST_RBX 32
#define FAST_RA 40
#define FAST_FUNCTION 48
#define FAST_RAX 56
#define FAST_FRAME TOLVAN_FAST_FRAME

#define DW_RBX 3

// Before the return address moves: the usual entry state, rbx kept in the frame.
.macro FAST_CFI_AT_ENTRY
  .cfi_def_cfa %rsp, 8
  .cfi_offset DW_RA, -8
  CFI_SAVED_AT DW_RBX, DW_RBX, FAST_RBX
.endm

// While the callee runs: the program's stack pointer is as the caller left it, and the return
// address is in the frame.
.macro FAST_CFI_IN_CALL
  .cfi_def_cfa %rsp, 0
  CFI_SAVED_AT DW_RA, DW_RBX, FAST_RA
  CFI_SAVED_AT DW_RBX, DW_RBX, FAST_RBX
.endm

// Claims the frame, puts rax back and takes the return address off the program's stack, so the
// call puts the callee's own in its slot. Leaves the function in r11.
.macro FAST_ENTER
  movq tolvan.CurCallExpr@GOTTPOFF(%rip), %rax
  movq $0, %fs:(%rax)
  LOAD_CONTEXT %r11
  movq TOLVAN_RUN_PROGRAM_SP(%rbx), %rax
  movq %rax, TOLVAN_CTX_UNRECORDED_SP(%r11)
  movq %rbx, TOLVAN_CTX_UNRECORDED_RUN(%r11)
  movq %rbx, TOLVAN_CTX_RUNTIME_SP(%r11)
  movq FAST_FUNCTION(%rbx), %r11
  movq FAST_RAX(%rbx), %rax
  popq FAST_RA(%rbx)
  FAST_CFI_IN_CALL
.endm

// Gives the frame back, once read, and returns the callee's results; uses rcx, rsi and r11.
// While the callee ran, and until runtimeSp moves up here, gate entries (the callee's, or a
// signal handler's) ran below the frame. The next run out becomes the innermost again, which
// also forgets runs that a jump into this callee left inside it (their frames lay below this
// one, and this road puts back what they changed).
.macro FAST_LEAVE
  LOAD_CONTEXT %r11
  movq TOLVAN_RUN_OUTER(%rbx), %rsi
  movq %rsi, TOLVAN_CTX_UNRECORDED_RUN(%r11)
  movq TOLVAN_RUN_PROGRAM_SP(%rsi), %rsi
  movq %rsi, TOLVAN_CTX_UNRECORDED_SP(%r11)
  movq FAST_RA(%rbx), %rcx
  .cfi_register DW_RA, DW_RCX
  leaq FAST_FRAME(%rbx), %rsi
  movq FAST_RBX(%rbx), %rbx
  .cfi_restore %rbx
  movq %rsi, TOLVAN_CTX_RUNTIME_SP(%r11)
  pushq %rcx
  .cfi_def_cfa_offset 8
  .cfi_offset DW_RA, -8
  ret
.endm

  .text

  .p2align 4
  .globl tolvan.callFrame // TOLVAN_EXPORT("tolvan.callFrame")
  .type tolvan.callFrame, @function
tolvan.callFrame:
  .cfi_startproc
  CFI_CXX_PERSONALITY .Lfast_lsda
  // Only Idle (0) and MemoryOff (4) have a fast road; every recording state goes to the gate at
  // once, with nothing to undo.
  movq tolvan.runtimeState@GOTPCREL(%rip), %r11
  movq (%r11), %r11
  testq %r11, %r11 // no state yet: only a gate without the library's start-up
  jz callGate
  testl $~TOLVAN_STATE_MEMORY_OFF, TOLVAN_RUNTIME_STATE_STATE(%r11)
  jnz callGate
  // rbx, callee-saved and no argument, holds the fast frame; rax is kept there while it serves
  // for the tests. The caller's rbx waits on the program's stack until the runtime stack is
  // claimed; callGate takes a thread without a context or with its mark set.
  LOAD_CONTEXT %r11
  testq %r11, %r11
  jz callGate
  pushq %rbx
  .cfi_adjust_cfa_offset 8
  .cfi_offset %rbx, -16
  movq TOLVAN_CTX_RUNTIME_SP(%r11), %rbx
  cmpq $TOLVAN_INSIDE_RUNTIME, %rbx
  ja 1f
  popq %rbx
  .cfi_adjust_cfa_offset -8
  .cfi_restore %rbx
  jmp callGate
1:
  .cfi_adjust_cfa_offset 8
  .cfi_offset %rbx, -16
  movq $TOLVAN_INSIDE_RUNTIME, TOLVAN_CTX_RUNTIME_SP(%r11)
  popq (FAST_RBX - FAST_FRAME)(%rbx)
  .cfi_adjust_cfa_offset -8
  CFI_SAVED_AT DW_RBX, DW_RBX, (FAST_RBX - FAST_FRAME)
  movq %rax, (FAST_RAX - FAST_FRAME)(%rbx)
  leaq -FAST_FRAME(%rbx), %rbx
  FAST_CFI_AT_ENTRY
  leaq 8(%rsp), %rax
  cmpq TOLVAN_CTX_UNRECORDED_SP(%r11), %rax
  jae .Lfast_at_or_above
.Lfast_below:
  // The context names a run here, if only the no-run record: a context that names none yet has
  // 0 for its stack pointer, so its first call went to the handler, which named that record.
  movq %rax, TOLVAN_RUN_PROGRAM_SP(%rbx)
  movq TOLVAN_CTX_UNRECORDED_RUN(%r11), %rax
  movq %rax, TOLVAN_RUN_OUTER(%rbx)
  movq tolvan.CurCallExpr@GOTTPOFF(%rip), %rax
  movq %fs:(%rax), %rax
  testq %rax, %rax
  jz .Lfast_miss
  movq TOLVAN_CALL_EXPR_CALLEE(%rax), %rax
  testq %rax, %rax
  jz .Lfast_miss
  movq TOLVAN_FUNC_BOX_FUNCTION(%rax), %rax
  movq %rax, FAST_FUNCTION(%rbx)
  movq tolvan.runtimeState@GOTPCREL(%rip), %r11
  movq (%r11), %r11
  cmpl $TOLVAN_STATE_IDLE, TOLVAN_RUNTIME_STATE_STATE(%r11)
  jne .Lfast_not_idle
  movl $TOLVAN_STATE_IGNORING, TOLVAN_RUNTIME_STATE_STATE(%r11)
  movl $(TOLVAN_RUN_FAST | TOLVAN_STATE_IDLE), TOLVAN_RUN_KIND(%rbx)
  movq tolvan.runtimeThreadState@GOTTPOFF(%rip), %rax
  movl %fs:TOLVAN_THREAD_CURRENT_FRAME(%rax), %r11d
  movl %r11d, %fs:TOLVAN_THREAD_UNRECORDED_FRAME(%rax)
  FAST_ENTER
.Lfast_idle_call:
  call *%r11
.Lfast_idle_call_end:
  .globl fastRoadIdleReturn
  .hidden fastRoadIdleReturn
fastRoadIdleReturn:
  movq tolvan.runtimeState@GOTPCREL(%rip), %rcx
  movq (%rcx), %rcx
  movl $TOLVAN_STATE_IDLE, TOLVAN_RUNTIME_STATE_STATE(%rcx)
  FAST_LEAVE

.Lfast_not_idle:
  FAST_CFI_AT_ENTRY
  cmpl $TOLVAN_STATE_MEMORY_OFF, TOLVAN_RUNTIME_STATE_STATE(%r11)
  jne .Lfast_miss
  movq _ZN6tolvan12sharedRecordE(%rip), %r11
  cmpb $0, TOLVAN_RECORD_DEBUG_LOG(%r11)
  jne .Lfast_miss
  // The dump hook prints even here, so it takes the handler's road.
  cmpq tolvan_dump@GOTPCREL(%rip), %rax
  je .Lfast_miss
  movq tolvan.runtimeThreadState@GOTTPOFF(%rip), %rax
  movl %fs:TOLVAN_THREAD_SHADOW_STACK_TOP(%rax), %r11d
  movl %r11d, FAST_SHADOW(%rbx)
  movl $(TOLVAN_RUN_FAST | TOLVAN_STATE_MEMORY_OFF), TOLVAN_RUN_KIND(%rbx)
  FAST_ENTER
.Lfast_off_call:
  call *%r11
.Lfast_off_call_end:
  .globl fastRoadOffReturn
  .hidden fastRoadOffReturn
fastRoadOffReturn:
  // Shadow-stack pushes the callee left unbalanced are dropped, as the handler does.
  movq tolvan.runtimeThreadState@GOTTPOFF(%rip), %rcx
  movl FAST_SHADOW(%rbx), %esi
  movl %esi, %fs:TOLVAN_THREAD_SHADOW_STACK_TOP(%rcx)
  FAST_LEAVE

.Lfast_at_or_above:
  FAST_CFI_AT_ENTRY
  // Above the innermost run's entry: the handler sees what the program left. At it: a tail call
  // from that run's callee returns where the callee would have, and leaves nothing.
  jne .Lfast_miss
  leaq fastRoadIdleReturn(%rip), %rax
  cmpq %rax, (%rsp)
  je 2f
  leaq fastRoadOffReturn(%rip), %rax
  cmpq %rax, (%rsp)
  je 2f
  leaq callOnProgramStackReturn(%rip), %rax
  cmpq %rax, (%rsp)
  jne .Lfast_miss
2:
  leaq 8(%rsp), %rax
  jmp .Lfast_below

.Lfast_miss:
  FAST_CFI_AT_ENTRY
  // The frame is read and the runtime stack given back before callGate claims it anew.
  movq FAST_RAX(%rbx), %rax
  LOAD_CONTEXT %r11
  pushq FAST_RBX(%rbx)
  .cfi_adjust_cfa_offset 8
  .cfi_offset %rbx, -16
  addq $FAST_FRAME, %rbx
  movq %rbx, TOLVAN_CTX_RUNTIME_SP(%r11)
  popq %rbx
  .cfi_adjust_cfa_offset -8
  .cfi_restore %rbx
  jmp callGate

  // Any exception out of the callee ends the process, as in callOnProgramStack; rax is it.
.Lfast_catch:
  FAST_CFI_IN_CALL
  movq %rax, %rdi
  call __cxa_begin_catch@PLT
  call exceptionStop
.Lfast_catch_end:
  .cfi_endproc
  .size tolvan.callFrame, . - tolvan.callFrame

  CATCH_ALL_TABLE_BEGIN .Lfast_lsda
  CATCH_ALL_SITE tolvan.callFrame, .Lfast_idle_call, .Lfast_idle_call_end, .Lfast_catch
  CATCH_ALL_SITE tolvan.callFrame, .Lfast_off_call, .Lfast_off_call_end, .Lfast_catch
  CATCH_ALL_TABLE_END .Lfast_lsda, tolvan.callFrame, .Lfast_catch, .Lfast_catch_end

  .p2align 4
  .type callGate, @function
callGate:
  .cfi_startproc
  CFI_CXX_PERSONALITY .Lgate_lsda
  // r11 is the one register that carries nothing into the callee; rcx waits on the program's
  // stack while it holds the runtime stack pointer for the claim.
  LOAD_CONTEXT %r11
  testq %r11, %r11
  jz directRoad
  pushq %rcx
  .cfi_adjust_cfa_offset 8
  movq TOLVAN_CTX_RUNTIME_SP(%r11), %rcx
  cmpq $TOLVAN_INSIDE_RUNTIME, %rcx
  ja 1f
  popq %rcx
  .cfi_adjust_cfa_offset -8
  jmp directRoad
1:
  .cfi_adjust_cfa_offset 8
  movq $TOLVAN_INSIDE_RUNTIME, TOLVAN_CTX_RUNTIME_SP(%r11)
  ARGUMENTS store, %r11
  popq (TOLVAN_CTX_ARG_X + 24)(%r11) // rcx's own word over the stack pointer just stored there
  .cfi_adjust_cfa_offset -8
  popq (GATE_RA - GATE_FRAME)(%rcx)
  .cfi_def_cfa_offset 0
  CFI_SAVED_AT DW_RA, DW_RCX, (GATE_RA - GATE_FRAME)
  movq %rsp, TOLVAN_CTX_PROGRAM_SP(%r11)
  movq %rsp, (GATE_PROGRAM_SP - GATE_FRAME)(%rcx)
  movq %r11, (GATE_CONTEXT - GATE_FRAME)(%rcx)
  movq %rcx, (GATE_LEAVE_SP - GATE_FRAME)(%rcx)
  leaq -GATE_FRAME(%rcx), %rsp
  movq %rsp, TOLVAN_CTX_GATE_FRAME(%r11)
  GATE_FRAME_CFI
  .cfi_remember_state
.Lgate_call:
  call runHandler
.Lgate_call_end:
  // The results are read while the context is still this entry's own.
  movq GATE_CONTEXT(%rsp), %r11
  movq TOLVAN_CTX_RESULT_X(%r11), %rax
  movq (TOLVAN_CTX_RESULT_X + 8)(%r11), %rdx
  movq TOLVAN_CTX_RESULT_D(%r11), %xmm0
  movq (TOLVAN_CTX_RESULT_D + 8)(%r11), %xmm1
  LEAVE_GATE_FRAME
  // A return through ret keeps the return-address predictor in step with the caller's call.
  pushq %rcx
  .cfi_adjust_cfa_offset 8
  .cfi_offset DW_RA, -8
  ret

  // The handler threw; rax is the exception. Registers and rsp are as at the handler call.
.Lgate_unwind:
  .cfi_restore_state
  movq %rax, %rdi
  LEAVE_GATE_FRAME
  // The caller's view of a call in progress: the return address just below its rsp.
  pushq %rcx
  .cfi_adjust_cfa_offset 8
  .cfi_offset DW_RA, -8
  pushq %r11
  .cfi_adjust_cfa_offset 8
.Lgate_resume:
  call _Unwind_Resume@PLT
.Lgate_resume_end:
  ud2
  .cfi_endproc
  .size callGate, . - callGate

  GATE_CLEANUP_TABLE .Lgate_lsda, callGate, .Lgate_call, .Lgate_call_end, .Lgate_unwind, \
    .Lgate_resume, .Lgate_resume_end

  // The direct road: a tail jump to the callee, found as the handler finds it (the call
  // expression's callee, else CurFuncBox), with both cleared as the handler clears them. It
  // touches no record, no context and no runtime stack; rax waits on the program's stack.
  .p2align 4
  .type directRoad, @function
directRoad:
  .cfi_startproc
  pushq %rax
  .cfi_adjust_cfa_offset 8
  movq tolvan.CurCallExpr@GOTTPOFF(%rip), %r11
  movq %fs:(%r11), %rax
  movq $0, %fs:(%r11)
  testq %rax, %rax
  jz 1f
  movq TOLVAN_CALL_EXPR_CALLEE(%rax), %rax
  testq %rax, %rax
  jnz 2f
1:
  movq tolvan.CurFuncBox@GOTTPOFF(%rip), %r11
  movq %fs:(%r11), %rax
  movq $0, %fs:(%r11)
2:
  movq TOLVAN_FUNC_BOX_FUNCTION(%rax), %r11
  popq %rax
  .cfi_adjust_cfa_offset -8
  jmp *%r11
  .cfi_endproc
  .size directRoad, . - directRoad

  // Calls the handler of the context in r11. A frame of its own only so that the handler's caller
  // is a signal frame for debuggers (see arch/gate_common.inc).
  .p2align 4
  .type runHandler, @function
runHandler:
  .cfi_startproc
  .cfi_signal_frame
  pushq %rbp
  .cfi_adjust_cfa_offset 8
  .cfi_offset %rbp, -16
  movq %rsp, %rbp
  .cfi_def_cfa_register %rbp
  call *TOLVAN_CTX_HANDLER(%r11)
  popq %rbp
  .cfi_def_cfa %rsp, 8
  .cfi_restore %rbp
  ret
  .cfi_endproc
  .size runHandler, . - runHandler

// callOnProgramStack (release 1) and callPackRoutine (release 0): the function runs on the
// program's stack with the saved arguments. Only callOnProgramStack gives the runtime stack back
// while it runs; a pack routine runs with the thread's mark kept, so that nothing a signal
// handler does while it runs reaches the saved arguments, which the callee still needs.
.macro PROGRAM_STACK_CALL name, release
  .p2align 4
  .globl \name
  .hidden \name
  .type \name, @function
\name:
  .cfi_startproc
  .cfi_signal_frame
  CFI_CXX_PERSONALITY .L\name\()_lsda
  pushq %rbx
  .cfi_adjust_cfa_offset 8
  .cfi_offset %rbx, -16
  pushq %r12
  .cfi_adjust_cfa_offset 8
  .cfi_offset %r12, -24
  subq $8, %rsp // keeps runtimeSp 16-byte aligned for the next handler run
  .cfi_adjust_cfa_offset 8
  movq %rsp, %r12
  .cfi_def_cfa_register %r12
  .cfi_remember_state
  LOAD_CONTEXT %rbx
  movq %rdi, %r11
  movq TOLVAN_CTX_PROGRAM_SP(%rbx), %rsp
  ARGUMENTS load, %rbx
  .if \release
  // The context is read: while the function runs, a gate entry made by it, or by a signal
  // handler that interrupts it, runs its handler below the runtime frames in use.
  movq %r12, TOLVAN_CTX_RUNTIME_SP(%rbx)
  .endif
.L\name\()_call:
  call *%r11
.L\name\()_call_end:
  .if \release
  // The return address of the callee's call: a tail call from the callee enters the gate with it.
  .globl callOnProgramStackReturn
  .hidden callOnProgramStackReturn
callOnProgramStackReturn:
  // Claimed again before the context is written.
  movq $TOLVAN_INSIDE_RUNTIME, TOLVAN_CTX_RUNTIME_SP(%rbx)
  .endif
  // Nested gate calls overwrote the results and programSp; this call's own go back now.
  movq %rax, TOLVAN_CTX_RESULT_X(%rbx)
  movq %rdx, (TOLVAN_CTX_RESULT_X + 8)(%rbx)
  movq %xmm0, TOLVAN_CTX_RESULT_D(%rbx)
  movq %xmm1, (TOLVAN_CTX_RESULT_D + 8)(%rbx)
  movq %rsp, TOLVAN_CTX_PROGRAM_SP(%rbx)
  movq %r12, %rsp
  .cfi_def_cfa_register %rsp
  addq $8, %rsp
  .cfi_adjust_cfa_offset -8
  popq %r12
  .cfi_adjust_cfa_offset -8
  .cfi_restore %r12
  popq %rbx
  .cfi_adjust_cfa_offset -8
  .cfi_restore %rbx
  ret

  // Any exception out of the function; rax is it. This runs on the program's stack, where the
  // function's frames were, so a gate entry made while the process ends still finds the runtime
  // stack free below r12 (or, from a pack routine, the mark set).
.L\name\()_catch:
  .cfi_restore_state
  movq %rax, %rdi
  call __cxa_begin_catch@PLT
  call exceptionStop
.L\name\()_catch_end:
  .cfi_endproc
  .size \name, . - \name

  ONE_CALL_CATCH_ALL_TABLE \name
.endm

  PROGRAM_STACK_CALL callOnProgramStack, 1
  PROGRAM_STACK_CALL callPackRoutine, 0

  .p2align 4
  .globl callWithSavedResults
  .hidden callWithSavedResults
  .type callWithSavedResults, @function
callWithSavedResults:
  .cfi_startproc
  pushq %rbp
  .cfi_adjust_cfa_offset 8
  .cfi_offset %rbp, -16
  movq %rsp, %rbp
  .cfi_def_cfa_register %rbp
  // The two x87 results are the routine's stack arguments, 16 bytes each: copies of st0 and
  // st1 where the callee left them (zero where it left none); fxam on an empty register raises
  // nothing, where a blind load would set the invalid-operation flag the program can test.
  subq $32, %rsp
  pxor %xmm0, %xmm0
  movdqu %xmm0, (%rsp)
  movdqu %xmm0, 16(%rsp)
  movq %rdi, %r11
  fxam
  fnstsw %ax
  andw $0x4500, %ax
  cmpw $0x4100, %ax // C3 and C0 alone: empty
  je 1f
  fstpt (%rsp) // st0 off for a look at st1, then back
  fxam
  fnstsw %ax
  andw $0x4500, %ax
  cmpw $0x4100, %ax
  je 2f
  fld %st(0)
  fstpt 16(%rsp)
2:
  fldt (%rsp)
1:
  LOAD_CONTEXT %rax
  movq TOLVAN_CTX_RESULT_X(%rax), %rdi
  movq (TOLVAN_CTX_RESULT_X + 8)(%rax), %rsi
  movq TOLVAN_CTX_RESULT_D(%rax), %xmm0
  movq (TOLVAN_CTX_RESULT_D + 8)(%rax), %xmm1
  call *%r11
  leave
  .cfi_def_cfa %rsp, 8
  .cfi_restore %rbp
  ret
  .cfi_endproc
  .size callWithSavedResults, . - callWithSavedResults

  .p2align 4
  .globl setCallContext
  .hidden setCallContext
  .type setCallContext, @function
setCallContext:
  .cfi_startproc
  movq callContext@GOTTPOFF(%rip), %rax
  movq %rdi, %fs:(%rax)
  ret
  .cfi_endproc
  .size setCallContext, . - setCallContext

  .p2align 4
  .globl exceptionStop
  .hidden exceptionStop
  .type exceptionStop, @function
exceptionStop:
  .cfi_startproc
  subq $8, %rsp
  .cfi_adjust_cfa_offset 8
  leaq .Lstop_message(%rip), %rdi
  call puts@PLT
  movl $1, %edi
  call exit@PLT
  .cfi_endproc
  .size exceptionStop, . - exceptionStop

  GATE_DATA
