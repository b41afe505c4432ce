#include "store/shared_record.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sys/mman.h>

namespace tolvan {

SharedRecord *sharedRecord;

void *mapSharedArea(uint64_t bytes) {
  // NORESERVE: the pools cost address space only, until their pages are first touched.
  void *area = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS | MAP_NORESERVE,
                    -1, 0);
  if (area == MAP_FAILED) {
    std::printf("tolvan: cannot map %llu bytes of shared memory: %s\n",
                static_cast<unsigned long long>(bytes), std::strerror(errno));
    std::fflush(stdout);
    std::_Exit(1);
  }
  return area;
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
  record->frames.init();
  record->valueBytes.init();
  record->functionSlots.init();
  record->funcBoxIndex.init();
  record->callExprSet.init();
  record->shadowStacks.init();
  record->runtimeStacks.init();
  record->liveBlocks.init();
  record->deadBlocks.init();
  record->history.init();
  record->shadowWords.init();
}

SharedRecord *createSharedRecord() {
  auto *record = static_cast<SharedRecord *>(mapSharedArea(sizeof(SharedRecord)));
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
  uint64_t callExprs = sizeOf(r.callExprSet);
  uint64_t live = sizeOf(r.liveBlocks);
  uint64_t dead = sizeOf(r.deadBlocks);
  uint64_t boxes = sizeOf(r.funcBoxIndex);
  return 56 * (live + dead) + r.valueBytes.countRelaxed() + 44 * uint64_t{r.frames.countRelaxed()} +
         32 * uint64_t{r.functionSlots.countRelaxed()} + 112 * callExprs +
         24 * uint64_t{r.history.countRelaxed()} + 64 * boxes + 4 * uint64_t{r.shadowWords.countRelaxed()};
}

} // namespace tolvan
