#include "recorder/monitor.h"

#include "display/views/identifiers.h"

#include "monitor_arch.h"
#include "recorder/mapping_call_filter.h"
#include "recorder/memory_blocks.h"
#include "recorder/wait_status.h"
#include "store/shared_record.h"

#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/ptrace.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace tolvan {

MonitorState *monitorState;

using Region = regions::MappedRegion;

namespace {

// The births of every record of a table that no refresh has retired yet, by start address. A
// lookup walk visits every record at its address, retired or not, and a program that maps and
// unmaps at one address over and over leaves one more retired record there each time: the
// refresh takes the records at its own address from here and walks the tree only below it.
// Only the monitor's thread inserts and retires records.
using CurrentByStart = std::unordered_map<uint64_t, std::vector<uint64_t>>;

// Made on first use: the library's constructor forks, and the parent monitors, before the
// library's own global objects have been constructed.
CurrentByStart &currentRecords(const RegionTable &table) {
  static auto *byTable = new std::unordered_map<const RegionTable *, CurrentByStart>();
  return (*byTable)[&table];
}

/// findMappedRegions (table, lo, moment) for a moment that no record's death lies beyond, which
/// holds for the monitor's moments: they only grow. Records at `lo` itself never end the walk
/// (their end is above `lo`), so they come from the index; the walk goes on below `lo` as usual.
std::vector<Region> staleRegions(RegionTable &table, uint64_t lo, uint64_t moment) {
  std::vector<Region> found;
  auto current = [moment](const Region &r) {
    return r.birthMoment <= moment && moment < r.deathMoment;
  };
  SpinLockGuard guard(table.lock);
  CurrentByStart &index = currentRecords(table);
  if (auto at = index.find(lo); at != index.end()) {
    std::vector<uint64_t> births = at->second;
    std::sort(births.rbegin(), births.rend()); // descending keys, as the walk finds them
    for (uint64_t birth : births) {
      RegionTable::Node *node = table.find({lo, birth});
      if (node != table.nil && current(node->record))
        found.push_back(node->record);
    }
  }
  if (lo == 0)
    return found;
  for (auto *node = table.lastNotAbove({lo - 1, kNoMoment}); node && node->record.end > lo;
       node = table.prevNode(node))
    if (current(node->record))
      found.push_back(node->record);
  return found;
}

/// Marks the records dead at `moment`.
void retireRegions(RegionTable &table, const std::vector<Region> &stale, uint64_t moment) {
  SpinLockGuard guard(table.lock);
  CurrentByStart &index = currentRecords(table);
  for (const Region &r : stale) {
    table.find({r.start, r.birthMoment})->record.deathMoment = moment;
    std::vector<uint64_t> &births = index[r.start];
    births.erase(std::remove(births.begin(), births.end(), r.birthMoment), births.end());
    if (births.empty())
      index.erase(r.start);
  }
}

} // namespace

void initRegionTree(RegionTable &table) {
  table.init();
  currentRecords(table).clear(); // a table made where an earlier one was
}

void insertRegion(RegionTable &table, const Region &region) {
  SpinLockGuard guard(table.lock);
  // A full node pool drops the line: the table then answers Unknown there, which is what a
  // region never read would answer.
  if (table.insert(region).second)
    currentRecords(table)[region.start].push_back(region.birthMoment);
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

// The map file's binary query (Linux 6.11 and later): one mapping per call, the first that
// contains the address or, failing that, the next above it, with the fields of a map-file line
// but no path. It spares the kernel the text of every line below the range (path names above
// all), which made a refresh cost more than the stops around it.
struct MappingQuery {
  uint64_t size;
  uint64_t queryFlags;
  uint64_t queryAddress;
  uint64_t start;
  uint64_t end;
  uint64_t flags;
  uint64_t pageSize;
  uint64_t offset;
  uint64_t inode;
  uint32_t deviceMajor;
  uint32_t deviceMinor;
  uint32_t nameSize;
  uint32_t buildIdSize;
  uint64_t nameAddress;
  uint64_t buildIdAddress;
};
static_assert(sizeof(MappingQuery) == 104);
constexpr unsigned long kQueryMapping = _IOWR('f', 17, MappingQuery);
constexpr uint64_t kQueryReadable = 1, kQueryWritable = 2, kQueryExecutable = 4, kQueryShared = 8;
constexpr uint64_t kQueryCoveringOrNext = 0x10;

/// Inserts the mappings that overlap (lo, hi) as readProcMaps does, through the query. False
/// when the kernel has no such query (nothing is inserted then), so the text must be read.
bool queryMappings(int fd, RegionTable &table, uint64_t lo, uint64_t hi, uint64_t moment) {
  for (uint64_t address = lo;;) {
    MappingQuery q{};
    q.size = sizeof q;
    q.queryFlags = kQueryCoveringOrNext;
    q.queryAddress = address;
    if (ioctl(fd, kQueryMapping, &q) != 0)
      return errno == ENOENT || address != lo; // ENOENT: nothing at or above the address
    if (q.start >= hi)
      return true;
    Region region{};
    region.start = q.start;
    region.end = q.end;
    region.birthMoment = moment;
    region.deathMoment = kNoMoment;
    region.permissions = static_cast<uint8_t>(
        (q.flags & kQueryReadable ? kRegionReadable : 0) |
        (q.flags & kQueryWritable ? kRegionWritable : 0) |
        (q.flags & kQueryExecutable ? kRegionExecutable : 0) |
        (q.flags & kQueryShared ? 0 : kRegionPrivate));
    region.offset = q.offset;
    // As the map file writes it.
    std::snprintf(region.device, sizeof region.device, "%02x:%02x", q.deviceMajor, q.deviceMinor);
    region.inode = static_cast<int64_t>(q.inode);
    insertRegion(table, region);
    if (q.end <= address)
      return true; // cannot happen; never loop on one mapping
    address = q.end;
  }
}

} // namespace

void readProcMaps(RegionTable &table, unsigned pid, uint64_t lo, uint64_t hi, uint64_t moment) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%u/maps", pid);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return;
  // A whole reading takes the text, the one form that also lists the kernel's gate page
  // ([vsyscall] on x86_64).
  if (hi != kNoMoment && queryMappings(fd, table, lo, hi, moment)) {
    close(fd);
    return;
  }
  FILE *maps = fdopen(fd, "r");
  if (!maps) {
    close(fd);
    return;
  }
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
  std::vector<Region> stale = staleRegions(table, lo, moment);
  if (!stale.empty()) {
    retireRegions(table, stale, moment);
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

/// Stops whose signal GETSIGINFO must tell apart: one of these on its way to the task, or the
/// group stop it caused. Every other signal stop is a delivery.
bool isStopSignal(int signal) {
  return signal == SIGSTOP || signal == SIGTSTP || signal == SIGTTIN || signal == SIGTTOU;
}

arch::SyscallRegisters readRegisters(pid_t tid) {
  arch::SyscallRegisters regs{};
  iovec io{&regs, sizeof regs};
  ptrace(PTRACE_GETREGSET, tid, reinterpret_cast<void *>(NT_PRSTATUS), &io);
  return regs;
}

/// Follows every task of the recorded program. With the child's seccomp filter in place the tasks
/// run on (PTRACE_CONT) and stop only at the entry of a mapping call, which is then stepped to its
/// exit; without it every call stops at its entry and its exit, as under PTRACE_SYSCALL alone.
/// Every signal that is not one of the monitor's own stops is handed to the task as it came.
class Tracer {
public:
  explicit Tracer(pid_t pid) : pid_(pid) { tasks_[pid] = Task{}; }

  int run() {
    for (;;) {
      int raw = 0;
      // The parent's own handlers for the terminating signals interrupt the wait; that only
      // means the child got its copy of the signal, which the loop hands on at its stop.
      pid_t tid = waitpid(-1, &raw, __WALL);
      if (tid < 0) {
        if (errno == EINTR)
          continue;
        return ended_ ? result_ : kNoChildStatus;
      }
      WaitStatus status(raw);
      if (status.kind() == WaitStatus::Exited || status.kind() == WaitStatus::Killed) {
        taskEnded(tid, status);
        // The program's forked processes carry its filter and need a tracer to the end.
        if (ended_ && tasks_.empty())
          return result_;
        continue;
      }
      // Without WUNTRACED only tracees report stops. One not met yet is a new task whose first
      // stop came before its creator's clone event.
      auto task = tasks_.find(tid);
      if (task == tasks_.end())
        task = tasks_.emplace(tid, Task{false, isThreadOfProgram(tid)}).first;
      stopped(tid, task->second, status);
    }
  }

private:
  /// One traced task: a thread of the program, or a task of a process it forked.
  struct Task {
    bool started = false;   ///< its first stop has been seen
    bool ownThread = true;  ///< a thread of the recorded process, whose calls the table follows
    bool inCall = false;    ///< without the filter: between a call's entry and exit stops
    bool stepping = false;  ///< a mapping call is on its way to its exit stop
    arch::SyscallRegisters entry{}; ///< that call's registers at its entry
  };

  bool isThreadOfProgram(pid_t tid) {
    char path[48];
    std::snprintf(path, sizeof path, "/proc/%d/task/%d", static_cast<int>(pid_),
                  static_cast<int>(tid));
    return access(path, F_OK) == 0;
  }

  void taskEnded(pid_t tid, const WaitStatus &status) {
    tasks_.erase(tid);
    if (tid != pid_)
      return; // another thread, or a process the program forked: only the program's end counts
    ended_ = true;
    if (status.kind() == WaitStatus::Exited) {
      result_ = status.exitCode();
      return;
    }
    std::printf("killed %d\n", status.termSignal());
    std::fflush(stdout);
    result_ = WEXITSTATUS(status.raw()); // the exit-code byte of a kill status: 0
  }

  void stopped(pid_t tid, Task &task, const WaitStatus &status) {
    bool first = !task.started;
    task.started = true;
    if (tid == pid_) {
      monitorState->childStopped = true;
      if (first)
        setOptions();
    } else if (first && status.stopSignal() == SIGSTOP) {
      // A task traced from its start is stopped with a SIGSTOP of the kernel's, not the program's.
      resume(tid, task, 0);
      return;
    }

    switch (status.kind()) {
    case WaitStatus::SyscallStop:
      syscallStop(tid, task);
      return;
    case WaitStatus::EventStop:
      eventStop(tid, task, status.ptraceEvent());
      return;
    case WaitStatus::SignalStop: {
      int signal = status.stopSignal();
      siginfo_t info;
      // A group stop has no signal to deliver; giving one back would start a second stop. The
      // task runs on from it: one traced since its start (not seized) cannot be held there and
      // the monitor told when it is continued.
      if (isStopSignal(signal) && ptrace(PTRACE_GETSIGINFO, tid, nullptr, &info) != 0)
        signal = 0;
      resume(tid, task, signal);
      return;
    }
    default:
      std::printf("other %d\n", status.raw());
      std::fflush(stdout);
      ptrace(PTRACE_CONT, tid, nullptr, nullptr);
      return;
    }
  }

  // Options take effect at the child's first stop, which its own SIGCONT makes; the filter was
  // installed just before it, so no mapping call has been handed to a tracer without them. The
  // seccomp stops are asked for even where the child says it has no filter: a filtered call
  // stopped between its entry and exit stops is still seen, where one never handed to a tracer
  // would fail.
  void setOptions() {
    errno = 0;
    long word = ptrace(PTRACE_PEEKDATA, pid_, &mappingCallFilterInstalled, nullptr);
    filtered_ = errno == 0 && word == 1;
    long options = PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXEC |
                   PTRACE_O_EXITKILL | PTRACE_O_TRACESECCOMP;
    // Forked processes keep the filter, and need a tracer for its calls.
    if (filtered_)
      options |= PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK;
    ptrace(PTRACE_SETOPTIONS, pid_, nullptr, reinterpret_cast<void *>(options));
  }

  // A failed request is not reported: the next wait tells what became of the task.
  void resume(pid_t tid, const Task &task, int signal) {
    __ptrace_request request = filtered_ && !task.stepping ? PTRACE_CONT : PTRACE_SYSCALL;
    ptrace(request, tid, nullptr, reinterpret_cast<void *>(static_cast<intptr_t>(signal)));
  }

  void syscallStop(pid_t tid, Task &task) {
    if (!task.ownThread) {
      resume(tid, task, 0);
      return;
    }
    if (filtered_ || task.inCall) {
      // The exit of a call: with the filter only a stepped call stops here.
      task.inCall = false;
      if (task.stepping) {
        task.stepping = false;
        callReturned(tid, task.entry);
      }
    } else {
      task.inCall = true;
      task.entry = readRegisters(tid);
      task.stepping = isMappingCall(task.entry.number());
    }
    resume(tid, task, 0);
  }

  void eventStop(pid_t tid, Task &task, int event) {
    switch (event) {
    case PTRACE_EVENT_SECCOMP:
      // The filter stops only the mapping calls; stepping one to its exit (PTRACE_SYSCALL)
      // shows its result. The program's forked processes carry the filter too, but their
      // mappings are not the program's.
      if (task.ownThread) {
        task.entry = readRegisters(tid);
        task.stepping = true;
      }
      break;
    case PTRACE_EVENT_CLONE:
    case PTRACE_EVENT_FORK:
    case PTRACE_EVENT_VFORK: {
      unsigned long child = 0;
      ptrace(PTRACE_GETEVENTMSG, tid, nullptr, &child);
      pid_t created = static_cast<pid_t>(child);
      if (created > 0 && tasks_.find(created) == tasks_.end())
        tasks_[created] = Task{false, event == PTRACE_EVENT_CLONE && isThreadOfProgram(created)};
      break;
    }
    case PTRACE_EVENT_EXEC: {
      // The thread that ran exec takes over the leader's id, and its own id is gone; it is
      // still inside exec, whose exit stop comes next.
      unsigned long former = 0;
      ptrace(PTRACE_GETEVENTMSG, tid, nullptr, &former);
      auto execing = tasks_.find(static_cast<pid_t>(former));
      if (static_cast<pid_t>(former) != tid && execing != tasks_.end()) {
        task = execing->second;
        tasks_.erase(execing);
      }
      break;
    }
    default:
      break;
    }
    resume(tid, task, 0);
  }

  void refresh(uint64_t lo, uint64_t hi) {
    uint64_t m = nextMoment();
    refreshRegions(monitorState->regions, static_cast<unsigned>(pid_), lo, hi, m);
  }

  // At the exit stop of a mapping call. Calls that failed take no moment, except munmap, whose
  // range is read whatever the result.
  void callReturned(pid_t tid, const arch::SyscallRegisters &entry) {
    const arch::SyscallRegisters exit = readRegisters(tid);
    switch (entry.number()) {
    case arch::kSysBrk: {
      uint64_t newBreak = exit.result();
      uint64_t lastEnd;
      {
        RegionTable &table = monitorState->regions;
        SpinLockGuard guard(table.lock);
        RegionTable::Node *below = table.lastNotAbove({newBreak, kNoMoment});
        if (!below || below->record.end >= newBreak)
          return;
        lastEnd = below->record.end;
      }
      refresh(lastEnd, newBreak);
      return;
    }
    case arch::kSysMunmap:
      refresh(entry.argument(0), entry.argument(0) + entry.argument(1));
      return;
    case arch::kSysMremap:
      if (static_cast<int64_t>(exit.result()) > 0)
        remapped(exit.result(), exit.result() + exit.argument(2));
      return;
    case arch::kSysMmap:
      if (static_cast<int64_t>(exit.result()) > 0)
        refresh(exit.result(), exit.result() + exit.argument(1));
      return;
    case arch::kSysMprotect:
      if (exit.result() == 0)
        refresh(entry.argument(0), entry.argument(0) + entry.argument(1));
      return;
    default:
      return;
    }
  }

  // The records at the new address die first, so the refresh finds nothing stale there and
  // reads exactly the new range; the old range is not read again.
  void remapped(uint64_t lo, uint64_t hi) {
    RegionTable &table = monitorState->regions;
    uint64_t m = nextMoment();
    printRegions(table);
    retireRegions(table, staleRegions(table, lo, m), m);
    refreshRegions(table, static_cast<unsigned>(pid_), lo, hi, m);
    printRegions(table);
  }

  pid_t pid_;
  std::unordered_map<pid_t, Task> tasks_;
  bool filtered_ = false; ///< the child's filter is in place
  bool ended_ = false;    ///< the program's first thread has ended, with result_
  int result_ = 0;
};

} // namespace

int traceChild(unsigned pid) { return Tracer(static_cast<pid_t>(pid)).run(); }

} // namespace tolvan
