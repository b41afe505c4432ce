//===- recorder/threads/thread_state.h - Per-thread state shared with the instrumented program ------===//
#pragma once

#include "recorder/calls/call_gate.h"
#include "store/base.h"
#include "tolvan/link_module.h"

#include <cstddef>
#include <cstdint>

namespace tolvan {

inline constexpr uint32_t kShadowStackEmpty = 0x800000;

/// The exported thread-local `tolvan.runtimeThreadState`, 560 bytes per thread. Every thread starts
/// from the same image: zero except shadowStackTop.
///
///   +0   currentFrame      the thread's current frame; 0, the root, at thread start
///   +4   unrecordedFrame   frame current when the running unrecorded call began
///   +8   threadSlot        the slot that belongs to threadBox
///   +40  threadBox         a box-sized area; a slot lookup for this address yields threadSlot
///   +104 (112 bytes)       call-expression-sized area, unused
///   +216 shadowStackBase   the thread's 8 MiB shadow stack
///   +224 shadowStackTop    offset of the top from the base; 0x800000 when empty
///   +232 runtimeStackBase  the thread's 8 MiB runtime stack
///   +240 context           the call gate's CallContext
///   +496 (64 bytes)        unused
struct RuntimeThreadState {
  uint32_t currentFrame;
  uint32_t unrecordedFrame;
  FunctionSlot threadSlot;
  FuncBox threadBox;
  uint8_t reservedCallExpr[112];
  uint8_t *shadowStackBase;
  uint32_t shadowStackTop;
  uint32_t padding;
  uint8_t *runtimeStackBase;
  CallContext context;
  uint8_t reserved[64];
};
static_assert(sizeof(RuntimeThreadState) == 560);
static_assert(offsetof(RuntimeThreadState, unrecordedFrame) == 4 &&
              offsetof(RuntimeThreadState, threadSlot) == 8 &&
              offsetof(RuntimeThreadState, threadBox) == 40 &&
              offsetof(RuntimeThreadState, shadowStackBase) == 216 &&
              offsetof(RuntimeThreadState, shadowStackTop) == 224 &&
              offsetof(RuntimeThreadState, runtimeStackBase) == 232 &&
              offsetof(RuntimeThreadState, context) == 240 &&
              offsetof(RuntimeThreadState, reserved) == 496);

// The library reaches its own thread-locals through the initial-exec model, as the gate reaches
// its context: it is loaded with the program, so its TLS block is static, and the handler's
// path then needs no TLS descriptor call.
#define TOLVAN_INITIAL_EXEC __attribute__((tls_model("initial-exec")))

extern "C" {
extern __thread RuntimeThreadState runtimeThreadState TOLVAN_EXTERNAL("tolvan.runtimeThreadState") TOLVAN_INITIAL_EXEC;
/// The callee's box and the call's static call expression, stored by the program before it calls
/// through the gate.
extern __thread const FuncBox *CurFuncBox TOLVAN_EXTERNAL("tolvan.CurFuncBox") TOLVAN_INITIAL_EXEC;
extern __thread const CallExpr *CurCallExpr TOLVAN_EXTERNAL("tolvan.CurCallExpr") TOLVAN_INITIAL_EXEC;
/// The current call's value pack, written through by the pack routines.
extern __thread uint8_t *PackAddress TOLVAN_EXTERNAL("tolvan.PackAddress") TOLVAN_INITIAL_EXEC;
}

} // namespace tolvan
