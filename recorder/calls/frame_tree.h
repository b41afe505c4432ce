//===- recorder/calls/frame_tree.h - The tree of call frames ---------------------------------------===//
#pragma once

#include "store/base.h"
#include "tolvan/link_module.h"

#include <cstdint>

namespace tolvan {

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
