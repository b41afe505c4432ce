//===- display/merged_sources.h - One source-file record per path hash over all modules -------===//
//
// A file whose declarations several modules carry is listed in each module's `sharedFiles` with
// the declarations that module saw. The inspection side wants one record per file, so the lookup
// unites those records once per path hash and keeps the answer, a miss included, for the life of
// the serving process.
//
// The answers live in the process's cache, made on first use and never freed: answers handed out
// must outlive every request, exit handlers included.
//
// Concurrency: the module tables are read-only once linked. Finding and storing a cache entry is
// one critical section under the cache's lock, taken alone; a stored entry never changes or moves,
// so the record handed out is read after the lock is released.
//
//===----------------------------------------------------------------------------------------===//
#pragma once

#include "store/spin_lock.h"
#include "tolvan/metadata.h"

#include <cstdint>
#include <map>

namespace tolvan {

/// Merged source-file answers by path hash, a miss included; entries never move once stored.
struct MergedFileCache {
  std::map<uint64_t, SourceFile> files;
  SpinLock lock;
};

/// Null: the lookup uses the process's own cache. A test that must start from an empty cache sets
/// one of its own here, and null again after.
extern MergedFileCache *mergedFileCacheOverride;

/// The first record of `table` (`count` entries sorted by `pathHash`; a count below 1 as signed
/// is an empty table) whose `pathHash` equals `hash`, or null.
const SourceFile *findSourceFile(const SourceFile *const *table, uint64_t count, uint64_t hash);

/// The `compiledFiles` record of `hash` in the first module, in link order, that has one; null
/// when none has.
const SourceFile *findCompiledFile(uint64_t hash);

/// The one record of `hash` over every module's `sharedFiles`: a module's own record when only one
/// module lists the file, a merged record when several do, null when none does. Callers read the
/// record and never change it; it stays valid for the rest of the process.
const SourceFile *lookupMergedMetadata(uint64_t hash);

} // namespace tolvan
