#include "display/merged_sources.h"

#include "display_source_records.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

namespace tolvan::test {
namespace {

class MergedSources : public ::testing::Test {
protected:
  void SetUp() override { startTestRuntime(); }
  SourceKit kit;
};

std::vector<const DeclDesc *> declsOf(const SourceFile &f) {
  return {f.decls, f.decls + f.declCount};
}

TEST_F(MergedSources, AbsentHashIsRememberedAsNone) {
  FreshMergedCache cache;
  kit.module({}, {kit.file("a.h", {}), kit.file("c.h", {})});
  uint64_t h = hashOf("b.h");
  EXPECT_EQ(lookupMergedMetadata(h), nullptr);
  ASSERT_EQ((*cache).files.count(h), 1u);
  EXPECT_EQ((*cache).files.at(h).path, nullptr);
  EXPECT_EQ(lookupMergedMetadata(h), nullptr);
  EXPECT_EQ((*cache).files.size(), 1u);
}

TEST_F(MergedSources, OneHolderGivesAnExactCopyWithItsOwnList) {
  FreshMergedCache cache;
  const SourceFile *held = kit.file("only.h", {kit.decl("only.h", 1, 2)});
  kit.module({}, {kit.file("x.h", {})});
  kit.module({}, {held, kit.file("y.h", {})});
  kit.module({}, {});
  const SourceFile *answer = lookupMergedMetadata(held->pathHash);
  ASSERT_NE(answer, nullptr);
  EXPECT_NE(answer, held);
  EXPECT_EQ(std::memcmp(answer, held, sizeof(SourceFile)), 0);
  EXPECT_EQ(answer->decls, held->decls);
}

TEST_F(MergedSources, SeveralHoldersAreMergedInKeyOrderOnce) {
  FreshMergedCache cache;
  const DeclDesc *a = kit.decl("s.h", 10, 20, "A");
  const DeclDesc *b = kit.decl("s.h", 30, 40, "B");
  const DeclDesc *aAgain = kit.decl("s.h", 10, 20, "A'");
  const DeclDesc *c = kit.decl("s.h", 30, 35, "C");
  kit.module({}, {kit.file("s.h", {a, b})});
  kit.module({}, {kit.file("s.h", {aAgain, c})});
  uint64_t h = hashOf("s.h");
  const SourceFile *merged = lookupMergedMetadata(h);
  ASSERT_NE(merged, nullptr);
  EXPECT_EQ(declsOf(*merged), (std::vector<const DeclDesc *>{a, b, c}));
  EXPECT_EQ(merged->path, a->locRange.path);
  EXPECT_EQ(merged->pathHash, h);
  EXPECT_EQ(merged->reserved0, 0u);
  EXPECT_EQ(merged->reserved24, 0u);
  EXPECT_EQ(merged->reserved48[3], 0u);
  // Answered from the cache: the same record, not a second merge.
  EXPECT_EQ(lookupMergedMetadata(h), merged);
}

TEST_F(MergedSources, EqualRangesOfOtherFilesAreBothKeptSmallerHashFirst) {
  FreshMergedCache cache;
  const DeclDesc *high = kit.declWithHash(0x9000, "hi.h", 5, 9);
  const DeclDesc *low = kit.declWithHash(0x1000, "lo.h", 5, 9);
  kit.module({}, {kit.file("m.h", {high})});
  kit.module({}, {kit.file("m.h", {low})});
  const SourceFile *merged = lookupMergedMetadata(hashOf("m.h"));
  ASSERT_NE(merged, nullptr);
  EXPECT_EQ(declsOf(*merged), (std::vector<const DeclDesc *>{low, high}));
  // The record is named after its first declaration, not after the file asked for.
  EXPECT_EQ(merged->pathHash, 0x1000u);
  EXPECT_STREQ(merged->path, "lo.h");
}

TEST_F(MergedSources, TablesWithNoEntriesContributeNothing) {
  FreshMergedCache cache;
  const SourceFile *real = kit.file("t.h", {kit.decl("t.h", 1, 2)});
  const SourceFile *ignored = kit.file("t.h", {kit.decl("t.h", 3, 4)});
  kit.module({}, {ignored}).sharedFileCount = 0;
  kit.module({}, {ignored}).sharedFileCount = static_cast<uint64_t>(-1);
  kit.module({}, {real});
  const SourceFile *answer = lookupMergedMetadata(real->pathHash);
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer->decls, real->decls);
}

TEST_F(MergedSources, HoldersWithEmptyListsAreNamedByTheFirstHolder) {
  FreshMergedCache cache;
  const SourceFile *first = kit.file("e.h", {});
  kit.module({}, {first});
  kit.module({}, {kit.file("e.h", {})});
  const SourceFile *merged = lookupMergedMetadata(first->pathHash);
  ASSERT_NE(merged, nullptr);
  EXPECT_EQ(merged->path, first->path);
  EXPECT_EQ(merged->pathHash, first->pathHash);
  EXPECT_EQ(merged->declCount, 0u);
}

TEST_F(MergedSources, ConcurrentFirstLookupsShareOneEntry) {
  FreshMergedCache cache;
  kit.module({}, {kit.file("p.h", {kit.decl("p.h", 1, 9)})});
  kit.module({}, {kit.file("p.h", {kit.decl("p.h", 2, 3)})});
  uint64_t h = hashOf("p.h");
  std::vector<const SourceFile *> seen(8);
  std::vector<std::thread> threads;
  for (auto &slot : seen)
    threads.emplace_back([&slot, h] { slot = lookupMergedMetadata(h); });
  for (auto &t : threads)
    t.join();
  ASSERT_NE(seen[0], nullptr);
  for (const SourceFile *s : seen)
    EXPECT_EQ(s, seen[0]);
  EXPECT_EQ(seen[0]->declCount, 2u);
}

// The process's own cache, which every mode uses; the lookup keeps its answers there too.
TEST_F(MergedSources, KeepsItsAnswersInTheProcessCache) {
  MergedFileCache *previous = mergedFileCacheOverride;
  mergedFileCacheOverride = nullptr;
  kit.module({}, {kit.file("no-monitor-a.h", {kit.decl("no-monitor-a.h", 1, 2)})});
  kit.module({}, {kit.file("no-monitor-a.h", {kit.decl("no-monitor-a.h", 3, 4)})});
  const SourceFile *merged = lookupMergedMetadata(hashOf("no-monitor-a.h"));
  ASSERT_NE(merged, nullptr);
  EXPECT_EQ(merged->declCount, 2u);
  EXPECT_EQ(lookupMergedMetadata(hashOf("no-monitor-a.h")), merged);
  EXPECT_EQ(lookupMergedMetadata(hashOf("no-monitor-missing.h")), nullptr);
  mergedFileCacheOverride = previous;
}

TEST_F(MergedSources, CompiledFileIsTakenFromTheFirstModule) {
  const SourceFile *first = kit.file("c.c", {kit.decl("c.c", 1, 2)});
  const SourceFile *second = kit.file("c.c", {kit.decl("c.c", 3, 4)});
  kit.module({kit.file("a.c", {}), first, kit.file("z.c", {})}, {});
  kit.module({second}, {});
  EXPECT_EQ(findCompiledFile(hashOf("c.c")), first);
  EXPECT_EQ(findCompiledFile(hashOf("b.c")), nullptr);
}

} // namespace
} // namespace tolvan::test
