//===- recorder/wrappers/wrapper_shapes.h - What the recording wrappers record -----------------------===//
//
// The steps that the wrappers of recorder/wrappers/wrappers.h share, after the real call:
//
//   recordFilled       a range the function wrote
//   recordAllocation   a new Heap block, its whole contents recorded at once
//   recordRelease      before a release gives memory back: the block is retired
//   ResizeWindow       around a resize, whose old block can only be retired after the call
//
// The resize window: realloc and mremap may give the old memory back inside the call, and only
// their result says whether the old block ends, so it is retired after the call returns. In
// between another thread's allocator may hand out the old address. An allocation wrapper that is
// about to register a block therefore waits until no other thread is inside a resize window, so
// the resize retires the old block before anyone registers a new block at its address, and never
// retires that new block. A checksum pass may still read the old range inside the window; it
// reads unmapped memory without faulting, and what it may record there lies in the last moments
// of a block that is dead once the resize returns.
//
//===----------------------------------------------------------------------------------------===//
#pragma once

#include <cstdint>

namespace tolvan {

/// A write of `length` bytes at `start` by the function just called: logs "logWrite %p %lu\n"
/// and, unless nothing is recorded (Idle, Detached), records it at a new moment and logs the end
/// line.
void recordFilled(const void *start, uint64_t length);

/// A non-null `result` of an allocator, in Recording with memory recording on: a Heap block over
/// [result, result + size), then its whole contents as written at a new moment. Waits for other
/// threads' resize windows first. The address is taken as a number: the memory may hold nothing
/// yet.
void recordAllocation(uint64_t result, uint64_t size);

/// Retires the block that starts at `address` (retireBlock), before its memory is given back.
void recordRelease(uint64_t address);

/// Marks the calling thread as inside a resize for the guard's life, or until close().
class ResizeWindow {
public:
  ResizeWindow();
  ~ResizeWindow() { close(); }
  ResizeWindow(const ResizeWindow &) = delete;
  ResizeWindow &operator=(const ResizeWindow &) = delete;

  /// Ends the window; the old block must have been retired by now.
  void close();

private:
  bool open_ = true;
};

/// Spins until every resize window in the process belongs to the calling thread (a signal handler
/// may allocate inside its own thread's window).
void waitForOtherResizes();

} // namespace tolvan
