#include "display/merged_sources.h"

#include "store/shared_record.h"
#include "tolvan/link_module.h"

#include <algorithm>
#include <map>
#include <set>
#include <vector>

namespace tolvan {

MergedFileCache *mergedFileCacheOverride;

namespace {

// Made on first use; never destroyed, since answers handed out must outlive exit handlers too.
MergedFileCache &cacheOfProcess() {
  static auto *own = new MergedFileCache();
  return mergedFileCacheOverride ? *mergedFileCacheOverride : *own;
}

// Equal starts put the longer range first, so an enclosing declaration precedes what it encloses.
struct MergeOrder {
  bool operator()(const DeclDesc *a, const DeclDesc *b) const {
    const LocRange &x = a->locRange;
    const LocRange &y = b->locRange;
    if (x.pathHash != y.pathHash)
      return x.pathHash < y.pathHash;
    if (x.begin != y.begin)
      return x.begin < y.begin;
    return x.end > y.end;
  }
};

SourceFile mergeRecords(const std::vector<const SourceFile *> &hits) {
  std::set<const DeclDesc *, MergeOrder> merged;
  for (const SourceFile *hit : hits)
    for (uint64_t i = 0; hit->decls && i < hit->declCount; ++i)
      merged.insert(hit->decls[i]); // an equal key already present wins
  SourceFile record{};
  if (merged.empty()) {
    // Nothing to take the name from: the first module's record names the file.
    record.pathHash = hits.front()->pathHash;
    record.path = hits.front()->path;
    return record;
  }
  // Owned by the cache for the rest of the process.
  auto *decls = new const DeclDesc *[merged.size()];
  std::copy(merged.begin(), merged.end(), decls);
  record.pathHash = decls[0]->locRange.pathHash;
  record.path = decls[0]->locRange.path;
  record.decls = decls;
  record.declCount = merged.size();
  return record;
}

} // namespace

const SourceFile *findSourceFile(const SourceFile *const *table, uint64_t count, uint64_t hash) {
  if (!table || static_cast<int64_t>(count) < 1)
    return nullptr;
  const SourceFile *const *end = table + count;
  const SourceFile *const *at = std::lower_bound(
      table, end, hash, [](const SourceFile *f, uint64_t h) { return f->pathHash < h; });
  return at != end && (*at)->pathHash == hash ? *at : nullptr;
}

const SourceFile *findCompiledFile(uint64_t hash) {
  for (const LinkModule *m = sharedRecord->modules; m; m = m->next)
    if (const SourceFile *f = findSourceFile(m->compiledFiles, m->compiledFileCount, hash))
      return f;
  return nullptr;
}

const SourceFile *lookupMergedMetadata(uint64_t hash) {
  MergedFileCache &cache = cacheOfProcess();
  const SourceFile *entry;
  {
    SpinLockGuard guard(cache.lock);
    auto found = cache.files.find(hash);
    if (found == cache.files.end()) {
      std::vector<const SourceFile *> hits;
      for (const LinkModule *m = sharedRecord->modules; m; m = m->next)
        if (const SourceFile *f = findSourceFile(m->sharedFiles, m->sharedFileCount, hash))
          hits.push_back(f);
      SourceFile record{};
      if (hits.size() == 1)
        record = *hits.front();
      else if (hits.size() > 1)
        record = mergeRecords(hits);
      found = cache.files.emplace(hash, record).first;
    }
    entry = &found->second;
  }
  return entry->path ? entry : nullptr;
}

} // namespace tolvan
