#include "store/shared_record.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>

// LeakSanitizer's interface: null unless the process runs with it.
extern "C" void __lsan_register_root_region(const void *begin, size_t size) __attribute__((weak));

namespace tolvan {

SharedRecord *sharedRecord;

namespace {

[[noreturn]] void refusedMapping(uint64_t bytes) {
  std::printf("tolvan: cannot map %llu bytes of shared memory: %s\n",
              static_cast<unsigned long long>(bytes), std::strerror(errno));
  std::fflush(stdout);
  std::_Exit(1);
}

} // namespace

void *mapSharedArea(uint64_t bytes) {
  // NORESERVE: the pools cost address space only, until their pages are first touched.
  void *area = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS | MAP_NORESERVE,
                    -1, 0);
  if (area == MAP_FAILED)
    refusedMapping(bytes);
  return area;
}

void unmapArea(void *address, uint64_t bytes) { munmap(address, bytes); }

void remapPrivate(void *address, uint64_t bytes) {
  if (mmap(address, bytes, PROT_READ | PROT_WRITE,
           MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0) == MAP_FAILED)
    refusedMapping(bytes);
}

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23 // Linux 5.14; older C library headers lack the name
#endif

Populated populateSharedArea(void *address, uint64_t bytes) {
  int savedErrno = errno; // taken on the program's threads, whose errno is theirs
  Populated result = Populated::Done;
  while (madvise(address, bytes, MADV_POPULATE_WRITE) != 0) {
    if (errno == EINTR)
      continue;
    // EINVAL: a kernel without this advice. Anything else (ENOMEM, EFAULT where the store would
    // have raised SIGBUS, EHWPOISON) means the pages cannot be had.
    result = errno == EINVAL ? Populated::Unsupported : Populated::Refused;
    break;
  }
  errno = savedErrno;
  return result;
}

void adviseHugePages(void *address, uint64_t bytes) {
  int savedErrno = errno;
  madvise(address, bytes, MADV_HUGEPAGE); // refused where shared huge pages are off: a hint only
  errno = savedErrno;
}

void initSharedRecord(SharedRecord *record) {
  new (&record->config) RuntimeConfig();
  int32_t limit = record->config.memoryLimit;
  record->frames.init(budgetPoolCapacity<decltype(record->frames)>(limit));
  record->valueBytes.init(budgetPoolCapacity<decltype(record->valueBytes)>(limit));
  record->functionSlots.init();
  record->funcBoxIndex.init();
  record->callExprSet.init();
  record->shadowStacks.init();
  record->runtimeStacks.init();
  record->liveBlocks.init();
  record->deadBlocks.init();
  record->history.init(budgetPoolCapacity<decltype(record->history)>(limit));
  record->historyCheckpoints.init();
  record->historyCheckpoints.allocate(1); // index 0 stands for "no checkpoint"
  record->shadowWords.init();
  record->chainPlaces.init();
  for (SpinLock &lock : record->chainLocks)
    lock.held.store(0, std::memory_order_relaxed);
}

void sizeBudgetPools(SharedRecord &record) {
  int32_t limit = record.config.memoryLimit;
  auto resize = [limit](auto &pool) {
    uint32_t wanted = budgetPoolCapacity<std::remove_reference_t<decltype(pool)>>(limit);
    if (wanted != pool.capacity)
      pool.resize(wanted);
  };
  resize(record.frames);
  resize(record.valueBytes);
  resize(record.history);
}

namespace {

// The populating thread keeps this far ahead of each pool's count: two of the largest steps, so
// that it stays ahead while it populates the next one.
constexpr uint64_t kPopulateLead = uint64_t{8} << 20;

SharedRecord *populatedRecord; // written once, before the thread starts
// Set by the thread once its start is behind it. Its creator waits for that: a thread's start
// allocates (in the C library, or in a sanitizer's allocator, which unlike the C library's is not
// locked around a fork), and a program that forks at once must not leave its child an allocator
// that the half-started thread held. After its start the thread allocates nothing.
std::atomic<bool> populatingStarted{false};

// Polls the three pools that every call and write fill: the program's stores go on while the
// kernel fills pages here. A poll that finds nothing to do sleeps longer, up to 8 ms, so an idle
// program costs a few hundred wake-ups a second; a fresh burst finds steps already populated, or
// its own threads populate as they would without this thread.
void *populateAhead(void *) {
  pthread_setname_np(pthread_self(), "tolvan-populate");
  populatingStarted.store(true, std::memory_order_release);
  SharedRecord &r = *populatedRecord;
  for (long idleMicros = 250;;) {
    bool populated = r.frames.populateLead(kPopulateLead);
    populated |= r.valueBytes.populateLead(kPopulateLead);
    populated |= r.history.populateLead(kPopulateLead);
    if (populated) {
      idleMicros = 250;
      continue;
    }
    timespec pause{0, idleMicros * 1000};
    nanosleep(&pause, nullptr);
    if (idleMicros < 8000)
      idleMicros *= 2;
  }
  return nullptr;
}

// A fork leaves the child without the populating thread, and possibly with a step that it had
// claimed and not yet published: the child's threads claim such a step again.
void forgetPopulatingInChild() {
  SharedRecord &r = *populatedRecord;
  r.frames.forgetStepsInFlight();
  r.valueBytes.forgetStepsInFlight();
  r.history.forgetStepsInFlight();
}

} // namespace

void startPopulatingAhead(SharedRecord &record) {
  static bool started = false; // one thread per process, for the first record that asks
  if (started)
    return;
  started = true;
  populatedRecord = &record;
  pthread_atfork(nullptr, nullptr, &forgetPopulatingInChild);
  // Every signal stays blocked in the thread, so the program's signals reach its own threads.
  sigset_t all, kept;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &kept);
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attributes, size_t{256} << 10);
  pthread_t thread;
  // Without the thread (a refused creation) the program's threads populate for themselves.
  if (pthread_create(&thread, &attributes, &populateAhead, nullptr) == 0)
    while (!populatingStarted.load(std::memory_order_acquire))
      sched_yield();
  pthread_attr_destroy(&attributes);
  pthread_sigmask(SIG_SETMASK, &kept, nullptr);
}

SharedRecord *createSharedRecord() {
  auto *record = static_cast<SharedRecord *>(mapSharedArea(sizeof(SharedRecord)));
  // The configuration's strings and lists are on the heap and referenced from this mapping alone,
  // which LeakSanitizer, where the process has it, scans only when told to.
  if (__lsan_register_root_region)
    __lsan_register_root_region(record, sizeof(SharedRecord));
  initSharedRecord(record);
  sharedRecord = record;
  return record;
}

uint64_t memoryTotal() {
  SharedRecord &r = *sharedRecord;
  auto sizeOf = [](auto &tree) {
    SpinLockGuard guard(tree.lock);
    return uint64_t{tree.size()};
  };
  // A tree weighs its records; the function-box index, whose records are pointers, weighs the
  // boxes they point at. The trees are read one at a time, in this order.
  uint64_t callExprs = sizeOf(r.callExprSet) * sizeof(CallExprSet::Record);
  uint64_t live = sizeOf(r.liveBlocks) * sizeof(LiveBlockTree::Record);
  uint64_t dead = sizeOf(r.deadBlocks) * sizeof(DeadBlockTree::Record);
  uint64_t boxes = sizeOf(r.funcBoxIndex) * sizeof(FuncBox);
  return live + dead + r.valueBytes.bytesTaken() + r.frames.bytesTaken() +
         r.functionSlots.bytesTaken() + callExprs + r.history.bytesTaken() + boxes +
         r.shadowWords.bytesTaken();
}

} // namespace tolvan
