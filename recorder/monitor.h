//===- recorder/monitor.h - The parent that traces the recording child ----------------------===//
//
// In the forking modes the parent becomes the monitor of the recording child: it keeps the
// run's secrets for the inspection server and a table of the child's memory mappings, each
// record stamped with the moments between which the kernel listed it. It traces every thread of
// the child, stops them at the calls that change mappings (only there, where the child's seccomp
// filter is in place; at every call otherwise) and re-reads the changed part of
// "/proc/<pid>/maps" after them, so that after the run memory no block covers (code, constant
// data) can still be told apart from memory nothing knows about.
//
// Concurrency: while the child runs the monitor is the parent's only thread, and it shares only
// the moment counter with the child. The region table is written by the monitor alone; its lock
// is taken around each search and insertion, and alone (no other lock is held with it). After the
// trace loop the inspection side reads the table under that lock.
//
//===----------------------------------------------------------------------------------------===//
#pragma once

#include "recorder/memory_blocks.h"
#include "store/shared_record.h"
#include "store/shared_tree.h"
#include "store/spin_lock.h"
#include "tolvan/metadata.h"

#include <cstdint>
#include <map>

namespace tolvan {

// `MappedRegion` in namespace tolvan is the block kind that a lookup answers for a read-only
// region, so the table's record keeps the same name one namespace down.
namespace regions {

/// One line of the child's process map file, current from `birthMoment` up to (not including)
/// `deathMoment`. Records are never removed: a refresh marks stale ones dead and inserts what it
/// reads as new records.
struct MappedRegion {
  uint64_t start;       ///< first address of the mapping
  uint64_t end;         ///< one past its last byte
  uint64_t birthMoment; ///< moment of the read that found the line
  uint64_t deathMoment; ///< kNoMoment while current; else the refresh that found it stale
  uint8_t permissions;  ///< kRegionReadable, kRegionWritable, kRegionExecutable, kRegionPrivate
  uint64_t offset;      ///< the file offset field
  char device[16];      ///< "major:minor" in hexadecimal, NUL-terminated
  int64_t inode;
};

struct RegionTraits {
  using Record = MappedRegion;
  using Key = StartAndBirth;
  static Key keyOf(const MappedRegion &r) { return {r.start, r.birthMoment}; }
  static bool less(const Key &a, const Key &b) { return lessStartAndBirth(a, b); }
};

} // namespace regions

/// The region table: keyed by (start, birthMoment), its nodes in its own shared pool.
using RegionTable = SharedSizeBalancedTree<regions::RegionTraits>;

// Readable and writable come with the lookups of recorder/memory_blocks.h.
inline constexpr uint8_t kRegionExecutable = 4;
inline constexpr uint8_t kRegionPrivate = 8;

/// The parent's record of a forking run. Made once by createMonitorState and never freed.
struct MonitorState {
  uint64_t initialReadMoment; ///< the moment of the first read of the region table
  uint8_t handleKey[32];      ///< the identifiers' key, one per run
  char authToken[24];         ///< the run's authorisation token: "%lX" of 8 random bytes
  char **argv;                ///< the program's arguments as the constructor got them
  int64_t argc;
  RegionTable regions;
  /// Merged source-file answers by path hash; entries never move once stored.
  std::map<uint64_t, SourceFile> mergedFileCache;
  SpinLock mergedFileCacheLock;
  /// Whether the trace loop has seen the child stop. A child that could not ask to be traced
  /// never stops; this is how the parent tells its exit from the program's.
  bool childStopped;
};

/// Set in the monitoring parent of the forking modes only; null in the recording child and in
/// "ServerIndex", "Debug" and "Pure".
extern MonitorState *monitorState;

/// The parent's first step after the fork: starts libsodium (printing "libsodium error" and
/// exiting with status 1 when it cannot), makes the run's token and key, and reads the child's
/// whole map file into a fresh region table at a new moment, `initialReadMoment`.
void createMonitorState(int pid, int argc, char **argv);

/// Traces the child and every thread it starts from its first stop until it has ended,
/// refreshing the region table after `brk`, `munmap`, `mremap`, `mmap` and `mprotect` of any
/// thread as they change mappings, and handing every other signal on as it came. At the first stop
/// it sets the options that end the child with the monitor (PTRACE_O_EXITKILL). Processes the
/// child forks under its filter are traced as well, and waited for. Gives the child's exit code;
/// 0 for a child killed by a signal (after printing "killed <signal>"); and kNoChildStatus when
/// no child is left to wait for, which ends the loop as well.
int traceChild(unsigned pid);

/// What traceChild gives when the wait finds no child at all, so no exit status is known.
inline constexpr int kNoChildStatus = -1;

/// Sets up an empty region table with its own node pool.
void initRegionTree(RegionTable &table);

/// Stores a region under the table's lock; a record with the same (start, birthMoment) stays as
/// it was.
void insertRegion(RegionTable &table, const regions::MappedRegion &region);

/// Inserts the lines of "/proc/<pid>/maps" that overlap (lo, hi) as records born at `moment`.
/// The file lists mappings in ascending order, so the reading stops at the first line that
/// starts at or above `hi`. A file that cannot be opened leaves the table as it was.
void readProcMaps(RegionTable &table, unsigned pid, uint64_t lo, uint64_t hi, uint64_t moment);

/// After a change at [lo, hi): marks the records current at `moment` that contain `lo` dead at
/// `moment`, widens the range to cover them, and reads it again. With nothing stale it reads
/// [lo, hi) as it is.
void refreshRegions(RegionTable &table, unsigned pid, uint64_t lo, uint64_t hi, uint64_t moment);

/// Writes every record in key order to standard output, one line each:
/// "<start> <end> <birth> <death> <rwxp> <offset> <device> <inode>".
void printRegions(RegionTable &table);

} // namespace tolvan
