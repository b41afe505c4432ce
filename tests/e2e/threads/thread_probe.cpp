// A recorded program in "Debug" that starts threads through tolvan.pthread_create, as the
// compiler makes it do, and checks what it can see: the frame each thread starts in, the frames
// of its recorded calls, its stack slots (from tolvan.runtimeThreadState) and the runtime log.
#define TOLVAN_KIT_SOURCE_PATH "thread_probe.cpp"
#include "kit/kit.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

TOLVAN_KIT_MODULE();

namespace {

constexpr auto kFlags = tolvan::FuncBox::Recorded | tolvan::FuncBox::Instrumented;

// A recorded callee that gives the frame it runs in.
uint32_t work(int n) { return n >= 0 ? tolvan_getCurrentFrameId() : 0; }
TOLVAN_KIT_FUNCTION(work, kFlags, "n");

constexpr int kThreads = 8;
constexpr int kCalls = 100;

template <typename T> T threadStateField(size_t offset) {
  T value;
  std::memcpy(&value, tolvan_runtimeThreadState + offset, sizeof value);
  return value;
}

struct ThreadView {
  uint32_t frameAtStart = 0;
  uint32_t frameAtEnd = 0;
  uintptr_t shadowStack = 0;
  uintptr_t runtimeStack = 0;
  std::vector<uint32_t> callFrames;
};

pthread_barrier_t startLine;

void *threadMain(void *arg) {
  auto *view = static_cast<ThreadView *>(arg);
  view->frameAtStart = tolvan_getCurrentFrameId();
  view->shadowStack = threadStateField<uintptr_t>(216);
  view->runtimeStack = threadStateField<uintptr_t>(232);
  // All threads make their calls at once.
  pthread_barrier_wait(&startLine);
  for (int i = 0; i < kCalls; ++i)
    view->callFrames.push_back(TOLVAN_KIT_CALL(nullptr, work, i));
  view->frameAtEnd = tolvan_getCurrentFrameId();
  return arg;
}

struct Round {
  uint32_t creatorFrame = 0;
  pthread_t ids[kThreads] = {};
  ThreadView views[kThreads];
};
Round *currentRound;

// The recorded call from which the threads are created; it returns before they are joined.
int spawnAll(int) {
  currentRound->creatorFrame = tolvan_getCurrentFrameId();
  for (int t = 0; t < kThreads; ++t)
    if (tolvan_pthread_create(&pthread_create, &currentRound->ids[t], nullptr, &threadMain,
                              &currentRound->views[t]) != 0)
      return t;
  return kThreads;
}
TOLVAN_KIT_FUNCTION(spawnAll, kFlags, "unused");

void runRound(Round &r) {
  currentRound = &r;
  pthread_barrier_init(&startLine, nullptr, kThreads);
  ASSERT_EQ(TOLVAN_KIT_CALL(nullptr, spawnAll, 0), kThreads);
  for (int t = 0; t < kThreads; ++t) {
    void *result = nullptr;
    ASSERT_EQ(pthread_join(r.ids[t], &result), 0);
    EXPECT_EQ(result, &r.views[t]);
  }
  pthread_barrier_destroy(&startLine);
}

size_t occurrences(const std::string &text, const std::string &line) {
  size_t n = 0;
  for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
    ++n;
  return n;
}

std::string runtimeLog() {
  std::ifstream in("runtime.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(ThreadStart, EightThreadsCallingAtOnceHangEveryFrameUnderTheCreator) {
  size_t logged = runtimeLog().size();
  Round r;
  runRound(r);

  // Frame indices are handed out one by one and never reused: the threads' calls took exactly
  // the indices that follow the creating frame, each once.
  std::vector<uint32_t> frames;
  for (const ThreadView &v : r.views) {
    EXPECT_EQ(v.frameAtStart, r.creatorFrame);
    EXPECT_EQ(v.frameAtEnd, r.creatorFrame);
    ASSERT_EQ(v.callFrames.size(), size_t{kCalls});
    frames.insert(frames.end(), v.callFrames.begin(), v.callFrames.end());
  }
  std::sort(frames.begin(), frames.end());
  ASSERT_EQ(frames.size(), size_t{kThreads * kCalls});
  for (size_t i = 0; i < frames.size(); ++i)
    ASSERT_EQ(frames[i], r.creatorFrame + 1 + i);

  std::string log = runtimeLog().substr(logged);
  EXPECT_EQ(occurrences(log, "callFrame work start\n"), size_t{kThreads * kCalls});
  EXPECT_EQ(occurrences(log, "callFrame work end\n"), size_t{kThreads * kCalls});
  // Each identifier variable is recorded as an 8-byte write.
  for (pthread_t &id : r.ids) {
    char line[64];
    std::snprintf(line, sizeof line, "logWrite %p 8\n", static_cast<void *>(&id));
    EXPECT_EQ(occurrences(log, line), 1u) << line;
    std::snprintf(line, sizeof line, "logWrite %p 8 end\n", static_cast<void *>(&id));
    EXPECT_EQ(occurrences(log, line), 1u) << line;
  }
}

TEST(ThreadStart, StackSlotsAreReusedWhenThreadsComeAndGo) {
  const uintptr_t mainShadow = threadStateField<uintptr_t>(216);
  const uintptr_t mainRuntime = threadStateField<uintptr_t>(232);
  std::set<uintptr_t> shadowStacks, runtimeStacks;
  for (int i = 0; i < 20; ++i) {
    Round r;
    runRound(r);
    std::set<uintptr_t> shadowNow, runtimeNow;
    for (const ThreadView &v : r.views) {
      EXPECT_NE(v.shadowStack, 0u);
      shadowNow.insert(v.shadowStack);
      runtimeNow.insert(v.runtimeStack);
    }
    // Live at once, the threads never share a slot, nor with the main thread.
    EXPECT_EQ(shadowNow.size(), size_t{kThreads});
    EXPECT_EQ(runtimeNow.size(), size_t{kThreads});
    EXPECT_EQ(shadowNow.count(mainShadow), 0u);
    EXPECT_EQ(runtimeNow.count(mainRuntime), 0u);
    shadowStacks.insert(shadowNow.begin(), shadowNow.end());
    runtimeStacks.insert(runtimeNow.begin(), runtimeNow.end());
  }
  // 160 threads in all, at most 8 alive at once: the same 8 pairs of slots served them all.
  EXPECT_EQ(shadowStacks.size(), size_t{kThreads});
  EXPECT_EQ(runtimeStacks.size(), size_t{kThreads});
}

} // namespace
