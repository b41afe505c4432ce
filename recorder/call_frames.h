//===- recorder/call_frames.h - The call handler and the frame tree -------------------------===//
#pragma once

#include "store/base.h"
#include "tolvan/link_module.h"

#include <cstdint>
#include <optional>

namespace tolvan {

/// Run by the call gate on the thread's runtime stack for every instrumented call: interns the
/// call site, checks the budget and records the call with or without a frame.
void handleCallFrame();

/// Pushes a frame for `callExpr` under the thread's current frame and makes it current. Gives its
/// index, or kNoIndex when the frame pool is full (memory recording is then switched off).
uint32_t pushFrame(const CallExpr *callExpr);

/// Closes frames from the thread's current frame up to and including `frame`, each with its own
/// moment, and leaves `frame`'s parent current.
void closeFramesUpTo(uint32_t frame);

/// Runs the modules' constructor tables, the last module's first, each sorted by priority.
void runGlobalCtors(LinkModule *module);

/// The library's finaliser: destructor tables, the thread's open frames, the CPU time used. In a
/// process forked from the recorded one (Detached) only the destructor tables.
void finishRecording();

/// A thread's two 8 MiB slots: one from `shadowStacks`, one from `runtimeStacks`.
struct ThreadStacks {
  uint8_t *shadowStack;
  uint8_t *runtimeStack;
};

/// Takes a slot from each stack pool. None when either pool is full; a slot already taken from
/// the other pool then goes back, so a refusal leaves both pools as they were.
std::optional<ThreadStacks> takeThreadStacks();

/// Makes `stacks` the calling thread's own: registers the shadow stack as a ShadowStack block and
/// publishes a call context that runs handleCallFrame on the runtime stack. From here on the
/// thread may enter the gate.
void setUpRecordingThread(const ThreadStacks &stacks);

/// Sets up the calling (first) thread for recording: the argument and environment block, the
/// shadow and runtime stacks and the call context.
void startRecordingThread(char **argv, char **envp);

/// "Debug", "Pure" and the forked child: the main thread, the "GlobalCtors" frame and the
/// modules' constructors under it.
void startMainThread(char **argv, char **envp);

/// The process CPU time in milliseconds.
uint64_t processCpuMillis();

} // namespace tolvan

extern "C" {
/// Makes `id` the calling thread's current frame, and does nothing else.
void tolvanFrameUnwind(uint32_t id) TOLVAN_EXTERNAL("tolvan.frameUnwind");
uint32_t tolvanGetCurrentFrameId() TOLVAN_EXTERNAL("tolvan.getCurrentFrameId");
/// Pushes the "GlobalDtors" frame and makes it current; gives its index.
uint32_t tolvanPushGlobalDtorFrame() TOLVAN_EXTERNAL("tolvan.pushGlobalDtorFrame");
}
