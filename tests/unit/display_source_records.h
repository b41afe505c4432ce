//===- tests/unit/display_source_records.h - Modules with hand-made source-file tables ------===//
//
// Declarations with chosen ranges, source-file records and linked modules whose `compiledFiles`
// and `sharedFiles` tables hold them, for the tests of the merged lookup and of the routes that
// find files by path hash. Everything handed out lives as long as the kit.
//
//===----------------------------------------------------------------------------------------===//
#pragma once

#include "display/merged_sources.h"
#include "display_test_records.h"
#include "recorder/runtime_state.h"

#include <algorithm>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace tolvan::test {

inline uint64_t hashOf(const std::string &path) { return nameHash(path.data(), path.size()); }

class SourceKit {
public:
  /// A declaration whose range names `path` (hashed as the compiler does unless `hash` is given).
  const DeclDesc *decl(const std::string &path, uint32_t begin, uint32_t end,
                       const char *name = "d") {
    DeclDesc d = MetadataKit::header(DeclKind::TypedefDecl, name);
    d.locRange = LocRange{hashOf(path), text(path), begin, end};
    return &decls.emplace_back(d);
  }
  const DeclDesc *declWithHash(uint64_t hash, const std::string &path, uint32_t begin,
                               uint32_t end) {
    const DeclDesc *d = decl(path, begin, end);
    const_cast<DeclDesc *>(d)->locRange.pathHash = hash;
    return d;
  }

  /// A file record of `path` listing `list`; its unread fields are filled so copies can be told.
  const SourceFile *file(const std::string &path, std::vector<const DeclDesc *> list) {
    auto &stored = declLists.emplace_back(std::move(list));
    SourceFile f{};
    f.reserved0 = 0x1111;
    f.pathHash = hashOf(path);
    f.path = text(path);
    f.reserved24 = 0x2424;
    f.decls = stored.empty() ? nullptr : stored.data();
    f.declCount = stored.size();
    f.reserved48[3] = 0x4848;
    return &files.emplace_back(f);
  }

  /// Links a module whose tables hold `compiled` and `shared`, each sorted by path hash.
  LinkModule &module(std::vector<const SourceFile *> compiled,
                     std::vector<const SourceFile *> shared) {
    auto &m = modules.emplace_back(std::make_unique<TestModule>(1));
    m->fileTable = sorted(std::move(compiled));
    auto &sharedTable = tables.emplace_back(sorted(std::move(shared)));
    m->module.sharedFiles = sharedTable.empty() ? nullptr : sharedTable.data();
    m->module.sharedFileCount = sharedTable.size();
    m->link();
    return m->module;
  }

private:
  const char *text(const std::string &s) { return strings.emplace_back(s).c_str(); }
  static std::vector<const SourceFile *> sorted(std::vector<const SourceFile *> t) {
    std::sort(t.begin(), t.end(),
              [](const SourceFile *a, const SourceFile *b) { return a->pathHash < b->pathHash; });
    return t;
  }

  std::deque<std::string> strings;
  std::deque<DeclDesc> decls;
  std::deque<std::vector<const DeclDesc *>> declLists;
  std::deque<SourceFile> files;
  std::deque<std::vector<const SourceFile *>> tables;
  std::vector<std::unique_ptr<TestModule>> modules;
};

/// Gives the test a merged-file cache of its own, so the lookup starts from an empty one; the
/// process's previous cache comes back afterwards.
class FreshMergedCache {
public:
  FreshMergedCache()
      : previous(mergedFileCacheOverride), cache(std::make_unique<MergedFileCache>()) {
    mergedFileCacheOverride = cache.get();
  }
  ~FreshMergedCache() { mergedFileCacheOverride = previous; }
  MergedFileCache &operator*() { return *cache; }

private:
  MergedFileCache *previous;
  std::unique_ptr<MergedFileCache> cache;
};

} // namespace tolvan::test
