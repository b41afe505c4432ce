//===- recorder/calls/gate_offsets.h - Layout facts the call gate's fast and direct roads read -----===//
//
// The gate takes the unrecorded states' common calls, and every call made while the thread is
// inside the run-time, before any argument register moves, so it reads the run-time's records
// itself. Plain defines, usable from assembly; gate_offsets.cpp
// checks each against the C++ layout it stands for.
//
//===----------------------------------------------------------------------------------------===//
#ifndef TOLVAN_RECORDER_GATE_OFFSETS_H
#define TOLVAN_RECORDER_GATE_OFFSETS_H

#define TOLVAN_CALL_EXPR_CALLEE 40
#define TOLVAN_FUNC_BOX_FUNCTION 8
#define TOLVAN_RUNTIME_STATE_STATE 4
#define TOLVAN_THREAD_CURRENT_FRAME 0
#define TOLVAN_THREAD_UNRECORDED_FRAME 4
#define TOLVAN_THREAD_SHADOW_STACK_TOP 224
#define TOLVAN_RECORD_DEBUG_LOG 9

// What the context's runtimeSp holds while the thread is inside the run-time (recorder/threads/runtime_mark.h):
// no 16-byte aligned stack pointer, and apart from the 0 of a thread that has no runtime stack.
#define TOLVAN_INSIDE_RUNTIME 1

// An unrecorded run's record (UnrecordedRun in recorder/calls/call_handler.cpp), on the runtime
// stack: the x86_64 fast road's frame begins with one, its kind marked TOLVAN_RUN_FAST, and ends
// TOLVAN_FAST_FRAME bytes above it, where its level is.
#define TOLVAN_RUN_PROGRAM_SP 0
#define TOLVAN_RUN_OUTER 8
#define TOLVAN_RUN_LEVEL 16
#define TOLVAN_RUN_SHADOW_TOP 24
#define TOLVAN_RUN_KIND 28
#define TOLVAN_RUN_SIZE 32
#define TOLVAN_RUN_FAST 0x100
#define TOLVAN_FAST_FRAME 64

#define TOLVAN_STATE_IDLE 0
#define TOLVAN_STATE_IGNORING 2
#define TOLVAN_STATE_MEMORY_OFF 4

#endif // TOLVAN_RECORDER_GATE_OFFSETS_H
