//===- monitor/region_table.h - The child's memory mappings, moment by moment -----------------===//
//
// A table of the child's memory mappings, each record stamped with the moments between which the
// kernel listed it, so that after the run memory no block covers (code, constant data) can still
// be told apart from memory nothing knows about.
//
// Concurrency: the table is written by the monitor alone; its lock is taken around each search and
// insertion, and alone (no other lock is held with it). After the trace loop the inspection side
// reads the table under that lock.
//
//===----------------------------------------------------------------------------------------===//
#pragma once

#include "recorder/memory/memory_blocks.h"
#include "store/shared_tree.h"
#include "store/spin_lock.h"

#include <cstdint>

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

// Readable and writable come with the lookups of recorder/memory/memory_blocks.h.
inline constexpr uint8_t kRegionExecutable = 4;
inline constexpr uint8_t kRegionPrivate = 8;

/// After a change at `lo`: marks the records current at `moment` that contain `lo` dead at
/// `moment`, as refreshRegions does, without reading the range again.
void retireRegionsAt(RegionTable &table, uint64_t lo, uint64_t moment);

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
