// A program for the tests of non-local exits over recorded calls. A recorded chain deep(4) ->
// ... -> deep(0) ends in deep(0) by the first argument's way:
//   main N [D] longjmp back to main, N rounds, each followed by a recorded after(i) from main;
//              the chain starts at deep(D), deep(4) without D
//   inside N   the same from inside a recorded run(N), which then longjmps out of deep(1) once
//              more and returns with no call after it
//   signal N   raise(SIGUSR1), whose handler makes a recorded note(1) and siglongjmps to main
//   altstack   raise(SIGUSR2), whose handler runs on an alternate stack above the chain's frames
//              (a buffer in main's frame), makes a recorded note(2) and returns; the chain
//              returns as usual
//   stacks N   N rounds of "main" on this thread and on a second one started through the
//              library, at once; each then prints whether its runtime stack is back at its
//              top, and its shadow stack's top and its current frame back where the rounds began
#define TOLVAN_KIT_SOURCE_PATH "longjmp_probe.cpp"
#include "kit/kit.h"

#include <pthread.h>
#include <setjmp.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

TOLVAN_KIT_MODULE();

using tolvan::FuncBox;

namespace {

constexpr auto kFlags = FuncBox::Recorded | FuncBox::Instrumented;

enum class Way { LongJump, Signal, AltStack };
Way way = Way::LongJump;
int top = 4;
thread_local jmp_buf back;
sigjmp_buf signalBack;

int note(int n) { return n; }
TOLVAN_KIT_FUNCTION(note, kFlags, "n");

int after(int i) { return i; }
TOLVAN_KIT_FUNCTION(after, kFlags, "i");

void onSignal(int) {
  TOLVAN_KIT_CALL(nullptr, note, 1);
  siglongjmp(signalBack, 1);
}

void onAltStack(int) { TOLVAN_KIT_CALL(nullptr, note, 2); }

// Jumps back from deep(0) with a recorded local on the shadow stack, which the call through the
// gate that holds it would give back when it returned.
[[gnu::noinline]] void jumpBack() {
  TOLVAN_KIT_LOCAL(int, mark);
  mark = 1;
  longjmp(back, mark);
}

TOLVAN_KIT_EXTERN_BOX(deep)
// The call is the function's last act, so the compiler may make it a tail call into the gate.
int deep(int n) {
  if (n > 0)
    return TOLVAN_KIT_CALL(&TOLVAN_KIT_BOX(deep), deep, n - 1);
  switch (way) {
  case Way::LongJump:
    jumpBack();
  case Way::Signal:
    raise(SIGUSR1);
    break;
  case Way::AltStack:
    raise(SIGUSR2);
    break;
  }
  return 0;
}
TOLVAN_KIT_FUNCTION(deep, kFlags, "n");

void signalRound(int i) {
  if (sigsetjmp(signalBack, 1) == 0)
    TOLVAN_KIT_CALL(nullptr, deep, 4);
  TOLVAN_KIT_CALL(nullptr, after, i);
}

// One round: setjmp's caller keeps no variable across the jump.
void round(int i) {
  if (setjmp(back) == 0)
    TOLVAN_KIT_CALL(nullptr, deep, top);
  TOLVAN_KIT_CALL(nullptr, after, i);
}

void rounds(int count) {
  for (int i = 0; i < count; ++i)
    round(i);
}

TOLVAN_KIT_EXTERN_BOX(run)
int run(int count) {
  // The rounds' setjmp in run's own frame: count does not change across the jumps.
  volatile int i = 0;
  if (setjmp(back) != 0)
    TOLVAN_KIT_CALL(&TOLVAN_KIT_BOX(run), after, i - 1);
  if (i < count) {
    i = i + 1;
    TOLVAN_KIT_CALL(&TOLVAN_KIT_BOX(run), deep, 4);
  }
  if (setjmp(back) == 0)
    TOLVAN_KIT_CALL(&TOLVAN_KIT_BOX(run), deep, 1);
  return count;
}
TOLVAN_KIT_FUNCTION(run, kFlags, "count");

template <typename T> T threadStateField(size_t offset) {
  T value;
  std::memcpy(&value, tolvan_runtimeThreadState + offset, sizeof value);
  return value;
}

struct StackCheck {
  int count;
  bool runtimeStackAtTop = false;
  bool shadowStackKept = false;
  bool frameKept = false;
};

void *roundsAndCheck(void *arg) {
  auto *check = static_cast<StackCheck *>(arg);
  uint32_t frame = tolvan_getCurrentFrameId();
  uint32_t shadowTop = threadStateField<uint32_t>(224);
  rounds(check->count);
  // The runtime stack of a thread that is in no call through the gate starts at its top.
  constexpr uint64_t kStackBytes = 8 << 20;
  check->runtimeStackAtTop =
      threadStateField<uint64_t>(240) == threadStateField<uint64_t>(232) + kStackBytes;
  check->shadowStackKept = threadStateField<uint32_t>(224) == shadowTop;
  check->frameKept = tolvan_getCurrentFrameId() == frame;
  return arg;
}

} // namespace

int main(int argc, char **argv) {
  const char *action = argc > 1 ? argv[1] : "";
  int count = argc > 2 ? std::atoi(argv[2]) : 1;
  if (!std::strcmp(action, "main")) {
    top = argc > 3 ? std::atoi(argv[3]) : 4;
    rounds(count);
  } else if (!std::strcmp(action, "inside")) {
    TOLVAN_KIT_CALL(nullptr, run, count);
    TOLVAN_KIT_CALL(nullptr, after, 99);
  } else if (!std::strcmp(action, "signal")) {
    way = Way::Signal;
    std::signal(SIGUSR1, onSignal);
    for (int i = 0; i < count; ++i)
      signalRound(i);
  } else if (!std::strcmp(action, "altstack")) {
    way = Way::AltStack;
    // Above every frame of the chain: the chain runs below main's frame.
    alignas(16) char altStack[64 * 1024];
    stack_t ss{};
    ss.ss_sp = altStack;
    ss.ss_size = sizeof altStack;
    struct sigaction action {};
    action.sa_handler = onAltStack;
    action.sa_flags = SA_ONSTACK;
    if (sigaltstack(&ss, nullptr) != 0 || sigaction(SIGUSR2, &action, nullptr) != 0)
      return 2;
    TOLVAN_KIT_CALL(nullptr, deep, 4);
    TOLVAN_KIT_CALL(nullptr, after, 0);
    ss.ss_flags = SS_DISABLE;
    sigaltstack(&ss, nullptr);
  } else if (!std::strcmp(action, "stacks")) {
    StackCheck mainCheck{count}, otherCheck{count};
    pthread_t other;
    if (tolvan_pthread_create(&pthread_create, &other, nullptr, &roundsAndCheck, &otherCheck) != 0)
      return 2;
    roundsAndCheck(&mainCheck);
    pthread_join(other, nullptr);
    for (const StackCheck *c : {&mainCheck, &otherCheck})
      std::printf("runtime stack at top %d, shadow stack kept %d, frame kept %d\n",
                  c->runtimeStackAtTop, c->shadowStackKept, c->frameKept);
  } else {
    return 2;
  }
  return 0;
}
