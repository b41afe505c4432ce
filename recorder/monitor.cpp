#include "recorder/monitor.h"

#include "display/views/identifiers.h"

#include "monitor_arch.h"
#include "recorder/memory_blocks.h"
#include "store/shared_record.h"

#include <sodium.h>

#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <elf.h>
#include <sys/ptrace.h>
#include <sys/uio.h>
#include <sys/wait.h>

namespace tolvan {

MonitorState *monitorState;

using Region = regions::MappedRegion;

void initRegionTree(RegionTable &table) { table.init(); }

void insertRegion(RegionTable &table, const Region &region) {
  SpinLockGuard guard(table.lock);
  // A full node pool drops the line: the table then answers Unknown there, which is what a
  // region never read would answer.
  table.insert(region);
}

namespace {

uint8_t permissionBits(const char *text) {
  uint8_t bits = 0;
  size_t n = std::strlen(text);
  if (n > 0 && text[0] == 'r')
    bits |= kRegionReadable;
  if (n > 1 && text[1] == 'w')
    bits |= kRegionWritable;
  if (n > 2 && text[2] == 'x')
    bits |= kRegionExecutable;
  if (n > 3 && text[3] == 'p')
    bits |= kRegionPrivate;
  return bits;
}

} // namespace

void readProcMaps(RegionTable &table, unsigned pid, uint64_t lo, uint64_t hi, uint64_t moment) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%u/maps", pid);
  FILE *maps = std::fopen(path, "r");
  if (!maps)
    return;
  char line[4224];
  bool atLineStart = true;
  while (std::fgets(line, sizeof line, maps)) {
    // A line longer than the buffer arrives in pieces; only its first piece has the fields.
    bool startsLine = atLineStart;
    atLineStart = std::strchr(line, '\n') != nullptr;
    if (!startsLine)
      continue;
    void *start, *end;
    char permissions[5] = {};
    Region region{};
    unsigned long offset;
    long inode;
    if (std::sscanf(line, "%p-%p %4s %lx %15s %ld ", &start, &end, permissions, &offset,
                    region.device, &inode) != 6)
      continue;
    region.start = reinterpret_cast<uint64_t>(start);
    region.end = reinterpret_cast<uint64_t>(end);
    if (region.end <= lo)
      continue;
    if (region.start >= hi)
      break;
    region.birthMoment = moment;
    region.deathMoment = kNoMoment;
    region.permissions = permissionBits(permissions);
    region.offset = offset;
    region.inode = inode;
    insertRegion(table, region);
  }
  std::fclose(maps);
}

void refreshRegions(RegionTable &table, unsigned pid, uint64_t lo, uint64_t hi, uint64_t moment) {
  std::vector<Region> stale = findMappedRegions(table, lo, moment);
  if (!stale.empty()) {
    {
      SpinLockGuard guard(table.lock);
      for (const Region &r : stale)
        table.find({r.start, r.birthMoment})->record.deathMoment = moment;
    }
    // `stale` is in descending key order: its first record starts last, its last ends last.
    if (stale.front().start < lo)
      lo = stale.front().start;
    if (stale.back().end > hi)
      hi = stale.back().end;
  }
  readProcMaps(table, pid, lo, hi, moment);
}

void printRegions(RegionTable &table) {
  RegionTable::Node *node;
  {
    SpinLockGuard guard(table.lock);
    node = table.firstNode();
  }
  // Only the monitor writes the table, and it is the one printing, so the walk needs no lock.
  for (; node != table.nil && node != table.head; node = table.nextNode(node)) {
    const Region &r = node->record;
    char permissions[5] = {r.permissions & kRegionReadable ? 'r' : '-',
                           r.permissions & kRegionWritable ? 'w' : '-',
                           r.permissions & kRegionExecutable ? 'x' : '-',
                           r.permissions & kRegionPrivate ? 'p' : '-', '\0'};
    std::printf("%p %p %lu %lu ", reinterpret_cast<void *>(r.start),
                reinterpret_cast<void *>(r.end), r.birthMoment, r.deathMoment);
    std::printf("%s %lx %s %ld\n", permissions, r.offset, r.device, r.inode);
  }
  std::fflush(stdout);
}

void createMonitorState(int pid, int argc, char **argv) {
  if (sodium_init() < 0) {
    std::printf("libsodium error\n");
    std::fflush(stdout);
    std::exit(1);
  }
  auto *state = new MonitorState();
  state->argv = argv;
  state->argc = argc;
  initRegionTree(state->regions);
  monitorState = state;

  uint8_t random[8];
  randombytes_buf(random, sizeof random);
  uint64_t token = 0;
  for (int i = 7; i >= 0; --i)
    token = token << 8 | random[i];
  std::snprintf(state->authToken, sizeof state->authToken, "%lX", token);
  crypto_aead_aes256gcm_keygen(state->handleKey);
  setHandleKey(state->handleKey); // from now on identifiers are sealed with the run's key

  uint64_t m = nextMoment();
  state->initialReadMoment = m;
  readProcMaps(state->regions, static_cast<unsigned>(pid), 0, kNoMoment, m);
}

namespace {

/// A waitpid status decoded once.
struct WaitStatus {
  enum Kind { Exited, Killed, SignalStop, TrapStop, Other, NoChild };
  Kind kind;
  int value; ///< the exit code or the signal
  int raw;   ///< the whole status word
};

WaitStatus waitForChild(pid_t pid) {
  int status = 0;
  // The parent's own handlers for the terminating signals interrupt the wait; that only means
  // the child got its copy of the signal, which the loop hands on at its stop.
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR)
      return {WaitStatus::NoChild, 0, 0};
  if (WIFEXITED(status))
    return {WaitStatus::Exited, WEXITSTATUS(status), status};
  if (WIFSIGNALED(status))
    return {WaitStatus::Killed, WTERMSIG(status), status};
  if (WIFSTOPPED(status))
    return {WSTOPSIG(status) == SIGTRAP ? WaitStatus::TrapStop : WaitStatus::SignalStop,
            WSTOPSIG(status), status};
  return {WaitStatus::Other, 0, status};
}

/// The loop's result when the status ends the child; false otherwise.
bool childEnded(const WaitStatus &s, int &result) {
  switch (s.kind) {
  case WaitStatus::Exited:
    result = s.value;
    return true;
  case WaitStatus::Killed:
    std::printf("killed %d\n", s.value);
    std::fflush(stdout);
    result = WEXITSTATUS(s.raw); // the exit-code byte of a kill status: 0
    return true;
  case WaitStatus::NoChild:
    result = kNoChildStatus;
    return true;
  default:
    return false;
  }
}

void resume(pid_t pid, __ptrace_request request, int signal) {
  // A failed request is not reported: the next wait tells what became of the child.
  ptrace(request, pid, nullptr, reinterpret_cast<void *>(static_cast<intptr_t>(signal)));
}

arch::SyscallRegisters readRegisters(pid_t pid) {
  arch::SyscallRegisters regs{};
  iovec io{&regs, sizeof regs};
  ptrace(PTRACE_GETREGSET, pid, reinterpret_cast<void *>(NT_PRSTATUS), &io);
  return regs;
}

class Tracer {
public:
  explicit Tracer(pid_t pid) : pid_(pid) {}

  int run() {
    for (;;) {
      WaitStatus s = waitForChild(pid_);
      int result;
      if (childEnded(s, result))
        return result;
      if (!handleStop(s, result))
        return result;
    }
  }

private:
  // Resumes the child after the stop `s`; false (with the result) when the child ended on the
  // way, which can happen while a call is stepped to its exit.
  bool handleStop(const WaitStatus &s, int &result) {
    switch (s.kind) {
    case WaitStatus::SignalStop:
      monitorState->childStopped = true;
      resume(pid_, PTRACE_SYSCALL, s.value);
      return true;
    case WaitStatus::TrapStop:
      monitorState->childStopped = true;
      if (!systemCallStop(result))
        return false;
      resume(pid_, PTRACE_SYSCALL, 0);
      return true;
    default:
      std::printf("other %d\n", s.raw);
      std::fflush(stdout);
      resume(pid_, PTRACE_CONT, 0);
      return true;
    }
  }

  // Resumes the call and waits for its exit stop. Signal stops met on the way are handed on as
  // in the main loop, so that no signal is lost.
  bool stepToExit(int &result) {
    resume(pid_, PTRACE_SYSCALL, 0);
    for (;;) {
      WaitStatus s = waitForChild(pid_);
      if (childEnded(s, result))
        return false;
      if (s.kind == WaitStatus::TrapStop)
        return true;
      if (!handleStop(s, result))
        return false;
    }
  }

  void refresh(uint64_t lo, uint64_t hi) {
    uint64_t m = nextMoment();
    refreshRegions(monitorState->regions, static_cast<unsigned>(pid_), lo, hi, m);
  }

  // Taken as the entry of a system call; the exit stop of a call that is not stepped comes back
  // here too and, showing the same number, is resumed like an entry. Calls that fail take no
  // moment, except munmap, whose range is read whatever the result.
  bool systemCallStop(int &result) {
    const arch::SyscallRegisters entry = readRegisters(pid_);
    switch (entry.number()) {
    case arch::kSysBrk: {
      if (!stepToExit(result))
        return false;
      uint64_t newBreak = readRegisters(pid_).result();
      uint64_t lastEnd;
      {
        RegionTable &table = monitorState->regions;
        SpinLockGuard guard(table.lock);
        RegionTable::Node *below = table.lastNotAbove({newBreak, kNoMoment});
        if (!below || below->record.end >= newBreak)
          return true;
        lastEnd = below->record.end;
      }
      refresh(lastEnd, newBreak);
      return true;
    }
    case arch::kSysMunmap: {
      if (!stepToExit(result))
        return false;
      refresh(entry.argument(0), entry.argument(0) + entry.argument(1));
      return true;
    }
    case arch::kSysMremap: {
      if (!stepToExit(result))
        return false;
      const arch::SyscallRegisters exit = readRegisters(pid_);
      if (static_cast<int64_t>(exit.result()) > 0)
        remapped(exit.result(), exit.result() + exit.argument(2));
      return true;
    }
    case arch::kSysMmap: {
      if (!stepToExit(result))
        return false;
      const arch::SyscallRegisters exit = readRegisters(pid_);
      if (static_cast<int64_t>(exit.result()) > 0)
        refresh(exit.result(), exit.result() + exit.argument(1));
      return true;
    }
    case arch::kSysMprotect: {
      if (!stepToExit(result))
        return false;
      if (readRegisters(pid_).result() == 0)
        refresh(entry.argument(0), entry.argument(0) + entry.argument(1));
      return true;
    }
    default:
      return true;
    }
  }

  // The records at the new address die first, so the refresh finds nothing stale there and
  // reads exactly the new range; the old range is not read again.
  void remapped(uint64_t lo, uint64_t hi) {
    RegionTable &table = monitorState->regions;
    uint64_t m = nextMoment();
    printRegions(table);
    std::vector<Region> moved = findMappedRegions(table, lo, m);
    {
      SpinLockGuard guard(table.lock);
      for (const Region &r : moved)
        table.find({r.start, r.birthMoment})->record.deathMoment = m;
    }
    refreshRegions(table, static_cast<unsigned>(pid_), lo, hi, m);
    printRegions(table);
  }

  pid_t pid_;
};

} // namespace

int traceChild(unsigned pid) { return Tracer(static_cast<pid_t>(pid)).run(); }

} // namespace tolvan
