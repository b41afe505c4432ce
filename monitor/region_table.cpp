#include "monitor/region_table.h"
#include "recorder/memory/block_inspection.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace tolvan {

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

void retireRegionsAt(RegionTable &table, uint64_t lo, uint64_t moment) {
  retireRegions(table, staleRegions(table, lo, moment), moment);
}

} // namespace tolvan
