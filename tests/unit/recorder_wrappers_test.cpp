// The call targets of the C library functions: the registration list and what each family of
// wrappers records. The wrappers are called directly, as the gate's frameless path calls them,
// on a record of the test's own in Recording.
#include "glibc_sizes.h"
#include "recorder/calls/module_linking.h"
#include "recorder/memory/memory_blocks.h"
#include "recorder/runtime_state.h"
#include "recorder/threads/thread_state.h"
#include "recorder/wrappers/wrapper_shapes.h"
#include "recorder/wrappers/wrappers.h"
#include "startup/runtime.h"
#include "store/shared_record.h"
#include "tests/support/recording_record.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <cwchar>
#include <dirent.h>
#include <functional>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <sys/mman.h>
#include <sys/random.h>
#include <thread>
#include <type_traits>
#include <vector>

using namespace tolvan;

namespace {

//===-- The registration list -----------------------------------------------------------------===//

struct ListedFunction {
  std::string name;
  const void *function;
  const void *target;
  bool wrapped;
};

std::vector<ListedFunction> listedFunctions() {
  std::vector<ListedFunction> list;
#define TOLVAN_WRAPPED(function, wrapper)                                                        \
  list.push_back({#function,                                                                     \
                  reinterpret_cast<const void *>(static_cast<decltype(&wrapper)>(&::function)),  \
                  reinterpret_cast<const void *>(&wrapper), true});
#define TOLVAN_DIRECT(function)                                                                  \
  list.push_back({#function, reinterpret_cast<const void *>(&::function),                        \
                  reinterpret_cast<const void *>(&::function), false});
#define TOLVAN_DIRECT_AS(function, ...)                                                          \
  list.push_back(                                                                                \
      {#function,                                                                                \
       reinterpret_cast<const void *>(static_cast<std::add_pointer_t<__VA_ARGS__>>(&::function)), \
       reinterpret_cast<const void *>(static_cast<std::add_pointer_t<__VA_ARGS__>>(&::function)), \
       false});
#include "recorder/wrappers/wrapped_functions.inc"
#undef TOLVAN_WRAPPED
#undef TOLVAN_DIRECT
#undef TOLVAN_DIRECT_AS
  return list;
}

TEST(RecorderWrapperList, EveryFunctionOnceWithItsKindOfTarget) {
  std::vector<ListedFunction> list = listedFunctions();
  EXPECT_EQ(list.size(), 128u);
  std::set<std::string> names;
  std::set<const void *> wrappers;
  size_t wrapped = 0;
  for (const ListedFunction &f : list) {
    SCOPED_TRACE(f.name);
    EXPECT_TRUE(names.insert(f.name).second) << "listed twice";
    if (f.wrapped) {
      ++wrapped;
      EXPECT_NE(f.target, f.function);
      wrappers.insert(f.target);
    } else {
      EXPECT_EQ(f.target, f.function);
    }
  }
  EXPECT_EQ(wrapped, 50u);
  // The two operator new forms share a wrapper, and so do the two operator delete forms.
  EXPECT_EQ(wrappers.size(), 48u);
}

// A module with a box for a wrapped function, a direct one, and one that the list leaves out,
// as the compiler makes them for the C library functions a program calls.
class RecorderCallTargets : public ::testing::Test {
protected:
  void SetUp() override {
    initRuntime(R"({"mode":"Debug","version":3001002})");
    const void *functions[] = {reinterpret_cast<const void *>(&::malloc),
                               reinterpret_cast<const void *>(&::strlen),
                               reinterpret_cast<const void *>(&::strdup)};
    for (int i = 0; i < 3; ++i) {
      boxes[i] = FuncBox{};
      boxes[i].module = &module;
      boxes[i].function = reinterpret_cast<CodePointer>(const_cast<void *>(functions[i]));
      boxes[i].address = reinterpret_cast<uint64_t>(functions[i]);
    }
    module = LinkModule{};
    module.version = 3001002;
    module.funcBoxes = boxes;
    module.funcBoxesEnd = boxes + 3;
    chainModule(&module, "");
    indexChainedModules();
  }

  CodePointer target(int box) { return funcInfoToSlot(&boxes[box]).callTarget; }

  FuncBox boxes[3];
  LinkModule module;
};

TEST_F(RecorderCallTargets, WrappedGetTheirWrapperDirectThemselvesOthersNothing) {
  testing::internal::CaptureStdout();
  registerCallTargets();
  // The other 123 functions have no box here: nothing is set for them and nothing is printed.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(target(0), reinterpret_cast<CodePointer>(&wrapMalloc));
  EXPECT_EQ(target(1), reinterpret_cast<CodePointer>(&::strlen));
  EXPECT_EQ(target(2), nullptr);
  for (uint32_t slot = 0; slot < kFirstModuleSlot; ++slot)
    EXPECT_EQ(sharedRecord->slot(slot).callTarget, nullptr);
}

//===-- What the wrappers record --------------------------------------------------------------===//

// A record of its own for every test, in Recording, and 128 bytes of memory registered as a Heap
// block with no history yet, for the wrappers that write into memory the program owns.
class RecorderWrappers : public ::testing::Test {
protected:
  void SetUp() override {
    record = test::newRecordingRecord();
    std::memset(area, 0, sizeof area);
    registerBlock(at(0), at(sizeof area), Heap);
  }

  uint64_t at(unsigned offset) const { return reinterpret_cast<uint64_t>(area) + offset; }
  uint64_t moment() const { return record->moment.load(); }

  const MemoryBlock *alive(const void *start) {
    auto *node = record->liveBlocks.find(reinterpret_cast<uint64_t>(start));
    return node == record->liveBlocks.nil ? nullptr : &node->record;
  }
  const MemoryBlock *dead(const void *start, uint64_t birth) {
    auto *node = record->deadBlocks.find({reinterpret_cast<uint64_t>(start), birth});
    return node == record->deadBlocks.nil ? nullptr : &node->record;
  }

  // The moment of the newest entry of the aligned word at `word` in the live block that holds
  // it; 0 for a word without entries.
  uint64_t newestMoment(uint64_t word) {
    auto *node = record->liveBlocks.lastNotAbove(word);
    EXPECT_NE(node, record->liveBlocks.nil);
    if (node == record->liveBlocks.nil)
      return 0;
    ShadowWord index = *shadowWordOf(node->record, word & ~uint64_t{7});
    return index ? reinterpret_cast<HistoryEntry *>(record->history.element(index))->moment : 0;
  }

  // Every word of [start, start + length) carries `m` as its newest moment.
  void expectRecordedAt(const void *start, uint64_t length, uint64_t m) {
    uint64_t first = reinterpret_cast<uint64_t>(start) & ~uint64_t{7};
    for (uint64_t word = first; word < reinterpret_cast<uint64_t>(start) + length; word += 8)
      EXPECT_EQ(newestMoment(word), m) << "word +" << word - first;
  }

  SharedRecord *record = nullptr;
  alignas(64) char area[128];
};

struct FillCase {
  const char *name;
  std::function<void(char *)> prepare; ///< puts the area's contents in place, unrecorded
  std::function<void(char *)> call;    ///< calls one wrapper on the area
  unsigned offset, length;             ///< the range it must record; length 0 for none
  unsigned moments = 1;                ///< moments it takes
};

int callVsnprintf(char *buffer, size_t n, const char *format, ...) {
  va_list args;
  va_start(args, format);
  int result = wrapVsnprintf(buffer, n, format, args);
  va_end(args);
  return result;
}

FILE *streamOf(const char *text) {
  return fmemopen(const_cast<char *>(text), std::strlen(text), "r");
}

const int kUnsorted[] = {3, 1, 2, 0};

TEST_F(RecorderWrappers, WritersRecordTheRangeTheirFunctionFilled) {
  auto nothing = [](char *) {};
  const FillCase cases[] = {
      {"memcpy", nothing, [](char *a) { wrapMemcpy(a + 3, "0123456789", 10); }, 3, 10},
      {"memset", nothing, [](char *a) { wrapMemset(a, 'x', 17); }, 0, 17},
      {"strcpy", nothing, [](char *a) { wrapStrcpy(a + 8, "hello"); }, 8, 6},
      {"strncpy: all n bytes, padding included", nothing,
       [](char *a) { wrapStrncpy(a + 2, "ab", 9); }, 2, 9},
      {"strncpy: no byte past n for a longer source", nothing,
       [](char *a) { wrapStrncpy(a, "abcdefghij", 4); }, 0, 4},
      {"strcat: from the old end of the destination", [](char *a) { std::strcpy(a, "abcde"); },
       [](char *a) { wrapStrcat(a, "0123456789abcdefghij"); }, 5, 21},
      {"strncat", [](char *a) { std::strcpy(a, "ab"); },
       [](char *a) { wrapStrncat(a, "hello", 3); }, 2, 4},
      {"sprintf", nothing, [](char *a) { wrapSprintf(a, "%d-%s", 42, "ab"); }, 0, 5},
      {"vsnprintf: the length it reports, beyond n",
       nothing, [](char *a) { callVsnprintf(a, 4, "%s", "abcdefghij"); }, 0, 10},
      {"strtok: the terminator after the token", [](char *a) { std::strcpy(a, "ab,c"); },
       [](char *a) { wrapStrtok(a, ","); }, 2, 1},
      {"strtol: the end-pointer variable", nothing,
       [](char *a) { wrapStrtol("12x", reinterpret_cast<char **>(a + 16), 10); }, 16, 8},
      {"strtol without an end pointer", nothing,
       [](char *) { wrapStrtol("12x", nullptr, 10); }, 0, 0},
      {"qsort", [](char *a) { std::memcpy(a, kUnsorted, sizeof kUnsorted); },
       [](char *a) {
         wrapQsort(a, 4, sizeof(int), [](const void *x, const void *y) {
           return *static_cast<const int *>(x) - *static_cast<const int *>(y);
         });
       },
       0, 16},
      {"mbstowcs: four bytes a character, terminator included", nothing,
       [](char *a) { wrapMbstowcs(reinterpret_cast<wchar_t *>(a), "abc", 8); }, 0, 16},
      {"fread: whole items read", nothing,
       [](char *a) {
         FILE *f = streamOf("abcdefg");
         wrapFread(a, 2, 10, f);
         std::fclose(f);
       },
       0, 6},
      {"fgets: the line and its terminator", nothing,
       [](char *a) {
         FILE *f = streamOf("line\nnext");
         wrapFgets(a + 1, 32, f);
         std::fclose(f);
       },
       1, 6},
      {"fgets at the end of the stream", nothing,
       [](char *a) {
         FILE *f = streamOf("");
         wrapFgets(a, 32, f);
         std::fclose(f);
       },
       0, 0, 0},
      {"fgetpos", nothing,
       [](char *a) {
         FILE *f = streamOf("abc");
         wrapFgetpos(f, reinterpret_cast<fpos_t *>(a + 16));
         std::fclose(f);
       },
       16, unsigned{kGlibcFposBytes}},
      {"getrandom: the requested length", nothing,
       [](char *a) { wrapGetrandom(a + 8, 8, GRND_NONBLOCK); }, 8, 8},
  };
  for (const FillCase &c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.prepare(area);
    uint64_t before = moment();
    c.call(area);
    // One moment for the write, taken even where nothing is recorded, but none for a null
    // result, which leaves no range to measure.
    EXPECT_EQ(moment(), before + c.moments);
    uint64_t begin = at(c.offset) & ~uint64_t{7}, end = at(c.offset + c.length);
    for (unsigned word = 0; word < sizeof area; word += 8) {
      bool touched = c.length && at(word) >= begin && at(word) < end;
      EXPECT_EQ(newestMoment(at(word)), touched ? moment() : 0) << "word +" << word;
    }
  }
}

TEST_F(RecorderWrappers, NothingIsRecordedInIdle) {
  runtimeState->setState(Idle);
  uint64_t before = moment();
  wrapMemcpy(area, "0123456789", 10);
  void *p = wrapMalloc(32);
  EXPECT_EQ(moment(), before);
  EXPECT_EQ(newestMoment(at(0)), 0u);
  EXPECT_EQ(alive(p), nullptr);
  std::free(p);
}

TEST_F(RecorderWrappers, ConditionVariableThenMutexEachAtItsOwnMoment) {
  struct Objects {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
    bool ready = false;
  };
  static_assert(sizeof(Objects) <= sizeof area);
  auto *objects = new (area) Objects;

  wrapPthreadMutexLock(&objects->mutex);
  expectRecordedAt(&objects->mutex, kGlibcMutexBytes, moment());
  // The signalling thread needs the mutex, which the wait below gives up, so the main thread
  // waits at least once.
  std::thread signaller([objects] {
    pthread_mutex_lock(&objects->mutex);
    objects->ready = true;
    pthread_cond_signal(&objects->cond);
    pthread_mutex_unlock(&objects->mutex);
  });
  while (!objects->ready) {
    uint64_t before = moment();
    wrapPthreadCondWait(&objects->cond, &objects->mutex);
    EXPECT_EQ(moment(), before + 2);
  }
  expectRecordedAt(&objects->cond, kGlibcCondBytes, moment() - 1);
  expectRecordedAt(&objects->mutex, kGlibcMutexBytes, moment());
  wrapPthreadMutexUnlock(&objects->mutex);
  expectRecordedAt(&objects->mutex, kGlibcMutexBytes, moment());
  signaller.join();
}

TEST_F(RecorderWrappers, JoinStoresTheThreadsResult) {
  pthread_t thread;
  pthread_create(
      &thread, nullptr, [](void *) -> void * { return reinterpret_cast<void *>(7); }, nullptr);
  auto *result = reinterpret_cast<void **>(area + 24);
  EXPECT_EQ(wrapPthreadJoin(thread, result), 0);
  EXPECT_EQ(*result, reinterpret_cast<void *>(7));
  expectRecordedAt(result, 8, moment());
  EXPECT_EQ(newestMoment(at(16)), 0u);
  EXPECT_EQ(newestMoment(at(32)), 0u);
}

//===-- Allocation, release and resize --------------------------------------------------------===//

TEST_F(RecorderWrappers, AllocationIsAHeapBlockRecordedWhole) {
  struct Case {
    const char *name;
    std::function<void *()> allocate;
    uint64_t size;
  };
  const Case cases[] = {
      {"malloc", [] { return wrapMalloc(40); }, 40},
      {"calloc: count times size", [] { return wrapCalloc(3, 12); }, 36},
      {"aligned_alloc", [] { return wrapAlignedAlloc(64, 128); }, 128},
      {"operator new", [] { return wrapNew(24); }, 24},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    uint64_t before = moment();
    void *p = c.allocate();
    ASSERT_NE(p, nullptr);
    const MemoryBlock *block = alive(p);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->kind, Heap);
    EXPECT_EQ(block->end - block->start, c.size);
    // The block's birth, then its contents.
    EXPECT_EQ(block->birthMoment, before + 1);
    EXPECT_EQ(moment(), before + 2);
    expectRecordedAt(p, c.size, before + 2);
    // Retired too, so that an allocator that hands the address out again does not make the next
    // case a reuse.
    wrapFree(p);
  }
}

TEST_F(RecorderWrappers, EmptyAllocationTakesOneMomentAndRegistersNothing) {
  uint64_t before = moment();
  void *p = wrapMalloc(0);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(moment(), before + 1);
  EXPECT_EQ(alive(p), nullptr);
  std::free(p);
}

TEST_F(RecorderWrappers, ReleaseRetiresTheBlockFirstAndNullRetiresNothing) {
  struct Case {
    const char *name;
    void (*release)(void *);
  };
  const Case cases[] = {
      {"free", [](void *p) { wrapFree(p); }},
      {"operator delete", [](void *p) { wrapDelete(p); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    char *p = static_cast<char *>(wrapMalloc(32));
    uint64_t birth = alive(p)->birthMoment;
    uint64_t before = moment();
    c.release(nullptr);
    EXPECT_EQ(moment(), before);
    ASSERT_NE(alive(p), nullptr);
    c.release(p);
    EXPECT_EQ(alive(p), nullptr);
    const MemoryBlock *gone = dead(p, birth);
    ASSERT_NE(gone, nullptr);
    EXPECT_EQ(gone->deathMoment, before + 1);
  }
}

TEST_F(RecorderWrappers, ResizeRetiresTheOldBlockAndRegistersTheNewOne) {
  char *p = static_cast<char *>(wrapMalloc(16));
  uint64_t oldBirth = alive(p)->birthMoment;
  uint64_t before = moment();
  char *q = static_cast<char *>(wrapRealloc(p, 4096));
  ASSERT_NE(q, nullptr);
  const MemoryBlock *old = dead(p, oldBirth);
  ASSERT_NE(old, nullptr);
  EXPECT_EQ(old->deathMoment, before + 1);
  const MemoryBlock *block = alive(q);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block->end, reinterpret_cast<uint64_t>(q) + 4096);
  EXPECT_EQ(block->birthMoment, before + 2);
  expectRecordedAt(q, 4096, before + 3);

  // A failed resize leaves the block as it was.
  volatile size_t tooLarge = ~size_t{0} / 2;
  before = moment();
  EXPECT_EQ(wrapRealloc(q, tooLarge), nullptr);
  EXPECT_EQ(moment(), before);
  ASSERT_NE(alive(q), nullptr);
  EXPECT_EQ(alive(q)->birthMoment, block->birthMoment);
  wrapFree(q);

  // realloc(p, 0) frees p and gives null: the block does not outlive its memory.
  char *r = static_cast<char *>(wrapMalloc(32));
  ASSERT_NE(alive(r), nullptr);
  if (wrapRealloc(r, 0) == nullptr)
    EXPECT_EQ(alive(r), nullptr);
}

TEST_F(RecorderWrappers, MappingsAreBlocksUntilUnmappedAtTheirStart) {
  const size_t page = 4096;
  char *m = static_cast<char *>(
      wrapMmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(m, MAP_FAILED);
  ASSERT_NE(alive(m), nullptr);
  EXPECT_EQ(alive(m)->end, reinterpret_cast<uint64_t>(m) + 2 * page);

  // Moving the mapping ends the block at the old address and starts one at the new.
  char *moved = static_cast<char *>(wrapMremap(m, 2 * page, 64 * page, MREMAP_MAYMOVE));
  ASSERT_NE(moved, MAP_FAILED);
  if (moved != m) {
    EXPECT_EQ(alive(m), nullptr);
  }
  ASSERT_NE(alive(moved), nullptr);
  EXPECT_EQ(alive(moved)->end, reinterpret_cast<uint64_t>(moved) + 64 * page);

  // Inside the block: nothing retired. At its start: the whole block, whatever the length.
  EXPECT_EQ(wrapMunmap(moved + page, page), 0);
  EXPECT_NE(alive(moved), nullptr);
  EXPECT_EQ(wrapMunmap(moved, page), 0);
  EXPECT_EQ(alive(moved), nullptr);
  ::munmap(moved, 64 * page);

  uint64_t before = moment();
  EXPECT_EQ(wrapMmap(nullptr, page, PROT_READ, MAP_PRIVATE, -1, 0), MAP_FAILED);
  EXPECT_EQ(moment(), before);
}

TEST_F(RecorderWrappers, OutsideRecordingReleasesRetireButAllocationsRegisterNothing) {
  for (RecordingState state : {Ignoring, Collapsing}) {
    SCOPED_TRACE(state);
    runtimeState->setState(Recording);
    void *p = wrapMalloc(16);
    runtimeState->setState(state);
    void *q = wrapMalloc(16);
    EXPECT_EQ(alive(q), nullptr);
    wrapFree(p);
    EXPECT_EQ(alive(p), nullptr);
    std::free(q);
  }
}

TEST_F(RecorderWrappers, AllocationWaitsForAnotherThreadsResizeWindow) {
  std::atomic<bool> started{false};
  std::atomic<void *> allocated{nullptr};
  uint64_t before = moment();
  std::optional<ResizeWindow> window;
  window.emplace();
  std::thread other([&] {
    started = true;
    allocated = wrapMalloc(16);
  });
  while (!started)
    std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The other thread has its memory but has not registered it.
  EXPECT_EQ(moment(), before);
  EXPECT_EQ(allocated.load(), nullptr);
  // The thread's own window does not hold up its own allocations.
  void *own = wrapMalloc(8);
  EXPECT_NE(alive(own), nullptr);
  window.reset();
  other.join();
  EXPECT_NE(alive(allocated.load()), nullptr);
  std::free(own);
  std::free(allocated.load());
}

//===-- Signal handlers -----------------------------------------------------------------------===//

// What a handler's own calls leave behind: another callee's names, as a call from inside the
// handler stores them.
FuncBox handlerCallee{};
CallExpr handlerCall{};
uint8_t handlerPack[8];
int handlerRuns, handlerSignal;
void namesAnotherCall() {
  ++handlerRuns;
  CurFuncBox = &handlerCallee;
  CurCallExpr = &handlerCall;
  PackAddress = handlerPack;
}
void plainHandler(int signal) {
  handlerSignal = signal;
  namesAnotherCall();
}
void infoHandler(int signal, siginfo_t *info, void *) {
  handlerSignal = info->si_signo == signal ? signal : -1;
  namesAnotherCall();
}

// A signal that lands between the interrupted code's naming of its callee and the handler's
// reading of it finds the names as the interrupted code left them once its handler returns,
// however it was installed; the program reads back its own handler and flags as the old action.
TEST_F(RecorderWrappers, SignalHandlersLeaveTheInterruptedCallItsCallee) {
  struct sigaction original {};
  ASSERT_EQ(::sigaction(SIGUSR1, nullptr, &original), 0);
  const struct {
    const char *name;
    bool takesInfo;
    bool throughSignal;
  } cases[] = {{"sa_handler", false, false}, {"SA_SIGINFO", true, false}, {"signal()", false, true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.throughSignal) {
      ASSERT_NE(wrapSignal(SIGUSR1, &plainHandler), SIG_ERR);
    } else {
      struct sigaction action {};
      if (c.takesInfo)
        action.sa_sigaction = &infoHandler;
      else
        action.sa_handler = &plainHandler;
      action.sa_flags = c.takesInfo ? SA_SIGINFO : 0;
      ASSERT_EQ(wrapSigaction(SIGUSR1, &action, nullptr), 0);
    }
    FuncBox callee{};
    CallExpr call{};
    uint8_t pack[8];
    CurFuncBox = &callee;
    CurCallExpr = &call;
    PackAddress = pack;
    handlerRuns = 0;
    handlerSignal = 0;
    raise(SIGUSR1);
    EXPECT_EQ(handlerRuns, 1);
    EXPECT_EQ(handlerSignal, SIGUSR1);
    EXPECT_EQ(CurFuncBox, &callee);
    EXPECT_EQ(CurCallExpr, &call);
    EXPECT_EQ(PackAddress, pack);

    struct sigaction old {};
    ASSERT_EQ(wrapSigaction(SIGUSR1, nullptr, &old), 0);
    if (c.takesInfo)
      EXPECT_EQ(old.sa_sigaction, &infoHandler);
    else
      EXPECT_EQ(old.sa_handler, &plainHandler);
    EXPECT_EQ((old.sa_flags & SA_SIGINFO) != 0, c.takesInfo);
    // signal() reads back the program's handler too.
    EXPECT_EQ(wrapSignal(SIGUSR1, SIG_DFL), old.sa_handler);
  }
  CurFuncBox = nullptr;
  CurCallExpr = nullptr;
  PackAddress = nullptr;
  ::sigaction(SIGUSR1, &original, nullptr);
  EXPECT_EQ(wrapSignal(0, SIG_IGN), SIG_ERR);
}

} // namespace
