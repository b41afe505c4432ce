#include "recorder/memory/block_checksums.h"

#include "crc32c.h"
#include "recorder/memory/memory_blocks.h"
#include "recorder/memory/whole_word.h"
#include "recorder/memory/write_history.h"
#include "recorder/runtime_state.h"
#include "recorder/threads/thread_state.h"
#include "store/shared_record.h"
#include "store/spin_lock.h"

#include <algorithm>
#include <cerrno>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tolvan {

namespace {

// Four independent chains, so the steps of one block overlap in the processor instead of each
// waiting for the one before.
struct Lanes {
  uint32_t c[4] = {0, 0, 0, 0};

  // Steps chain l over n words of quarter[l], for the four quarters at once.
  void steps(const uint64_t *const quarter[4], uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) {
      c[0] = crc32cStep(c[0], loadWholeWord(&quarter[0][i]));
      c[1] = crc32cStep(c[1], loadWholeWord(&quarter[1][i]));
      c[2] = crc32cStep(c[2], loadWholeWord(&quarter[2][i]));
      c[3] = crc32cStep(c[3], loadWholeWord(&quarter[3][i]));
    }
  }
  // The words after the four quarters, at most three, one to each of the first chains.
  void tail(const uint64_t *words, uint64_t r) {
    for (uint64_t l = 0; l < r; ++l)
      c[l] = crc32cStep(c[l], loadWholeWord(&words[l]));
  }
  uint64_t joined() const {
    return uint64_t{crc32cStep(c[0], c[1])} << 32 | crc32cStep(c[2], c[3]);
  }
};

struct WordRange {
  uint64_t first; // address of the first word
  uint64_t count;
};

WordRange coveredRange(const MemoryBlock &block) {
  uint64_t low = block.start / 8;
  uint64_t high = block.end / 8 + (block.end % 8 != 0);
  if (block.kind == ShadowStack) {
    // Only the calling thread's stack, and of it only the part above the top, holds values.
    uint64_t base = reinterpret_cast<uint64_t>(runtimeThreadState.shadowStackBase);
    if (base == 0)
      return {0, 0};
    low = std::max(low, (base + runtimeThreadState.shadowStackTop) / 8);
    high = std::min(high, (base + kStackBytes) / 8);
  } else if (block.kind != Heap && block.kind != Static) {
    return {0, 0};
  }
  return high > low ? WordRange{low * 8, high - low} : WordRange{0, 0};
}

bool repairDisabled() {
  const RuntimeConfig &config = sharedRecord->config;
  return config.disableRepair || config.disableMemory;
}

// Whether every page under [first, end) is mapped, found without touching it: msync answers
// ENOMEM for a range with a hole, and with MS_ASYNC does nothing else. The raw system call,
// because the library function is a cancellation point and the pass holds the live lock.
bool isMapped(uint64_t first, uint64_t end) {
  static const uint64_t page = static_cast<uint64_t>(getpagesize());
  uint64_t low = first & ~(page - 1);
  int savedErrno = errno;
  long result = syscall(SYS_msync, low, end - low, MS_ASYNC);
  errno = savedErrno;
  return result == 0;
}

// Alive blocks are tested for mapped memory a run at a time: one test over the span of the run
// is enough where, as usual, nothing under it has gone, and a system call per small block would
// cost far more than its checksum.
constexpr unsigned kRunBlocks = 1024;

struct RunBlock {
  MemoryBlock *block;
  WordRange range;
};

// Gives every alive block, in ascending order of start and under the live lock, to
// visit(block, range, readable, checksum), with the checksum of its covered range as it is now;
// stops early when `visit` answers false. An empty range is readable with checksum 0.
template <typename Visit> void forEachBlockChecksum(Visit visit) {
  RunBlock run[kRunBlocks];
  unsigned length = 0;
  uint64_t spanFirst = ~uint64_t{0}, spanEnd = 0;
  bool going = true;
  // Where the span has a hole, each block is tested alone.
  auto flush = [&] {
    bool whole = spanEnd > spanFirst && isMapped(spanFirst, spanEnd);
    for (unsigned i = 0; i < length && going; ++i) {
      const WordRange &range = run[i].range;
      bool readable = range.count == 0 || whole || isMapped(range.first, range.first + range.count * 8);
      uint64_t checksum =
          readable ? wordsChecksum(reinterpret_cast<const uint64_t *>(range.first), range.count) : 0;
      going = visit(*run[i].block, range, readable, checksum);
    }
    length = 0;
    spanFirst = ~uint64_t{0};
    spanEnd = 0;
  };

  LiveBlockTree &live = sharedRecord->liveBlocks;
  SpinLockGuard guard(live.lock);
  for (LiveBlockTree::Node *node = live.firstNode();
       going && node != live.nil && node != live.head; node = live.nextNode(node)) {
    if (length == kRunBlocks)
      flush();
    WordRange range = coveredRange(node->record);
    run[length++] = {&node->record, range};
    if (range.count != 0) {
      spanFirst = std::min(spanFirst, range.first);
      spanEnd = std::max(spanEnd, range.first + range.count * 8);
    }
  }
  if (going)
    flush();
}

} // namespace

uint64_t wordsChecksum(const uint64_t *words, uint64_t count) {
  uint64_t q = count / 4;
  Lanes lanes;
  const uint64_t *const quarters[4] = {words, words + q, words + 2 * q, words + 3 * q};
  lanes.steps(quarters, q);
  lanes.tail(words + 4 * q, count % 4);
  return lanes.joined();
}

void computeBlockChecksums() {
  if (repairDisabled())
    return;
  __atomic_store_n(&sharedRecord->checksumsTaken, 1, __ATOMIC_RELAXED);
  // Memory that cannot be read counts as checksum 0: should it be readable by the repair, its
  // words are examined like those of any changed block.
  forEachBlockChecksum([](MemoryBlock &block, const WordRange &, bool readable, uint64_t checksum) {
    block.checksum = readable ? checksum : 0;
    return true;
  });
}

void repairChangedBlocks(uint64_t moment) {
  if (repairDisabled())
    return;
  if (runtimeState->currentState() != MemoryOff) {
    forEachBlockChecksum([moment](const MemoryBlock &block, const WordRange &range, bool readable,
                                  uint64_t checksum) {
      // An unreadable block has nothing to record; reading it word by word would fault.
      if (range.count == 0 || !readable || checksum == block.checksum)
        return true;
      uint64_t word = range.first;
      ShadowWord *shadow = shadowWordOf(block, word);
      for (uint64_t n = range.count; n != 0; --n, word += 8, ++shadow)
        if (!recordWord(word, shadow, moment, true))
          return false; // the history pool is full and memory recording is off
      return true;
    });
  }
  __atomic_store_n(&sharedRecord->checksumsTaken, 0, __ATOMIC_RELAXED);
}

} // namespace tolvan
