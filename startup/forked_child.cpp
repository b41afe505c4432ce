#include "startup/forked_child.h"

#include "recorder/memory/whole_word.h"
#include "recorder/runtime_state.h"
#include "recorder/threads/thread_state.h"
#include "store/shared_record.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

namespace tolvan {

namespace {

// One of the forking thread's slots and its copy: a private mapping of the slot's size that
// holds the used part at the same offset, so that one atomic mremap makes it the slot. The
// mapping reserves nothing, so only the copied part costs memory.
struct SlotCopy {
  uint8_t *slot = nullptr;
  void *copy = nullptr;
  int error = 0; ///< why the copy could not be made; the child then cannot run on
};

// Per thread: two threads may fork at once, and the three handlers of one fork run on its
// thread.
__thread SlotCopy shadowCopy TOLVAN_INITIAL_EXEC;
__thread SlotCopy runtimeCopy TOLVAN_INITIAL_EXEC;

// Below the runtime stack pointer the gate publishes, nothing is live, unless the fork was made
// on the runtime stack itself (a signal handler of the library's own): then the frames of fork()
// lie below the handler's, up to this far.
constexpr uint64_t kForkFrameMargin = 64 * 1024;

uint64_t addressOf(const void *pointer) { return reinterpret_cast<uint64_t>(pointer); }

void copyUsedPart(SlotCopy &c, uint8_t *slot, uint64_t lowestUsed) {
  c = SlotCopy{};
  if (!slot)
    return;
  c.slot = slot;
  uint64_t base = addressOf(slot);
  uint64_t from = std::clamp(lowestUsed, base, base + kStackBytes) & ~uint64_t{63};
  void *copy = mmap(nullptr, kStackBytes, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (copy == MAP_FAILED) {
    c.error = errno;
    return;
  }
  // Word by word: the runtime stack holds the handler's own frames, whose guard areas a
  // sanitizer build marks unreadable; the copy takes them as they are.
  auto *to = reinterpret_cast<uint64_t *>(static_cast<uint8_t *>(copy) + (from - base));
  for (uint64_t at = from; at < base + kStackBytes; at += 8)
    *to++ = loadWholeWord(reinterpret_cast<const uint64_t *>(at));
  c.copy = copy;
}

void dropCopy(SlotCopy &c) {
  if (c.copy)
    munmap(c.copy, kStackBytes);
  c = SlotCopy{};
}

// The child has exactly this thread. Running on with a stack that its parent also writes would
// corrupt both processes, so a child without its copies ends at once.
void takeOverSlot(SlotCopy &c) {
  if (!c.slot)
    return;
  if (c.copy &&
      mremap(c.copy, kStackBytes, kStackBytes, MREMAP_MAYMOVE | MREMAP_FIXED, c.slot) == c.slot) {
    c = SlotCopy{};
    return;
  }
  const char *reason = std::strerror(c.error ? c.error : errno);
  const char prefix[] = "tolvan: a forked process cannot have stacks of its own: ";
  ssize_t ignored = write(STDERR_FILENO, prefix, sizeof prefix - 1);
  ignored = write(STDERR_FILENO, reason, std::strlen(reason));
  ignored = write(STDERR_FILENO, "\n", 1);
  (void)ignored;
  _exit(127);
}

void beforeFork() {
  shadowCopy = runtimeCopy = SlotCopy{};
  // A forked process forking again: its stacks are private already, and the child gets copies
  // of them as of any memory.
  if (runtimeState->currentState() == Detached)
    return;
  RuntimeThreadState &ts = runtimeThreadState;
  copyUsedPart(shadowCopy, ts.shadowStackBase, addressOf(ts.shadowStackBase) + ts.shadowStackTop);
  uint64_t lowest = ts.context.runtimeSp;
  uint64_t here = addressOf(__builtin_frame_address(0));
  uint64_t base = addressOf(ts.runtimeStackBase);
  if (ts.runtimeStackBase && here >= base && here < base + kStackBytes)
    lowest = std::min(lowest, here - std::min(here - base, kForkFrameMargin));
  copyUsedPart(runtimeCopy, ts.runtimeStackBase, lowest);
}

void inParent() {
  dropCopy(shadowCopy);
  dropCopy(runtimeCopy);
}

void inChild() {
  // First of all: from here on nothing of this process reaches the record.
  runtimeState->setState(Detached);
  takeOverSlot(shadowCopy);
  takeOverSlot(runtimeCopy);
}

} // namespace

void detachForkedChildren() {
  static bool registered = false;
  if (registered)
    return;
  registered = true;
  pthread_atfork(&beforeFork, &inParent, &inChild);
}

} // namespace tolvan
