// The call gate's view of the records, held against the records themselves.
#include "recorder/calls/gate_offsets.h"

#include "recorder/runtime_state.h"
#include "recorder/threads/thread_state.h"
#include "store/shared_record.h"

#include <cstddef>

namespace tolvan {

static_assert(offsetof(CallExpr, callee) == TOLVAN_CALL_EXPR_CALLEE);
static_assert(offsetof(FuncBox, function) == TOLVAN_FUNC_BOX_FUNCTION);
static_assert(offsetof(RuntimeState, state) == TOLVAN_RUNTIME_STATE_STATE);
// An offset fixes where a load starts but not how wide it is, so the size is pinned too: a field
// that grew or shrank in place would pass the offset check alone.
static_assert(sizeof(RuntimeState::state) == 4);
static_assert(offsetof(RuntimeThreadState, currentFrame) == TOLVAN_THREAD_CURRENT_FRAME);
static_assert(offsetof(RuntimeThreadState, unrecordedFrame) == TOLVAN_THREAD_UNRECORDED_FRAME);
static_assert(offsetof(RuntimeThreadState, shadowStackTop) == TOLVAN_THREAD_SHADOW_STACK_TOP);
static_assert(sizeof(RuntimeThreadState::currentFrame) == 4 &&
              sizeof(RuntimeThreadState::unrecordedFrame) == 4 &&
              sizeof(RuntimeThreadState::shadowStackTop) == 4);
// The define counts from the start of SharedRecord, so the position of config and that of debugLog
// inside it are added; moving either one breaks the equality.
static_assert(offsetof(SharedRecord, config) + offsetof(RuntimeConfig, debugLog) ==
              TOLVAN_RECORD_DEBUG_LOG);
static_assert(sizeof(RuntimeConfig::debugLog) == 1);
// These defines repeat enumerator values, so renumbering the enum stops the build here.
static_assert(Idle == TOLVAN_STATE_IDLE && Ignoring == TOLVAN_STATE_IGNORING &&
              MemoryOff == TOLVAN_STATE_MEMORY_OFF);

} // namespace tolvan
