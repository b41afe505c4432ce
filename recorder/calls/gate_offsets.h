//===- recorder/calls/gate_offsets.h - Layout facts the call gate's fast road reads ----------------===//
//
// The gate takes the unrecorded states' common calls before any argument register moves, so it
// reads the run-time's records itself. Plain defines, usable from assembly; gate_offsets.cpp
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

#define TOLVAN_STATE_IDLE 0
#define TOLVAN_STATE_IGNORING 2
#define TOLVAN_STATE_MEMORY_OFF 4

#endif // TOLVAN_RECORDER_GATE_OFFSETS_H
