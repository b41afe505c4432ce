//===- recorder/threads/thread_start.h - Starting the program's threads for recording ---------------===//
//
// The program starts its threads through `tolvan.pthread_create` (declared in
// tolvan/interface.h), passing the creating function it would have called. While anything is
// recorded the new thread starts at threadEntry, which gives it a shadow stack, a runtime stack
// and a call context before its own code runs, and hangs its frames under the frame that created
// it.
//
// Stack slots: the two stack pools hold 128 slots each, the main thread's included. A thread's
// slots are taken by its creator, before the thread exists, and given back by the thread when its
// start routine returns. A creation that finds either pool full does not start the thread: the
// call gives EAGAIN, as pthread_create does when the system has no room for another thread. A
// thread without slots could not enter the call gate, so running it unrecorded is no way out;
// the threads already running and the recording state are left as they were.
//
// The start record lives on the C heap and belongs to the new thread, which frees it first
// thing; where no thread was started (a failed `create`, full pools) the creator frees it.
//
// In a process forked from the recorded one (Detached) a new thread takes nothing of the record:
// it gets no call context, so its calls through the gate run directly like every call there.
//
//===----------------------------------------------------------------------------------------===//
#pragma once

#include <cstdint>
#include <optional>

namespace tolvan {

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

/// What a new thread needs from its creator.
struct ThreadStartRecord {
  void *(*startRoutine)(void *);
  void *startArg;
  uint32_t creatorFrame; ///< the creator's currentFrame at the creation
  ThreadStacks stacks;   ///< taken for the thread by its creator
};

/// The start routine handed to `create`: sets the thread up from `record` (which it frees), runs
/// the program's start routine and gives its result, after returning the thread's stack slots.
void *threadEntry(void *record);

} // namespace tolvan
