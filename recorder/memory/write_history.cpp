#include "recorder/memory/write_history.h"

#include "recorder/memory/block_inspection.h"
#include "recorder/memory/memory_blocks.h"
#include "recorder/memory/whole_word.h"
#include "recorder/memory/write_lookup.h"
#include "recorder/runtime_state.h"
#include "recorder/threads/thread_state.h"
#include "store/shared_record.h"
#include "store/spin_lock.h"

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
bool inIgnoredCallSince(uint64_t newestMoment) {
  return runtimeState->currentState() == Ignoring &&
         newestMoment > sharedRecord->frame(runtimeThreadState.unrecordedFrame).startMoment;
}

// Checkpoints. Counted from a chain's oldest entry, every 64th entry has a HistoryCheckpoint.
// Beside each shadow word, at the same index in the `chainPlaces` pool, a place word holds
// (the chain's newest checkpoint) << 6 | (entries since it, or since the chain's start where it
// has none yet). It is kept with the shadow word under the word's chain lock and means something
// only while the shadow word is not 0, so a fresh run's zero pages need no setting up. A chain of
// fewer than 64 entries has no checkpoint; recording pays a load and a store of the place word,
// whose line, like the shadow word's, serves 16 neighbouring words.
//
// A chain's checkpoints carry skip links laid out as in Myers's applicative random-access stack:
// a new checkpoint skips to where its older one's skip skips, when that skip and the next one
// span equally many checkpoints, and to its older one otherwise. Spans are then 2^k - 1, and
// searching for the oldest checkpoint at or after a moment takes logarithmic steps.
constexpr uint32_t kSinceBits = 6;
constexpr uint32_t kCheckpointSpacing = uint32_t{1} << kSinceBits;
static_assert(uint64_t{SharedPool<sizeof(HistoryCheckpoint)>::kCapacity} <=
                  (uint64_t{1} << (32 - kSinceBits)),
              "every checkpoint index fits into a place");
static_assert(decltype(SharedRecord::chainPlaces)::kCapacity ==
                  decltype(SharedRecord::shadowWords)::kCapacity,
              "every shadow word has a place word");
static_assert(uint64_t{decltype(SharedRecord::historyCheckpoints)::kCapacity} - 1 >=
                  decltype(SharedRecord::history)::kCapacity / kCheckpointSpacing,
              "the checkpoints outlast the largest history pool");

HistoryCheckpoint &checkpointAt(uint32_t index) {
  return *reinterpret_cast<HistoryCheckpoint *>(sharedRecord->historyCheckpoints.element(index));
}

uint32_t *placeAt(uint32_t shadowIndex) {
  return reinterpret_cast<uint32_t *>(sharedRecord->chainPlaces.element(shadowIndex));
}
uint32_t *placeOf(const ShadowWord *shadow) {
  return placeAt(sharedRecord->shadowWords.indexOf(shadow));
}

// placeAfter's 64th entry: its checkpoint, after `older` (0 for none).
__attribute__((noinline)) bool placeOfCheckpoint(uint32_t older, uint32_t &place,
                                                 HistoryCheckpoint *&taken) {
  taken = static_cast<HistoryCheckpoint *>(sharedRecord->historyCheckpoints.allocate(1));
  if (!taken)
    return false;
  HistoryCheckpoint checkpoint{0, older, older, 1};
  if (older != 0) {
    const HistoryCheckpoint &o = checkpointAt(older);
    if (o.skip != 0 && checkpointAt(o.skip).skip != 0 && o.skipSpan == checkpointAt(o.skip).skipSpan) {
      checkpoint.skip = checkpointAt(o.skip).skip;
      checkpoint.skipSpan = o.skipSpan + checkpointAt(o.skip).skipSpan + 1;
    }
  }
  *taken = checkpoint;
  place = sharedRecord->historyCheckpoints.indexOf(taken) << kSinceBits;
  return true;
}

// The place of the word once a new entry follows `newest` (0 for none) whose place is `before`.
// Where the new entry is a 64th, also its checkpoint, whose `entry` the caller sets; false only
// when the checkpoint pool is full. Inlined into every recorded word's step but for the 64th.
inline bool placeAfter(uint32_t newest, uint32_t before, uint32_t &place,
                       HistoryCheckpoint *&taken) {
  uint32_t older = 0, since = 1;
  if (newest != 0) {
    older = before >> kSinceBits;
    since = (before & (kCheckpointSpacing - 1)) + 1;
  }
  taken = nullptr;
  if (__builtin_expect(since < kCheckpointSpacing, 1)) {
    place = older << kSinceBits | since;
    return true;
  }
  return placeOfCheckpoint(older, place, taken);
}

uint64_t checkpointMoment(uint32_t index) { return entryAt(checkpointAt(index).entry).moment; }

// The oldest checkpoint that `from` reaches whose entry is at or after `moment`; 0 when even
// `from`'s entry lies before it. Every entry between two such checkpoints is at or after the
// moment too, since moments never increase along a chain.
uint32_t oldestCheckpointFrom(uint32_t from, uint64_t moment) {
  if (checkpointMoment(from) < moment)
    return 0;
  for (;;) {
    const HistoryCheckpoint &c = checkpointAt(from);
    if (c.skip != 0 && checkpointMoment(c.skip) >= moment)
      from = c.skip;
    else if (c.older != 0 && checkpointMoment(c.older) >= moment)
      from = c.older;
    else
      return from;
  }
}

// The word's first entry before `moment` along its chain; 0 for none. Above the chain's newest
// checkpoint, and below the checkpoint that the search finds, lie fewer than 64 entries to walk.
uint32_t entryBefore(const ShadowWord *shadow, uint64_t moment) {
  uint32_t n = __atomic_load_n(shadow, __ATOMIC_ACQUIRE);
  if (n == 0 || entryAt(n).moment < moment)
    return n;
  uint32_t newestCheckpoint = __atomic_load_n(placeOf(shadow), __ATOMIC_ACQUIRE) >> kSinceBits;
  if (newestCheckpoint != 0)
    if (uint32_t oldest = oldestCheckpointFrom(newestCheckpoint, moment))
      n = entryAt(checkpointAt(oldest).entry).link;
  while (n != 0 && entryAt(n).moment >= moment)
    n = entryAt(n).link;
  return n;
}

} // namespace

namespace {

// History entries are taken in runs of this many (1.5 KiB).
constexpr uint32_t kEntryBatch = 64;
__attribute__((tls_model("initial-exec"))) thread_local PoolBatch historyBatch;

// recordWord, inlined into writeMemory's loop over a write's words.
__attribute__((always_inline)) inline bool recordOneWord(uint64_t word, ShadowWord *shadow,
                                                         uint64_t moment, bool dedupe) {
  SharedRecord &record = *sharedRecord;
  auto &pool = record.history;
  uint32_t shadowIndex = record.shadowWords.indexOf(shadow);
  uint32_t *placeWord = placeAt(shadowIndex);
  {
    SpinLockGuard guard(record.chainLocks[shadowIndex % kChainLocks]);
    uint64_t value = loadWholeWord(reinterpret_cast<const uint64_t *>(word));
    uint32_t newest = __atomic_load_n(shadow, __ATOMIC_RELAXED);
    uint32_t before = 0;
    if (newest != 0) {
      HistoryEntry &entry = entryAt(newest);
      uint64_t newestMoment = __atomic_load_n(&entry.moment, __ATOMIC_RELAXED);
      // A thread whose moment was taken before another's can come to the lock after it: its
      // entry then stands at the newer moment, the order in which the word changed, so that
      // moments never increase along the chain, as the checkpoints' search needs.
      if (moment < newestMoment)
        moment = newestMoment;
      if (inIgnoredCallSince(newestMoment)) {
        __atomic_store_n(&entry.value, value, __ATOMIC_RELAXED);
        __atomic_store_n(&entry.moment, moment, __ATOMIC_RELAXED);
        return true;
      }
      if (dedupe && __atomic_load_n(&entry.value, __ATOMIC_RELAXED) == value)
        return true;
      before = __atomic_load_n(placeWord, __ATOMIC_RELAXED);
    }
    // A checkpoint taken for an entry that the full pool then refuses is never reached.
    uint32_t place;
    HistoryCheckpoint *checkpoint;
    if (placeAfter(newest, before, place, checkpoint))
      if (uint32_t index = pool.allocateBatchedIndex(historyBatch, 1, kEntryBatch);
          index != kNoIndex) {
        HistoryEntry *fresh = &entryAt(index);
        if (checkpoint)
          checkpoint->entry = index;
        *fresh = HistoryEntry{newest, 0, value, moment};
        __atomic_store_n(shadow, index, __ATOMIC_RELEASE);
        __atomic_store_n(placeWord, place, __ATOMIC_RELEASE);
        return true;
      }
  }
  switchMemoryOff(); // outside the lock: it prints and takes a moment
  return false;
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
    // Read-only mappings made before the fork hold the same bytes in both processes; anything
    // else at these addresses is the reading process's own memory and no part of the recording.
    if (address < block.start || address > block.end || length > block.end - address ||
        !isForkedReadOnlyRegion(block) || !isReadable(address, length))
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
  bool fromOwnMemory = ownMemoryHoldsBlock(block);
  const ShadowWord *shadow = shadowWordOf(block, first);
  // Words with no entry before the moment come from current memory, copied a run at a time.
  uint64_t pending = 0, pendingWords = 0;
  auto copyPending = [&] {
    bool copied = copyOwnMemory(buffer + pending * 8, first + pending * 8, pendingWords * 8);
    pendingWords = 0;
    return copied;
  };
  for (uint64_t i = 0; i < words; ++i) {
    uint32_t n = entryBefore(&shadow[i], moment);
    if (n == 0) {
      if (!fromOwnMemory)
        continue; // not recorded: stays zero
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
