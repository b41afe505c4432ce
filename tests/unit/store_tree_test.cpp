#include "store/shared_record.h"
#include "unit/fork_helpers.h"
#include "store/shared_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace tolvan;
using tolvan::test::awaitStart;
using tolvan::test::waitForChild;

namespace {

// A key with a payload beside it, so that a test can tell which record a node holds.
struct Entry {
  uint64_t key;
  uint64_t payload;
};
struct EntryTraits {
  using Record = Entry;
  using Key = uint64_t;
  static Key keyOf(const Entry &e) { return e.key; }
  static bool less(Key a, Key b) { return a < b; }
};
using Tree = SharedSizeBalancedTree<EntryTraits>;
using Node = Tree::Node;

// The header sits in shared memory, as the shared record's trees do, so that a child's updates of
// the node pool's counters reach the parent. Both mappings are dropped when the test ends.
template <typename T> T *newSharedTree() {
  auto *tree = static_cast<T *>(mapSharedArea(sizeof(T)));
  tree->init();
  return tree;
}
template <typename T> void deleteSharedTree(T *tree) {
  if constexpr (T::kVersioned)
    munmap(tree->nodeVersions.versions, uint64_t{decltype(tree->nodes)::kCapacity} * 4);
  munmap(tree->nodes.base, kPoolBytes);
  munmap(tree, sizeof(T));
}

// Checks every structural invariant of a tree while walking it, and collects its keys in order
// and its height (0 when empty).
template <typename Traits> struct Walk {
  using T = SharedSizeBalancedTree<Traits>;
  const T &tree;
  std::vector<typename Traits::Key> keys;
  int height = 0;

  explicit Walk(const T &t) : tree(t) {
    EXPECT_EQ(tree.nil->child[0], tree.nil);
    EXPECT_EQ(tree.nil->child[1], tree.nil);
    EXPECT_EQ(tree.nil->subtreeSize, 0u);
    EXPECT_EQ(tree.head->parent, tree.nil);
    EXPECT_EQ(tree.head->child[0], tree.nil);
    if (tree.head->child[1] != tree.nil) {
      EXPECT_EQ(tree.head->child[1]->parent, tree.head);
    }
    height = visit(tree.head->child[1]);
    EXPECT_EQ(keys.size(), tree.size());
  }

  int visit(typename T::Node *n) {
    if (n == tree.nil)
      return 0;
    for (int side = 0; side < 2; ++side)
      if (n->child[side] != tree.nil) {
        EXPECT_EQ(n->child[side]->parent, n) << "child " << side;
      }
    EXPECT_EQ(n->subtreeSize, n->child[0]->subtreeSize + n->child[1]->subtreeSize + 1);
    int left = visit(n->child[0]);
    typename Traits::Key key = Traits::keyOf(n->record);
    if (!keys.empty()) {
      EXPECT_TRUE(Traits::less(keys.back(), key)) << "keys out of order";
    }
    keys.push_back(key);
    int right = visit(n->child[1]);
    return 1 + std::max(left, right);
  }
};
using EntryWalk = Walk<EntryTraits>;

// "k" for a leaf, "k(left,right)" otherwise, "-" for no node.
std::string shape(const Tree &tree, const Node *n) {
  if (n == tree.nil)
    return "-";
  std::string text = std::to_string(n->record.key);
  if (n->child[0] == tree.nil && n->child[1] == tree.nil)
    return text;
  return text + "(" + shape(tree, n->child[0]) + "," + shape(tree, n->child[1]) + ")";
}
std::string shape(const Tree &tree) { return shape(tree, tree.head->child[1]); }

class TreeTest : public ::testing::Test {
protected:
  void SetUp() override { tree = newSharedTree<Tree>(); }
  void TearDown() override { deleteSharedTree(tree); }

  Node *insert(uint64_t key, uint64_t payload = 0) {
    auto [node, inserted] = tree->insert({key, payload});
    EXPECT_TRUE(inserted) << key;
    return node;
  }

  Tree *tree = nullptr;
};

TEST_F(TreeTest, FirstInsertBecomesTheRoot) {
  EXPECT_EQ(tree->size(), 0u);
  Node *n = insert(42);
  EXPECT_EQ(tree->head->child[1], n);
  EXPECT_EQ(n->parent, tree->head);
  EXPECT_EQ(n->subtreeSize, 1u);
  EXPECT_EQ(tree->size(), 1u);
  // The sentinels are the pool's first two elements; real nodes follow them.
  EXPECT_EQ(tree->nodes.indexOf(tree->nil), 0u);
  EXPECT_EQ(tree->nodes.indexOf(tree->head), 1u);
  EXPECT_EQ(tree->nodes.indexOf(n), 2u);
}

TEST_F(TreeTest, AscendingInsertsAreRebalanced) {
  for (uint64_t k = 1; k <= 3; ++k)
    insert(k);
  EXPECT_EQ(shape(*tree), "2(1,3)");
  for (uint64_t k = 4; k <= 7; ++k)
    insert(k);
  EXPECT_EQ(shape(*tree), "4(2(1,3),6(5,7))");
  EntryWalk{*tree};
}

// The mirror image grows the left side, where maintenance works with the other direction.
TEST_F(TreeTest, DescendingInsertsAreRebalanced) {
  for (uint64_t k = 7; k >= 5; --k)
    insert(k);
  EXPECT_EQ(shape(*tree), "6(5,7)");
  for (uint64_t k = 4; k >= 1; --k)
    insert(k);
  EXPECT_EQ(shape(*tree), "4(2(1,3),6(5,7))");
  EntryWalk{*tree};
}

TEST(TreeHeight, HundredThousandSortedKeysGiveHeight17) {
  for (bool ascending : {true, false}) {
    Tree *tree = newSharedTree<Tree>();
    for (uint64_t i = 1; i <= 100000; ++i)
      ASSERT_TRUE(tree->insert({ascending ? i : 100001 - i, 0}).second);
    EntryWalk walk(*tree);
    EXPECT_EQ(walk.height, 17) << (ascending ? "ascending" : "descending");
    EXPECT_EQ(tree->size(), 100000u);
    deleteSharedTree(tree);
  }
}

TEST_F(TreeTest, PresentKeyGivesTheStoredNodeAndKeepsItsRecord) {
  insert(5, 1);
  Node *first = insert(9, 111);
  insert(12, 2);
  auto [node, inserted] = tree->insert({9, 222});
  EXPECT_FALSE(inserted);
  EXPECT_EQ(node, first);
  EXPECT_EQ(node->record.payload, 111u);
  EXPECT_EQ(tree->size(), 3u);
  EXPECT_EQ(tree->nodes.count, 5u) << "no node may be taken for a present key";
}

struct EraseCase {
  const char *name;
  std::vector<uint64_t> keys; // inserted in this order
  uint64_t erased;
  const char *before;
  const char *after;
};

void PrintTo(const EraseCase &c, std::ostream *os) { *os << c.name; }

class TreeEraseTest : public TreeTest, public ::testing::WithParamInterface<EraseCase> {};

TEST_P(TreeEraseTest, RelinksAndKeepsTheOtherRecordsInPlace) {
  const EraseCase &c = GetParam();
  std::map<uint64_t, Node *> nodes;
  for (uint64_t k : c.keys)
    nodes[k] = insert(k, k * 10);
  ASSERT_EQ(shape(*tree), c.before);

  EXPECT_TRUE(tree->erase(nodes.at(c.erased)));
  EXPECT_EQ(shape(*tree), c.after);
  EntryWalk{*tree};
  EXPECT_EQ(tree->size(), c.keys.size() - 1);
  EXPECT_EQ(tree->find(c.erased), tree->nil);
  for (auto [k, n] : nodes) {
    if (k == c.erased)
      continue;
    EXPECT_EQ(tree->find(k), n) << k;
    EXPECT_EQ(n->record.payload, k * 10);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TreeEraseTest,
    ::testing::Values(
        EraseCase{"Leaf", {1, 2, 3, 4, 5, 6, 7}, 7, "4(2(1,3),6(5,7))", "4(2(1,3),6(5,-))"},
        EraseCase{"OnlyRightChild", {1, 2, 3, 4}, 3, "2(1,3(-,4))", "2(1,4)"},
        EraseCase{"OnlyLeftChild", {4, 3, 2, 1}, 2, "3(2(1,-),4)", "3(1,4)"},
        EraseCase{"RootWithOneChild", {1, 2}, 1, "1(-,2)", "2"},
        EraseCase{"RightChildWithoutLeftChild",
                  {1, 2, 3, 4, 5, 6, 7},
                  2,
                  "4(2(1,3),6(5,7))",
                  "4(3(1,-),6(5,7))"},
        EraseCase{
            "DeeperRightSubtree", {1, 2, 3, 4, 5, 6, 7}, 4, "4(2(1,3),6(5,7))", "5(2(1,3),6(-,7))"},
        // The successor's own right child moves up to the successor's parent.
        EraseCase{"SuccessorWithRightChild",
                  {10, 20, 30, 40, 50, 60, 70, 55},
                  40,
                  "40(20(10,30),60(50(-,55),70))",
                  "50(20(10,30),60(55,70))"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(TreeTest, EraseOfNilChangesNothing) {
  insert(1);
  insert(2);
  EXPECT_FALSE(tree->erase(tree->nil));
  EXPECT_EQ(shape(*tree), "1(-,2)");
  EXPECT_EQ(tree->nodes.freeHead, kNoIndex);
}

TEST_F(TreeTest, ErasedNodeIsReusedFirst) {
  Node *only = insert(5);
  EXPECT_TRUE(tree->erase(only));
  EXPECT_EQ(tree->head->child[1], tree->nil);
  EXPECT_EQ(tree->size(), 0u);
  EXPECT_EQ(tree->firstNode(), tree->nil);
  Node *again = insert(9);
  EXPECT_EQ(again, only);
  EXPECT_EQ(again->record.key, 9u);
  EXPECT_EQ(shape(*tree), "9");
  EXPECT_EQ(tree->nodes.count, 3u);
}

TEST_F(TreeTest, SearchesOfAnEmptyTree) {
  EXPECT_EQ(tree->find(1), tree->nil);
  EXPECT_EQ(tree->upperBound(1), tree->head);
  EXPECT_EQ(tree->lastNotAbove(1), nullptr);
  EXPECT_EQ(tree->firstNode(), tree->nil);
  EXPECT_EQ(tree->lastNode(), tree->nil);
  EXPECT_EQ(tree->prevNode(tree->head), nullptr);
}

TEST_F(TreeTest, SearchesAtAndBetweenKeys) {
  Node *n10 = insert(10), *n20 = insert(20), *n30 = insert(30);
  Node *head = tree->head;
  struct Case {
    uint64_t key;
    Node *upper, *notAbove, *found;
  } cases[] = {
      {5, n10, nullptr, tree->nil}, {10, n20, n10, n10},  {15, n20, n10, tree->nil},
      {20, n30, n20, n20},          {30, head, n30, n30}, {~uint64_t{0}, head, n30, tree->nil},
      {0, n10, nullptr, tree->nil},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(tree->upperBound(c.key), c.upper) << c.key;
    EXPECT_EQ(tree->lastNotAbove(c.key), c.notAbove) << c.key;
    EXPECT_EQ(tree->find(c.key), c.found) << c.key;
  }
  EXPECT_EQ(tree->firstNode(), n10);
  EXPECT_EQ(tree->lastNode(), n30);
  EXPECT_EQ(tree->nextNode(n30), head);
  EXPECT_EQ(tree->prevNode(n10), nullptr);
  EXPECT_EQ(tree->prevNode(head), n30);
}

// A full node pool refuses new keys without touching the tree, still finds present keys, and
// takes recycled nodes again.
TEST_F(TreeTest, FullNodePool) {
  using Pool = decltype(tree->nodes);
  ASSERT_NE(tree->nodes.allocate(Pool::kCapacity - tree->nodes.count - 1), nullptr);
  Node *last = insert(1, 10);
  EXPECT_EQ(tree->nodes.indexOf(last), Pool::kCapacity - 1);

  auto [refused, stored] = tree->insert({2, 20});
  EXPECT_EQ(refused, nullptr);
  EXPECT_FALSE(stored);
  EXPECT_EQ(tree->nodes.count, Pool::kCapacity);
  EXPECT_EQ(shape(*tree), "1");
  EntryWalk{*tree};

  auto [present, storedAgain] = tree->insert({1, 11});
  EXPECT_EQ(present, last);
  EXPECT_FALSE(storedAgain);
  EXPECT_EQ(last->record.payload, 10u);

  EXPECT_TRUE(tree->erase(last));
  EXPECT_EQ(insert(2, 20), last);
  EXPECT_EQ(shape(*tree), "2");
}

// Random inserts, erases and searches against std::map, which also remembers where each record
// was stored: a record must never move while its node is in the tree.
TEST_F(TreeTest, AgreesWithAnOrderedMap) {
  struct Stored {
    Node *node;
    uint64_t payload;
  };
  std::map<uint64_t, Stored> model;
  std::mt19937_64 rng(20240611);
  auto randomKey = [&] { return rng() % 3000; };
  auto checkWalks = [&] {
    EntryWalk walk(*tree);
    ASSERT_EQ(walk.keys.size(), model.size());
    auto it = model.begin();
    for (Node *n = tree->firstNode(); n != tree->head && n != tree->nil;
         n = tree->nextNode(n), ++it)
      ASSERT_EQ(n, it->second.node);
    ASSERT_EQ(it, model.end());
    auto back = model.rbegin();
    for (Node *n = tree->prevNode(tree->head); n; n = tree->prevNode(n), ++back)
      ASSERT_EQ(n, back->second.node);
    ASSERT_EQ(back, model.rend());
  };

  size_t peak = 0;
  for (uint64_t op = 0; op < 60000; ++op) {
    uint64_t key = randomKey();
    switch (rng() % 8) {
    case 0:
    case 1:
    case 2:
    case 3: {
      auto [node, inserted] = tree->insert({key, op});
      auto it = model.find(key);
      if (it == model.end()) {
        ASSERT_TRUE(inserted);
        ASSERT_EQ(node->record.key, key);
        model[key] = {node, op};
      } else {
        ASSERT_FALSE(inserted);
        ASSERT_EQ(node, it->second.node);
        ASSERT_EQ(node->record.payload, it->second.payload);
      }
      break;
    }
    case 4:
    case 5: { // erase the present key nearest above
      auto it = model.lower_bound(key);
      if (it == model.end())
        break;
      ASSERT_EQ(tree->find(it->first), it->second.node);
      ASSERT_TRUE(tree->erase(it->second.node));
      model.erase(it);
      break;
    }
    case 6: { // erase whatever find gives, nil included
      auto it = model.find(key);
      Node *n = tree->find(key);
      ASSERT_EQ(n, it == model.end() ? tree->nil : it->second.node);
      ASSERT_EQ(tree->erase(n), it != model.end());
      if (it != model.end())
        model.erase(it);
      break;
    }
    default: {
      auto up = model.upper_bound(key);
      ASSERT_EQ(tree->upperBound(key), up == model.end() ? tree->head : up->second.node);
      ASSERT_EQ(tree->lastNotAbove(key),
                up == model.begin() ? nullptr : std::prev(up)->second.node);
      break;
    }
    }
    ASSERT_EQ(tree->size(), model.size());
    peak = std::max(peak, model.size());
    if (op % 1000 == 0)
      checkWalks();
  }
  checkWalks();
  // A fresh node is taken only while no erased node waits for reuse.
  EXPECT_EQ(tree->nodes.count, peak + 2);
}

// Threads insert their own keys and keys that all of them share, each insert under the tree's
// lock as the tree's users take it.
TEST_F(TreeTest, ThreadsInsertUnderTheTreeLock) {
  constexpr int kThreads = 8;
  constexpr uint64_t kOwn = 6000, kShared = 3000;
  std::atomic<uint64_t> storedShared{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (uint64_t i = 0; i < kOwn; ++i) {
        uint64_t own = (uint64_t(t) + 1) << 32 | i;
        // Each thread walks the shared keys from its own starting point, so that threads meet on
        // the same keys at different moments.
        uint64_t shared = (i + uint64_t(t) * kShared / kThreads) % kShared;
        SpinLockGuard guard(tree->lock);
        if (!tree->insert({own, uint64_t(t)}).second)
          failed = true;
        if (i < kShared && tree->insert({shared, uint64_t(t)}).second)
          ++storedShared;
      }
    });
  for (auto &th : threads)
    th.join();

  EXPECT_FALSE(failed);
  EXPECT_EQ(storedShared, kShared);
  EXPECT_EQ(tree->size(), kThreads * kOwn + kShared);
  EXPECT_EQ(tree->nodes.count, tree->size() + 2);
  EntryWalk{*tree};
  for (int t = 0; t < kThreads; ++t)
    for (uint64_t i = 0; i < kOwn; ++i)
      ASSERT_NE(tree->find((uint64_t(t) + 1) << 32 | i), tree->nil);
  for (uint64_t i = 0; i < kShared; ++i)
    ASSERT_NE(tree->find(i), tree->nil);
}


// After a fork both processes insert at the same time under the tree's lock; the parent then
// finds the child's records through the shared nodes.
TEST_F(TreeTest, ChildInsertsAreSeenByTheParent) {
  constexpr uint64_t kEach = 20000, kChildBase = uint64_t{1} << 40;
  auto *go = static_cast<std::atomic<int> *>(mapSharedArea(sizeof(std::atomic<int>)));
  auto insertRange = [&](uint64_t base) {
    if (!awaitStart(*go))
      return false;
    bool ok = true;
    for (uint64_t i = 0; i < kEach; ++i) {
      SpinLockGuard guard(tree->lock);
      ok &= tree->insert({base + i, base}).second;
    }
    return ok;
  };
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0)
    _exit(insertRange(kChildBase) ? 0 : 1);
  go->store(1);
  EXPECT_TRUE(insertRange(0));
  EXPECT_EQ(waitForChild(child), 0);

  SpinLockGuard guard(tree->lock);
  EXPECT_EQ(tree->size(), 2 * kEach);
  EXPECT_EQ(tree->nodes.count, 2 * kEach + 2);
  EntryWalk{*tree};
  for (uint64_t i = 0; i < kEach; ++i) {
    Node *n = tree->find(kChildBase + i);
    ASSERT_NE(n, tree->nil) << i;
    EXPECT_EQ(n->record.payload, kChildBase);
    ASSERT_NE(tree->find(i), tree->nil) << i;
  }
  munmap(go, sizeof(std::atomic<int>));
}

//===-- The key orders of the shared record's trees ------------------------------------------===//

class RecordTreeTest : public ::testing::Test {
protected:
  template <typename T> T *make() {
    T *tree = newSharedTree<T>();
    cleanups.push_back([tree] { deleteSharedTree(tree); });
    return tree;
  }
  void TearDown() override {
    for (auto &f : cleanups)
      f();
  }
  std::vector<std::function<void()>> cleanups;
};

CallExpr callSite(const FuncBox *callee, uint64_t pathHash, uint32_t begin, uint32_t end,
                  const char *path) {
  CallExpr c{};
  c.callee = callee;
  c.keyRange.pathHash = pathHash;
  c.keyRange.begin = begin;
  c.keyRange.end = end;
  c.keyRange.path = path; // takes no part in the order; tells the stored copy apart
  return c;
}

TEST_F(RecordTreeTest, CallSitesOrderTheLargerEndFirst) {
  auto *set = make<CallExprSet>();
  FuncBox boxes[2]{};
  const FuncBox *low = &boxes[0], *high = &boxes[1];
  EXPECT_TRUE(set->insert(callSite(low, 7, 100, 10, "end 10")).second);
  EXPECT_TRUE(set->insert(callSite(low, 7, 100, 20, "end 20")).second);
  auto [same, stored] = set->insert(callSite(low, 7, 100, 10, "again"));
  EXPECT_FALSE(stored);
  EXPECT_STREQ(same->record.keyRange.path, "end 10");
  // Each field decides only where all earlier ones are equal.
  EXPECT_TRUE(set->insert(callSite(low, 7, 99, 5, "begin 99")).second);
  EXPECT_TRUE(set->insert(callSite(low, 6, 200, 30, "hash 6")).second);
  EXPECT_TRUE(set->insert(callSite(high, 1, 1, 1, "high callee")).second);
  EXPECT_TRUE(set->insert(callSite(low, 8, 0, 0, "hash 8")).second);

  std::vector<std::string> order;
  for (auto *n = set->firstNode(); n != set->head; n = set->nextNode(n))
    order.push_back(n->record.keyRange.path);
  EXPECT_EQ(order, (std::vector<std::string>{"hash 6", "begin 99", "end 20", "end 10", "hash 8",
                                             "high callee"}));
  Walk<CallExprSetTraits>{*set};
}

TEST_F(RecordTreeTest, DeadBlocksOrderByStartThenBirth) {
  auto *dead = make<DeadBlockTree>();
  auto block = [](uint64_t start, uint64_t birth, uint64_t end) {
    MemoryBlock b{};
    b.start = start;
    b.birthMoment = birth;
    b.end = end;
    return b;
  };
  EXPECT_TRUE(dead->insert(block(0x1000, 7, 1)).second);
  EXPECT_TRUE(dead->insert(block(0x1000, 5, 2)).second);
  auto [same, stored] = dead->insert(block(0x1000, 7, 3));
  EXPECT_FALSE(stored);
  EXPECT_EQ(same->record.end, 1u);
  EXPECT_TRUE(dead->insert(block(0x0800, 9, 4)).second);
  EXPECT_TRUE(dead->insert(block(0x2000, 1, 5)).second);

  std::vector<uint64_t> order;
  for (auto *n = dead->firstNode(); n != dead->head; n = dead->nextNode(n))
    order.push_back(n->record.end);
  EXPECT_EQ(order, (std::vector<uint64_t>{4, 2, 1, 5}));
  // The newest dead copy of a start at or before a moment: the backward search of block lookups.
  auto *n = dead->lastNotAbove({0x1000, 6});
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->record.end, 2u);
  EXPECT_EQ(dead->lastNotAbove({0x0800, 8}), nullptr);
  Walk<DeadBlockTraits>{*dead};
}

} // namespace

namespace {

struct VersionedTraits : EntryTraits {
  static constexpr bool kVersioned = true;
};
using VersionedTree = SharedSizeBalancedTree<VersionedTraits>;

// Which nodes' versions one change moves: only the node whose gap the change enters, the node
// that leaves, or the node touched, however the tree rotates around them.
TEST(TreeVersions, MoveOnlyForTheGapThatChanged) {
  struct Case {
    const char *name;
    std::function<void(VersionedTree &)> change;
    std::vector<uint64_t> moved; ///< those of the keys 10, 20, ..., 70 whose version moves
  };
  const Case cases[] = {
      {"insert into the gap after 30", [](VersionedTree &t) { t.insert({35, 0}); }, {30}},
      {"insert below the first key", [](VersionedTree &t) { t.insert({5, 0}); }, {}},
      {"insert after the last key", [](VersionedTree &t) { t.insert({75, 0}); }, {70}},
      {"insert of a present key", [](VersionedTree &t) { t.insert({40, 9}); }, {}},
      {"erase of the leaf 10", [](VersionedTree &t) { t.erase(t.find(10)); }, {10}},
      {"erase of the root", [](VersionedTree &t) { t.erase(t.head->child[1]); }, {40}},
      {"touch of 60", [](VersionedTree &t) { t.touch(t.find(60)); }, {60}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto *tree = newSharedTree<VersionedTree>();
    // Ascending inserts rotate at every other step, and 40 ends at the root.
    for (uint64_t key = 10; key <= 70; key += 10)
      tree->insert({key, 0});
    ASSERT_EQ(tree->head->child[1]->record.key, 40u);
    // An erased node's version stays readable: it belongs to the pool element.
    std::map<uint64_t, std::pair<VersionedTree::Node *, uint32_t>> before;
    for (uint64_t key = 10; key <= 70; key += 10)
      before[key] = {tree->find(key), tree->versionOf(tree->find(key))};
    c.change(*tree);
    for (auto [key, was] : before) {
      bool moved = std::find(c.moved.begin(), c.moved.end(), key) != c.moved.end();
      EXPECT_EQ(tree->versionOf(was.first) != was.second, moved) << key;
    }
    EXPECT_EQ(tree->versionWraps(), 0u);
    deleteSharedTree(tree);
  }
}

TEST(TreeVersions, ComingRoundToZeroIsCounted) {
  auto *tree = newSharedTree<VersionedTree>();
  auto *node = tree->insert({10, 0}).first;
  tree->nodeVersions.versions[tree->nodes.indexOf(node)] = ~uint32_t{0};
  tree->touch(node);
  EXPECT_EQ(tree->versionOf(node), 0u);
  EXPECT_EQ(tree->versionWraps(), 1u);
  deleteSharedTree(tree);
}

} // namespace
