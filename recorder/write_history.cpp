#include "recorder/write_history.h"

#include "recorder/memory_blocks.h"
#include "recorder/runtime_state.h"
#include "recorder/thread_state.h"
#include "store/shared_record.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/uio.h>
#include <unistd.h>

namespace tolvan {

namespace {

HistoryEntry &entryAt(uint32_t index) {
  return *reinterpret_cast<HistoryEntry *>(sharedRecord->history.element(index));
}

uint64_t alignDown(uint64_t address) { return address & ~uint64_t{7}; }

// Copies through a pipe: the kernel reads the source and answers EFAULT where it cannot, so the
// copy never faults. For kernels (and emulators) without process_vm_readv.
bool copyThroughPipe(uint8_t *to, uint64_t from, uint64_t bytes) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0)
    return false;
  bool copied = true;
  // A pipe holds at least one page, so a chunk of 4096 bytes is written and read whole.
  for (uint64_t done = 0; copied && done < bytes;) {
    size_t chunk = bytes - done < 4096 ? static_cast<size_t>(bytes - done) : 4096;
    copied = write(fds[1], reinterpret_cast<const void *>(from + done), chunk) ==
                 static_cast<ssize_t>(chunk) &&
             read(fds[0], to + done, chunk) == static_cast<ssize_t>(chunk);
    done += chunk;
  }
  close(fds[0]);
  close(fds[1]);
  return copied;
}

} // namespace

// In the monitoring parent a child-only mapping is simply absent, so a plain load could fault.
bool copyOwnMemory(uint8_t *to, uint64_t from, uint64_t bytes) {
  if (bytes == 0)
    return true;
  int savedErrno = errno; // the dump hook recovers memory inside the recorded program
  iovec local{to, bytes};
  iovec remote{reinterpret_cast<void *>(from), bytes};
  ssize_t n = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
  bool copied = n == static_cast<ssize_t>(bytes);
  if (n < 0 && errno == ENOSYS)
    copied = copyThroughPipe(to, from, bytes);
  errno = savedErrno;
  return copied;
}

namespace {

// Whether every byte of [address, address + length) can be read: one probe per page.
bool isReadable(uint64_t address, uint64_t length) {
  uint64_t end = address + length;
  if (end < address)
    return false;
  uint64_t page = static_cast<uint64_t>(getpagesize());
  uint8_t probe;
  for (uint64_t at = address; at < end; at = (at / page + 1) * page)
    if (!copyOwnMemory(&probe, at, 1))
      return false;
  return true;
}

// Whether `newest` was made inside the thread's running unrecorded call, which began in the
// frame that `unrecordedFrame` names.
bool inIgnoredCallSince(const HistoryEntry &newest) {
  return runtimeState->currentState() == Ignoring &&
         __atomic_load_n(&newest.moment, __ATOMIC_RELAXED) >
             sharedRecord->frame(runtimeThreadState.unrecordedFrame).startMoment;
}

} // namespace

namespace {

// History entries are taken in runs of this many (1.5 KiB).
constexpr uint32_t kEntryBatch = 64;
__attribute__((tls_model("initial-exec"))) thread_local PoolBatch historyBatch;

// recordWord, inlined into writeMemory's loop over a write's words.
__attribute__((always_inline)) inline bool recordOneWord(uint64_t word, ShadowWord *shadow,
                                                         uint64_t moment, bool dedupe) {
  auto &pool = sharedRecord->history;
  HistoryEntry *fresh = nullptr;
  uint32_t newest = __atomic_load_n(shadow, __ATOMIC_ACQUIRE);
  // The shadow word is the step's one point of agreement: a new entry links to the newest one it
  // saw and is published only if that is still the newest, else the step is made again with the
  // word's value read anew. So two threads writing one word never break its chain, and an entry
  // is complete before its index is published.
  for (;;) {
    uint64_t value = __atomic_load_n(reinterpret_cast<const uint64_t *>(word), __ATOMIC_RELAXED);
    if (newest != 0) {
      HistoryEntry &entry = entryAt(newest);
      if (inIgnoredCallSince(entry)) {
        __atomic_store_n(&entry.value, value, __ATOMIC_RELAXED);
        __atomic_store_n(&entry.moment, moment, __ATOMIC_RELAXED);
        return true;
      }
      if (dedupe && __atomic_load_n(&entry.value, __ATOMIC_RELAXED) == value)
        return true;
    }
    if (!fresh) {
      fresh = static_cast<HistoryEntry *>(pool.allocateBatched(historyBatch, 1, kEntryBatch));
      if (!fresh) {
        switchMemoryOff();
        return false;
      }
    }
    *fresh = HistoryEntry{newest, 0, value, moment};
    if (__atomic_compare_exchange_n(shadow, &newest, pool.indexOf(fresh), false, __ATOMIC_RELEASE,
                                    __ATOMIC_ACQUIRE))
      return true;
  }
}

} // namespace

uint32_t reservedHistoryEntries() { return sharedRecord->history.reservedIn(historyBatch); }

bool recordWord(uint64_t word, ShadowWord *shadow, uint64_t moment, bool dedupe) {
  return recordOneWord(word, shadow, moment, dedupe);
}

void writeMemory(uint64_t address, uint64_t length, uint64_t moment) {
  if (sharedRecord->config.disableMemory || address == 0 || length == 0)
    return;
  if (runtimeState->currentState() == MemoryOff)
    return;
  if (memoryBudgetReached()) {
    switchMemoryOff();
    return;
  }
  std::optional<BlockRun> block = findLiveRun(address, moment);
  if (!block)
    return;
  uint64_t end = address + length;
  if (end < address || end > block->end) {
    std::printf("writeMemory: Memory access out of bounds: %p\n", reinterpret_cast<void *>(address));
    std::fflush(stdout);
    end = block->end;
  }
  uint64_t word = alignDown(address);
  ShadowWord *shadow = block->shadowWordOf(word);
  for (uint64_t n = shadowWordCount(address, end); n != 0; --n, word += 8, ++shadow)
    if (!recordOneWord(word, shadow, moment, false))
      return;
}

MemorySpan recoverMemory(const MemoryBlock &block, uint64_t address, uint64_t length,
                         uint64_t moment, uint8_t *buffer) {
  if (block.kind == MappedRegion) {
    // Read-only mappings made before the fork hold the same bytes in both processes.
    if (!isReadable(address, length))
      return {};
    const auto *bytes = reinterpret_cast<const uint8_t *>(address);
    return {bytes, bytes + length};
  }
  if (moment < block.birthMoment || moment >= block.deathMoment)
    return {};
  uint64_t end = address + length;
  if (address < block.start || end < address || end > block.end) {
    std::printf("recoverMemory: Memory access out of bounds: %p\n", reinterpret_cast<void *>(address));
    std::fflush(stdout);
    return {};
  }

  uint64_t first = alignDown(address);
  uint64_t words = shadowWordCount(address, end);
  const ShadowWord *shadow = shadowWordOf(block, first);
  // Words with no entry before the moment come from current memory, copied a run at a time.
  uint64_t pending = 0, pendingWords = 0;
  auto copyPending = [&] {
    bool copied = copyOwnMemory(buffer + pending * 8, first + pending * 8, pendingWords * 8);
    pendingWords = 0;
    return copied;
  };
  for (uint64_t i = 0; i < words; ++i) {
    uint32_t n = __atomic_load_n(&shadow[i], __ATOMIC_ACQUIRE);
    while (n != 0 && entryAt(n).moment >= moment)
      n = entryAt(n).link;
    if (n == 0) {
      if (pendingWords == 0)
        pending = i;
      ++pendingWords;
      continue;
    }
    if (pendingWords != 0 && !copyPending())
      return {};
    const HistoryEntry &deciding = entryAt(n);
    // An entry from before the birth belongs to an earlier block at this start.
    if (deciding.moment >= block.birthMoment)
      std::memcpy(buffer + i * 8, &deciding.value, 8);
  }
  if (pendingWords != 0 && !copyPending())
    return {};
  const uint8_t *begin = buffer + address % 8;
  return {begin, begin + static_cast<uint32_t>(length)};
}

} // namespace tolvan
