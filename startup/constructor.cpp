// The library's initialiser. Kept apart from the rest of the library so that unit tests can link
// every other file without running start-up in the test process.
#include "recorder/calls/frame_tree.h"
#include "startup/runtime.h"

__attribute__((constructor(101))) static void RuntimeConstructor(int argc, char **argv, char **envp) {
  tolvan::runtimeConstructor(argc, argv, envp);
}

__attribute__((destructor(101))) static void RuntimeFinaliser() { tolvan::finishRecording(); }
