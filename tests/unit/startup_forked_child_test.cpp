// A process forked from the recorded one, at the worst moment: another thread of the parent holds
// the record's locks across the fork. The child makes every kind of call and hook use, and its
// parent's record, moments and stacks must come out as if it had never run. Each case runs in a
// process of its own (runInChild): the fork handlers, once registered, stay for the process. The
// suite's name starts with "Forking" so that the AArch64 VM run picks it out.
#include "recorder/calls/call_gate.h"
#include "recorder/calls/frame_tree.h"
#include "recorder/calls/module_linking.h"
#include "recorder/memory/block_inspection.h"
#include "recorder/memory/memory_blocks.h"
#include "recorder/memory/write_history.h"
#include "recorder/runtime_state.h"
#include "recorder/threads/thread_start.h"
#include "recorder/threads/thread_state.h"
#include "startup/forked_child.h"
#include "startup/runtime.h"
#include "store/shared_record.h"
#include "tests/support/ptrace.h"
#include "tolvan/interface.h"
#include "unit/display_test_records.h"
#include "unit/fork_helpers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <thread>

using namespace tolvan;

namespace {

enum BoxId { AddBox, ForkerBox, PlainBox, BoxCount };
// The boxes live in a TestModule made once per process, after the record it is linked into.
FuncBox *boxes = nullptr;

CodePointer code(auto *f) { return reinterpret_cast<CodePointer>(f); }

int add(int a, int b) { return a + b; }
// A call through a pointer: the handler would intern its call expression under the call-site
// tree's lock.
int addThroughPointer(int a, int b) {
  CurFuncBox = &boxes[AddBox];
  CurCallExpr = nullptr;
  return reinterpret_cast<int (*)(int, int)>(&callFrameEntry)(a, b);
}
// A call with the compiler's own record.
int addNamed(int a, int b) {
  static CallExpr site{};
  site.callee = &boxes[AddBox];
  CurCallExpr = &site;
  return reinterpret_cast<int (*)(int, int)>(&callFrameEntry)(a, b);
}

// What the record's lock holder does, on a thread of its own.
std::atomic<int> held{0};
std::atomic<int> release{0};
void *holdLocks(void *) {
  SharedRecord &r = *sharedRecord;
  r.callExprSet.lock.acquire();
  r.liveBlocks.lock.acquire();
  r.deadBlocks.lock.acquire();
  r.frames.lock.acquire();
  r.history.lock.acquire();
  for (SpinLock &lock : r.chainLocks)
    lock.acquire();
  held = 1;
  while (!release)
    std::this_thread::yield();
  for (SpinLock &lock : r.chainLocks)
    lock.release();
  r.history.lock.release();
  r.frames.lock.release();
  r.deadBlocks.lock.release();
  r.liveBlocks.lock.release();
  r.callExprSet.lock.release();
  return nullptr;
}

uint64_t *word;          // a recorded heap word: 1 by the parent, 2 by the child
int *shadowLocal;        // the parent's storage on its shadow stack
pid_t child = -1;

bool startsThreads = true; // false under qemu-user, decided before the case's processes exist
void *childThread(void *) { return reinterpret_cast<void *>(uintptr_t(addThroughPointer(20, 22))); }

// What the child does: calls of every kind, every hook, a thread, and a write into its copy of
// the parent's shadow storage. Prints what it saw.
void childWork() {
  *word = 2;
  tolvan_logWrite(word, 8);
  void *heap = std::malloc(16);
  tolvan_logNew(heap, 16);
  tolvan_logDelete(heap);
  std::free(heap);
  *shadowLocal = 99;
  // qemu-user (told by its missing ptrace) fails on its own when a process forked from one with
  // several threads starts a thread; the AArch64 VM runs this suite natively, thread included.
  void *fromThread = reinterpret_cast<void *>(uintptr_t{42});
  pthread_t thread;
  if (startsThreads &&
      tolvan_pthread_create(&pthread_create, reinterpret_cast<unsigned long *>(&thread), nullptr,
                            &childThread, nullptr) == 0)
    pthread_join(thread, &fromThread);
  CurFuncBox = &boxes[PlainBox];
  CurCallExpr = nullptr;
  int plain = reinterpret_cast<int (*)(int, int)>(&callFrameEntry)(3, 4);
  std::printf("child %d %d %d %s %ld\n", addThroughPointer(2, 3), addNamed(4, 5), plain,
              tolvan_tnAlloca(8, 8) ? "storage" : "null", long(reinterpret_cast<uintptr_t>(fromThread)));
}

struct Seen {
  uint64_t moment;
  uint32_t frames;
};
Seen beforeFork, afterChild;
int childStatus = -2;

// The recorded callee that forks while the holder has the locks; the parent waits for the child
// before it lets the holder go.
int forker() {
  // A plain thread: the child's copy of a std::thread would end it on the way out of here.
  pthread_t holder;
  if (pthread_create(&holder, nullptr, &holdLocks, nullptr) != 0)
    return -1;
  while (!held)
    std::this_thread::yield();
  beforeFork = {sharedRecord->moment.load(), sharedRecord->frames.count};
  child = fork();
  if (child == 0) {
    childWork();
    return 0;
  }
  childStatus = test::waitForChild(child);
  afterChild = {sharedRecord->moment.load(), sharedRecord->frames.count};
  release = 1;
  pthread_join(holder, nullptr);
  return 1;
}

void setUpRecording() {
  initRuntime(R"({"mode":"Debug","version":3001002})");
  runtimeThreadState.currentFrame = 0;
  runtimeThreadState.shadowStackTop = kShadowStackEmpty;
  static test::TestModule module(BoxCount);
  CodePointer functions[BoxCount] = {code(&add), code(&forker), code(&add)};
  for (int i = 0; i < BoxCount; ++i) {
    FuncBox &box = module.boxes[i];
    box.function = functions[i];
    box.address = reinterpret_cast<uint64_t>(functions[i]);
    box.flags = FuncBox::Recorded | FuncBox::Instrumented;
    box.valueSize = 12; // the frames' packs stay as they are: no pack routines
  }
  module.boxes[PlainBox].flags = 0; // uninstrumented: the checksum bracket around it
  module.link();
  boxes = module.boxes.data();
  runtimeState->setState(Recording);
  detachForkedChildren();
  startMainThread(nullptr, nullptr);
}

uint64_t recoveredWord() {
  uint64_t moment = nextMoment();
  MemoryBlock block = findBlockAtMoment(reinterpret_cast<uint64_t>(word), moment);
  uint8_t buffer[16] = {};
  MemorySpan span = recoverMemory(block, reinterpret_cast<uint64_t>(word), 8, moment, buffer);
  uint64_t value = 0;
  if (span.size() == 8)
    std::memcpy(&value, span.begin, 8);
  return value;
}

// The case, in its own process. The child ends with _exit after the finaliser's steps, or by
// returning into the body, which ends it with status 99 as it would any child: both are told
// apart by what it prints.
void forkWhileLocksAreHeld(bool childRunsFinaliser) {
  setUpRecording();
  word = static_cast<uint64_t *>(std::malloc(8));
  tolvan_logNew(word, 8);
  *word = 1;
  tolvan_logWrite(word, 8);
  shadowLocal = static_cast<int *>(tolvan_tnAlloca(sizeof(int), alignof(int)));
  *shadowLocal = 7;
  tolvan_logWrite(shadowLocal, sizeof(int));

  CurFuncBox = &boxes[ForkerBox];
  CurCallExpr = nullptr;
  int isParent = reinterpret_cast<int (*)()>(&callFrameEntry)();
  if (!isParent) {
    // Back out of the recorded call: its frame's closing steps were the child's to skip. A call
    // at the same depth now runs where the parent's handler frames for forker live.
    std::printf("child after %d\n", addThroughPointer(1, 1));
    if (childRunsFinaliser) {
      finishRecording();
      std::fflush(stdout);
      _exit(0);
    }
    return;
  }
  std::printf("child ended %d\n", childStatus);
  std::printf("moments %s, frames %s\n",
              afterChild.moment == beforeFork.moment ? "unchanged" : "taken",
              afterChild.frames == beforeFork.frames ? "unchanged" : "taken");
  std::printf("parent sees %lu %d %d\n", static_cast<unsigned long>(recoveredWord()),
              *shadowLocal, addNamed(5, 5));
  std::fflush(stdout);
  _exit(0);
}

TEST(ForkingChildOfTheRecording, LeavesRecordLocksAndStacksOfItsParentAlone) {
  startsThreads = test::ptraceWorks();
  for (bool finaliser : {true, false}) {
    SCOPED_TRACE(finaliser ? "child runs the finaliser" : "child returns");
    test::ChildOutcome outcome = test::runInChild([&] { forkWhileLocksAreHeld(finaliser); });
    ASSERT_TRUE(WIFEXITED(outcome.status)) << outcome.output;
    EXPECT_EQ(WEXITSTATUS(outcome.status), 0);
    EXPECT_EQ(outcome.output, "child 5 9 7 null 42\nchild after 2\nchild ended " +
                                  std::to_string(finaliser ? 0 : 99) +
                                  "\nmoments unchanged, frames unchanged\nparent sees 1 7 10\n");
  }
}

} // namespace
