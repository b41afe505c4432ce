//===- recorder/calls/call_handler.h - The call handler that the gate runs ------------------------===//
#pragma once

namespace tolvan {

/// Run by the call gate on the thread's runtime stack for every instrumented call: interns the
/// call site, checks the budget and records the call with or without a frame.
void handleCallFrame();

} // namespace tolvan
