//===- display/views/frame_view.h - One recorded call as JSON -------------------------------===//
//
// The frame object of the viewer and of the call-tree text. Its values are read from the call's
// value pack, which holds, one after the other with no gaps: the return value, the object
// pointer of a method, the declared arguments, then the extra arguments; each takes what its
// pass kind says (nothing when ignored, its address when indirect, else its bytes).
//
// Concurrency: reads the frame pool, the value bytes and the metadata, which nothing writes once
// the recording has ended; no lock, no state.
//
//===----------------------------------------------------------------------------------------===//
#pragma once

#include "llvm/Support/JSON.h"

#include <cstdint>

namespace tolvan {

/// The object of frame `index`, which must be below the frame pool's count:
/// {"aborted", "args", "callExpr", "endMoment", "funcName", "id", "lostParent", "parent",
///  "retValue", "startMoment", "thisPointer"}.
/// A frame whose callee has no declaration has no known pack layout: its pack is not read, and
/// it is written with "funcName" "", "args" [], "retValue" null and "thisPointer" null.
llvm::json::Value frameToJSON(uint32_t index);

} // namespace tolvan
