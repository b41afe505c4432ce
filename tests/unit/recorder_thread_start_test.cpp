// Thread start through tolvan.pthread_create with real threads that make recorded calls through
// the real gate, and with stand-in creating functions for the paths that start no thread.
#include "recorder/calls/call_gate.h"
#include "recorder/calls/module_linking.h"
#include "recorder/memory/memory_blocks.h"
#include "recorder/runtime_state.h"
#include "recorder/threads/thread_start.h"
#include "recorder/threads/thread_state.h"
#include "startup/runtime.h"
#include "store/shared_record.h"
#include "tolvan/interface.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <malloc.h>
#include <pthread.h>
#include <set>
#include <string>
#include <vector>

using namespace tolvan;

namespace {

int add(int a, int b) { return a + b; }

// The recorded call from which the test starts its threads: it runs `spawnBody` on the program's
// stack, inside its own frame.
void (*spawnBody)();
int spawn(int) {
  spawnBody();
  return 0;
}

enum BoxId { AddBox, SpawnBox, BoxCount };
FuncBox boxes[BoxCount];
LinkModule testModule;

template <typename Fn, typename... Args> auto throughGate(BoxId id, Args... args) {
  CurFuncBox = &boxes[id];
  CurCallExpr = nullptr;
  return reinterpret_cast<Fn *>(&callFrameEntry)(args...);
}
int callAdd(int a, int b) { return throughGate<int(int, int)>(AddBox, a, b); }
void callSpawn() { throughGate<int(int)>(SpawnBox, 0); }

CodePointer code(auto *f) { return reinterpret_cast<CodePointer>(f); }

// What a started thread saw of itself.
struct Seen {
  uint32_t frameAtStart = 0;
  uint8_t *shadowStack = nullptr;
  uint8_t *runtimeStack = nullptr;
};

int calls = 1;
pthread_barrier_t *startLine = nullptr;

void *threadMain(void *arg) {
  auto *seen = static_cast<Seen *>(arg);
  seen->frameAtStart = runtimeThreadState.currentFrame;
  seen->shadowStack = runtimeThreadState.shadowStackBase;
  seen->runtimeStack = runtimeThreadState.runtimeStackBase;
  if (startLine)
    pthread_barrier_wait(startLine);
  for (int i = 0; i < calls; ++i)
    EXPECT_EQ(callAdd(i, 1), i + 1);
  return arg;
}

// Stand-ins for pthread_create that start nothing.
struct CreateCall {
  int count = 0;
  void *(*startRoutine)(void *) = nullptr;
  void *startArg = nullptr;
  int result = 0;
} createCall;
int fakeCreate(unsigned long *thread, const pthread_attr_t *, void *(*start)(void *), void *arg) {
  ++createCall.count;
  createCall.startRoutine = start;
  createCall.startArg = arg;
  if (createCall.result == 0)
    *thread = 0x1234;
  return createCall.result;
}

class ThreadStart : public ::testing::Test {
protected:
  void SetUp() override {
    initRuntime(R"({"mode":"Debug","version":3001002})");
    runtimeThreadState.currentFrame = 0;
    runtimeThreadState.shadowStackTop = kShadowStackEmpty;
    CodePointer functions[BoxCount] = {code(&add), code(&spawn)};
    for (int i = 0; i < BoxCount; ++i)
      boxes[i] = FuncBox{.module = &testModule,
                         .function = functions[i],
                         .address = reinterpret_cast<uint64_t>(functions[i]),
                         .flags = FuncBox::Recorded | FuncBox::Instrumented,
                         .valueSize = 4};
    testModule = LinkModule{.version = 3001002, .funcBoxes = boxes, .funcBoxesEnd = boxes + BoxCount};
    chainModule(&testModule, "test");
    indexChainedModules();
    runtimeState->setState(Recording);
    startMainThread(nullptr, nullptr);
    sharedRecord->config.debugLog = true;
    sharedRecord->runtimeLog = std::tmpfile();
    registerBlock(reinterpret_cast<uint64_t>(ids), reinterpret_cast<uint64_t>(ids + kIds), Heap);
    calls = 1;
    startLine = nullptr;
    createCall = CreateCall{};
  }
  void TearDown() override {
    std::fclose(sharedRecord->runtimeLog);
    sharedRecord->runtimeLog = nullptr;
    sharedRecord->config.debugLog = false;
  }

  TFrame &frame(uint32_t i) { return sharedRecord->frame(i); }
  std::vector<uint32_t> children(uint32_t i) {
    std::vector<uint32_t> out;
    for (uint32_t c = frame(i).lastChild; c != kNoIndex; c = frame(c).prevSibling)
      out.push_back(c);
    return out;
  }
  std::string log() {
    FILE *file = sharedRecord->runtimeLog;
    std::fflush(file);
    std::string text(static_cast<size_t>(std::ftell(file)), '\0');
    std::rewind(file);
    text.resize(std::fread(text.data(), 1, text.size(), file));
    return text;
  }
  // The newest recorded value of the word at `word` and its moment; {0, 0} when there is none.
  std::pair<uint64_t, uint64_t> newestWrite(const void *word) {
    MemoryBlock block = *findLiveBlock(reinterpret_cast<uint64_t>(word), kNoMoment - 1);
    uint32_t n = *shadowWordOf(block, reinterpret_cast<uint64_t>(word));
    if (n == 0)
      return {0, 0};
    const auto &e = *reinterpret_cast<HistoryEntry *>(sharedRecord->history.element(n));
    return {e.value, e.moment};
  }
  template <uint32_t E> static uint32_t freeSlots(const SharedPool<E> &pool) {
    uint32_t n = pool.kCapacity - pool.count;
    for (uint32_t i = pool.freeHead; i != kNoIndex; std::memcpy(&i, pool.element(i), 4))
      ++n;
    return n;
  }

public:
  // Starts one thread running threadMain with `seen`; gives the create result.
  int create(int slot, Seen &seen) {
    return tolvan_pthread_create(&pthread_create, &ids[slot], nullptr, &threadMain, &seen);
  }
  void *join(int slot) {
    void *result = nullptr;
    EXPECT_EQ(pthread_join(ids[slot], &result), 0);
    return result;
  }

protected:
  static constexpr int kIds = 8;
  alignas(16) unsigned long ids[kIds] = {};
};

TEST_F(ThreadStart, ThreadFramesHangUnderTheCreatingFrameAfterItClosed) {
  static Seen seen;
  static ThreadStart *self;
  seen = Seen{};
  self = this;
  spawnBody = [] { ASSERT_EQ(self->create(0, seen), 0); };
  // The spawn call's frame is the next one pushed; the new thread may push its own before
  // callSpawn returns.
  uint32_t creator = sharedRecord->frames.count;
  callSpawn();
  ASSERT_EQ(frame(creator).callExpr->callee, &boxes[SpawnBox]);
  EXPECT_EQ(join(0), &seen); // the start routine's result, unchanged

  EXPECT_EQ(seen.frameAtStart, creator);
  std::vector<uint32_t> under = children(creator);
  ASSERT_EQ(under.size(), 1u);
  const TFrame &first = frame(under[0]);
  EXPECT_EQ(first.callExpr->callee, &boxes[AddBox]);
  EXPECT_NE(first.endMoment, kNoMoment);
  EXPECT_EQ(runtimeThreadState.currentFrame, 0u);
}

TEST_F(ThreadStart, EightThreadsRecordingAtOnceLoseNoFrame) {
  static Seen seen[kIds];
  static ThreadStart *self;
  self = this;
  calls = 200;
  pthread_barrier_t barrier;
  pthread_barrier_init(&barrier, nullptr, kIds);
  startLine = &barrier;
  spawnBody = [] {
    for (int t = 0; t < kIds; ++t) {
      seen[t] = Seen{};
      ASSERT_EQ(self->create(t, seen[t]), 0);
    }
  };
  uint32_t framesBefore = sharedRecord->frames.count;
  callSpawn();
  uint32_t creator = framesBefore;
  for (int t = 0; t < kIds; ++t)
    EXPECT_EQ(join(t), &seen[t]);
  pthread_barrier_destroy(&barrier);

  std::set<uint8_t *> shadowStacks, runtimeStacks;
  for (const Seen &s : seen) {
    EXPECT_EQ(s.frameAtStart, creator);
    shadowStacks.insert(s.shadowStack);
    runtimeStacks.insert(s.runtimeStack);
  }
  EXPECT_EQ(shadowStacks.size(), size_t{kIds});
  EXPECT_EQ(runtimeStacks.size(), size_t{kIds});
  EXPECT_EQ(shadowStacks.count(runtimeThreadState.shadowStackBase), 0u);

  const uint32_t threadFrames = kIds * calls;
  EXPECT_EQ(sharedRecord->frames.count, framesBefore + 1 + threadFrames);
  std::vector<uint32_t> under = children(creator);
  EXPECT_EQ(under.size(), size_t{threadFrames});
  for (uint32_t f : under) {
    EXPECT_EQ(frame(f).parent, creator);
    EXPECT_EQ(frame(f).lastChild, kNoIndex);
    EXPECT_NE(frame(f).endMoment, kNoMoment);
  }
  EXPECT_EQ(funcInfoToSlot(&boxes[AddBox]).callCount, uint64_t{threadFrames});
}

TEST_F(ThreadStart, SlotsComeBackAndTheNextThreadGetsThemWithANewBlock) {
  Seen first, second;
  ASSERT_EQ(create(0, first), 0);
  join(0);
  ASSERT_EQ(create(0, second), 0);
  join(0);
  EXPECT_EQ(second.shadowStack, first.shadowStack);
  EXPECT_EQ(second.runtimeStack, first.runtimeStack);

  uint64_t base = reinterpret_cast<uint64_t>(first.shadowStack);
  EXPECT_FALSE(findLiveBlock(base, kNoMoment - 1).has_value());
  std::vector<MemoryBlock> dead;
  {
    DeadBlockTree &tree = sharedRecord->deadBlocks;
    SpinLockGuard guard(tree.lock);
    for (auto *node = tree.lastNotAbove(StartAndBirth{base, kNoMoment});
         node && node->record.start == base; node = tree.prevNode(node))
      dead.push_back(node->record);
  }
  ASSERT_EQ(dead.size(), 2u);
  for (const MemoryBlock &b : dead) {
    EXPECT_EQ(b.kind, ShadowStack);
    EXPECT_EQ(b.end, base + kStackBytes);
    EXPECT_LT(b.birthMoment, b.deathMoment);
  }
  EXPECT_LT(dead[1].deathMoment, dead[0].birthMoment); // the second thread's block is the newer

  // Created and joined over and over, the threads keep to one pair of slots.
  uint32_t shadowTaken = sharedRecord->shadowStacks.count;
  uint32_t runtimeTaken = sharedRecord->runtimeStacks.count;
  for (int i = 0; i < 50; ++i) {
    Seen seen;
    ASSERT_EQ(create(0, seen), 0);
    join(0);
    EXPECT_EQ(seen.shadowStack, first.shadowStack);
  }
  EXPECT_EQ(sharedRecord->shadowStacks.count, shadowTaken);
  EXPECT_EQ(sharedRecord->runtimeStacks.count, runtimeTaken);
}

TEST_F(ThreadStart, ThreadIdentifierIsRecordedAsAnEightByteWriteWhateverCreateGives) {
  struct Case {
    const char *name;
    int result;
  };
  for (const Case &c : {Case{"started", 0}, Case{"refused", EINVAL}}) {
    SCOPED_TRACE(c.name);
    createCall = CreateCall{.result = c.result};
    ids[1] = 0x77;
    uint64_t before = sharedRecord->moment.load();
    long logged = std::ftell(sharedRecord->runtimeLog);
    EXPECT_EQ(tolvan_pthread_create(&fakeCreate, &ids[1], nullptr, &threadMain, nullptr), c.result);
    EXPECT_EQ(createCall.count, 1);
    EXPECT_EQ(createCall.startRoutine, &threadEntry);
    auto [value, moment] = newestWrite(&ids[1]);
    EXPECT_EQ(value, c.result == 0 ? 0x1234u : 0x77u);
    EXPECT_GT(moment, before);
    char expected[128];
    std::snprintf(expected, sizeof expected, "logWrite %p 8\nlogWrite %p 8 end\n",
                  static_cast<void *>(&ids[1]), static_cast<void *>(&ids[1]));
    EXPECT_EQ(log().substr(static_cast<size_t>(logged)), expected);
    if (c.result == 0) // the record that no thread will read, as threadEntry would free it
      std::free(createCall.startArg);
  }
}

TEST_F(ThreadStart, FailingCreateLeaksNeitherRecordNorSlots) {
  createCall = CreateCall{.result = EAGAIN};
  uint32_t shadowFree = freeSlots(sharedRecord->shadowStacks);
  uint32_t runtimeFree = freeSlots(sharedRecord->runtimeStacks);
  // The first call's log line gives the log its buffer; only what the calls after it keep counts.
  ASSERT_EQ(tolvan_pthread_create(&fakeCreate, &ids[0], nullptr, &threadMain, nullptr), EAGAIN);
  size_t inUse = mallinfo2().uordblks;
  constexpr size_t kCalls = 1000;
  for (size_t i = 0; i < kCalls; ++i)
    ASSERT_EQ(tolvan_pthread_create(&fakeCreate, &ids[0], nullptr, &threadMain, nullptr), EAGAIN);
  EXPECT_LT(mallinfo2().uordblks, inUse + kCalls * sizeof(ThreadStartRecord) / 4);
  EXPECT_EQ(freeSlots(sharedRecord->shadowStacks), shadowFree);
  EXPECT_EQ(freeSlots(sharedRecord->runtimeStacks), runtimeFree);
}

TEST_F(ThreadStart, IdleCallsCreateAsItIs) {
  runtimeState->setState(Idle);
  uint64_t before = sharedRecord->moment.load();
  uint32_t shadowTaken = sharedRecord->shadowStacks.count;
  int arg = 0;
  EXPECT_EQ(tolvan_pthread_create(&fakeCreate, &ids[0], nullptr, &threadMain, &arg), 0);
  EXPECT_EQ(createCall.count, 1);
  EXPECT_EQ(createCall.startRoutine, &threadMain);
  EXPECT_EQ(createCall.startArg, &arg);
  EXPECT_EQ(sharedRecord->moment.load(), before);
  EXPECT_EQ(newestWrite(&ids[0]).first, 0u);
  EXPECT_EQ(sharedRecord->shadowStacks.count, shadowTaken);
  EXPECT_EQ(log(), "");
}

// 128 slots per pool, the main thread's included: with either pool used up a creation starts
// nothing and gives EAGAIN, leaves the other pool and the recording state as they were, and a slot
// given back makes room for the next thread.
class FullStackPool : public ThreadStart, public ::testing::WithParamInterface<bool> {};

TEST_P(FullStackPool, StartsNoThreadAndLeavesRecordingOn) {
  const bool fillShadow = GetParam();
  auto fill = [](auto &pool) {
    std::vector<void *> taken;
    while (void *slot = pool.allocate(1))
      taken.push_back(slot);
    EXPECT_EQ(taken.size() + 1, 128u);
    return taken;
  };
  std::vector<void *> taken =
      fillShadow ? fill(sharedRecord->shadowStacks) : fill(sharedRecord->runtimeStacks);
  uint32_t shadowFree = freeSlots(sharedRecord->shadowStacks);
  uint32_t runtimeFree = freeSlots(sharedRecord->runtimeStacks);
  EXPECT_EQ(tolvan_pthread_create(&fakeCreate, &ids[0], nullptr, &threadMain, nullptr), EAGAIN);
  EXPECT_EQ(createCall.count, 0);
  EXPECT_EQ(runtimeState->currentState(), Recording);
  EXPECT_EQ(freeSlots(sharedRecord->shadowStacks), shadowFree);
  EXPECT_EQ(freeSlots(sharedRecord->runtimeStacks), runtimeFree);

  if (fillShadow)
    sharedRecord->shadowStacks.recycle(taken.back());
  else
    sharedRecord->runtimeStacks.recycle(taken.back());
  Seen seen;
  ASSERT_EQ(create(0, seen), 0);
  join(0);
  EXPECT_EQ(fillShadow ? seen.shadowStack : seen.runtimeStack, taken.back());
}

INSTANTIATE_TEST_SUITE_P(Pools, FullStackPool, ::testing::Bool(), [](const auto &info) {
  return std::string(info.param ? "ShadowStacks" : "RuntimeStacks");
});

} // namespace
