//===- store/shared_tree.h - Size-balanced tree in a shared node pool -----------------------===//
//
// An ordered set of fixed-size records whose nodes live in the tree's own 1 GiB shared pool, so
// node pointers stay valid in both processes of a run. Insertion is find-or-insert and keeps the
// tree balanced by size-balanced-tree maintenance; removal relinks without rebalancing and
// recycles the node, which the next insertion reuses first. A stored record never moves.
//
// Concurrency: callers hold `lock` around every operation and every read of a node; insert and
// erase take the node pool's lock inside, for the moment of allocate or recycle. Nothing else.
// Where each tree's lock stands among the record's other locks: the lock order of
// store/shared_record.h.
//
// Versioned trees give every node a version that changes whenever a key enters the gap between
// the node's key and the next one, when the node leaves the tree, and when its user changes the
// stored record in place (`touch`). A caller that remembers a node found by an earlier search, with its version,
// can tell under the lock whether a search for any key in that gap would still end at it and
// whether its copy of the record still holds; rotations and removals of other nodes leave both,
// and so the version, unchanged. Versions sit in a shared array of their own beside the node
// pool, one per element, so that such a check touches 4 bytes rather than a whole node. A
// version that comes round to 0 counts in `versionWraps`, and a remembered version is only
// trusted while that count is what it was when it was taken.
//
// Traits supply the record and its key order:
//   using Record = ...; using Key = ...;
//   static Key keyOf(const Record &);
//   static bool less(const Key &, const Key &);
//   static constexpr bool kVersioned = true; // optional
//
//===----------------------------------------------------------------------------------------===//
#pragma once

#include "store/base.h"
#include "store/shared_pool.h"
#include "store/spin_lock.h"

#include <cstdint>
#include <type_traits>
#include <utility>

namespace tolvan {

template <typename Traits> constexpr bool versionedTree() {
  if constexpr (requires { Traits::kVersioned; })
    return Traits::kVersioned;
  return false;
}

struct NoNodeVersions {};
struct NodeVersions {
  uint32_t *versions; ///< by node element index
  uint64_t wraps;
};

template <typename Traits> struct SharedSizeBalancedTree {
  using Record = typename Traits::Record;
  using Key = typename Traits::Key;
  static constexpr bool kVersioned = versionedTree<Traits>();

  struct Node {
    Node *parent;
    Node *child[2];
    uint32_t subtreeSize;
    Record record;
  };

  Node *nil;  ///< sentinel for no node: element 0 of the node pool
  Node *head; ///< header: head->child[1] is the root; also the end of the order
  SharedPool<sizeof(Node)> nodes;
  [[no_unique_address]] std::conditional_t<kVersioned, NodeVersions, NoNodeVersions> nodeVersions;
  SpinLock lock;

  void init() {
    lock.held.store(0, std::memory_order_relaxed);
    nodes.init();
    if constexpr (kVersioned)
      nodeVersions = {static_cast<uint32_t *>(mapSharedArea(
                          uint64_t{decltype(nodes)::kCapacity} * sizeof(uint32_t))),
                      0};
    nil = static_cast<Node *>(nodes.allocate(1));
    nil->parent = nil->child[0] = nil->child[1] = nil;
    nil->subtreeSize = 0;
    head = static_cast<Node *>(nodes.allocate(1));
    head->parent = head->child[0] = head->child[1] = nil;
    head->subtreeSize = 0;
  }

  /// Find-or-insert. Gives the node holding the key and whether this call stored the record; the
  /// node is null (and nothing changed) when the key is new and the node pool is full.
  std::pair<Node *, bool> insert(const Record &record) {
    auto result = insertAt(head, 1, Traits::keyOf(record), record);
    if (result.second)
      if (Node *before = prevNode(result.first))
        bumpVersion(before);
    return result;
  }

  /// Unlinks and recycles a node of this tree; false for `nil`.
  bool erase(Node *n) {
    if (n == nil)
      return false;
    Node *l = n->child[0], *r = n->child[1], *p = n->parent;
    Node *fixFrom;
    if (l == nil || r == nil) {
      Node *x = l == nil ? r : l;
      replaceChild(p, n, x);
      x->parent = p;
      fixFrom = p;
    } else if (r->child[0] == nil) {
      r->child[0] = l;
      l->parent = r;
      replaceChild(p, n, r);
      r->parent = p;
      fixFrom = r;
    } else {
      Node *s = r;
      while (s->child[0] != nil)
        s = s->child[0];
      Node *sp = s->parent;
      sp->child[0] = s->child[1];
      s->child[1]->parent = sp;
      s->child[0] = l;
      l->parent = s;
      s->child[1] = r;
      r->parent = s;
      replaceChild(p, n, s);
      s->parent = p;
      fixFrom = sp;
    }
    for (Node *x = fixFrom; x != head; x = x->parent)
      recompute(x);
    bumpVersion(n);
    nodes.recycle(n);
    return true;
  }

  /// The node whose key equals `key`, or `nil`.
  Node *find(const Key &key) const {
    Node *n = head->child[1];
    while (n != nil) {
      const Key k = Traits::keyOf(n->record);
      if (Traits::less(k, key))
        n = n->child[1];
      else if (Traits::less(key, k))
        n = n->child[0];
      else
        return n;
    }
    return nil;
  }

  /// The first node whose key is greater than `key`, or `head`.
  Node *upperBound(const Key &key) const {
    Node *n = head->child[1];
    if (n == nil)
      return head;
    for (;;) {
      const Key k = Traits::keyOf(n->record);
      if (Traits::less(key, k)) {
        if (n->child[0] == nil)
          return n;
        n = n->child[0];
      } else {
        if (Traits::less(k, key) && n->child[1] != nil) {
          n = n->child[1];
          continue;
        }
        return nextNode(n);
      }
    }
  }

  /// The last node whose key is not greater than `key`; null when there is none.
  Node *lastNotAbove(const Key &key) const { return prevNode(upperBound(key)); }

  Node *firstNode() const { return extreme(0); }
  Node *lastNode() const { return extreme(1); }

  /// The next node in order; `head` after the last one.
  Node *nextNode(Node *n) const {
    if (n->child[1] != nil) {
      n = n->child[1];
      while (n->child[0] != nil)
        n = n->child[0];
      return n;
    }
    Node *p = n->parent;
    while (p != head && n == p->child[1]) {
      n = p;
      p = n->parent;
    }
    return p;
  }

  /// The previous node in order; the last node for `head`, null before the first one.
  Node *prevNode(Node *n) const {
    if (n == head) {
      Node *last = lastNode();
      return last == nil ? nullptr : last;
    }
    if (n->child[0] != nil) {
      n = n->child[0];
      while (n->child[1] != nil)
        n = n->child[1];
      return n;
    }
    Node *p = n->parent;
    while (p != head && n != p->child[1]) {
      n = p;
      p = n->parent;
    }
    return p == head ? nullptr : p;
  }

  uint32_t size() const { return head->child[1]->subtreeSize; }

  /// A node's version; also read without the tree's lock, by a caller checking a kept answer.
  uint32_t versionAt(uint32_t index) const
    requires kVersioned
  {
    return __atomic_load_n(&nodeVersions.versions[index], __ATOMIC_ACQUIRE);
  }
  uint32_t versionOf(const Node *n) const
    requires kVersioned
  {
    return versionAt(nodes.indexOf(n));
  }
  /// How many times a version has come round to 0.
  uint64_t versionWraps() const
    requires kVersioned
  {
    return __atomic_load_n(&nodeVersions.wraps, __ATOMIC_ACQUIRE);
  }
  /// The caller has changed `n`'s record in place (never its key).
  void touch(Node *n)
    requires kVersioned
  {
    bumpVersion(n);
  }

private:
  void bumpVersion(Node *n) {
    if constexpr (kVersioned)
    {
      // Atomic stores, for the readers without the lock; the lock orders the writers.
      uint32_t &version = nodeVersions.versions[nodes.indexOf(n)];
      uint32_t next = __atomic_load_n(&version, __ATOMIC_RELAXED) + 1;
      if (next == 0)
        __atomic_store_n(&nodeVersions.wraps, nodeVersions.wraps + 1, __ATOMIC_RELEASE);
      __atomic_store_n(&version, next, __ATOMIC_RELEASE);
    }
  }

  void recompute(Node *n) { n->subtreeSize = n->child[0]->subtreeSize + n->child[1]->subtreeSize + 1; }

  void replaceChild(Node *p, Node *old, Node *replacement) {
    p->child[p->child[1] == old ? 1 : 0] = replacement;
  }

  Node *extreme(int side) const {
    Node *n = head->child[1];
    if (n == nil)
      return nil;
    while (n->child[side] != nil)
      n = n->child[side];
    return n;
  }

  // Recursion depth is the tree's height, which maintenance keeps logarithmic.
  std::pair<Node *, bool> insertAt(Node *p, int d, const Key &key, const Record &record) {
    Node *c = p->child[d];
    if (c == nil) {
      Node *n = static_cast<Node *>(nodes.allocate(1));
      if (!n)
        return {nullptr, false};
      n->child[0] = n->child[1] = nil;
      n->subtreeSize = 1;
      p->child[d] = n;
      n->parent = p;
      recompute(p);
      n->record = record;
      return {n, true};
    }
    const Key k = Traits::keyOf(c->record);
    if (!Traits::less(k, key) && !Traits::less(key, k))
      return {c, false};
    int dc = Traits::less(k, key) ? 1 : 0;
    auto result = insertAt(c, dc, key, record);
    if (result.second) {
      recompute(c);
      maintain(c, dc);
    }
    return result;
  }

  // Lifts t->child[e] into t's place.
  void rotate(Node *x, int e) {
    Node *y = x->child[e];
    Node *p = x->parent;
    x->child[e] = y->child[1 - e];
    y->child[1 - e]->parent = x;
    y->child[1 - e] = x;
    x->parent = y;
    recompute(x);
    replaceChild(p, x, y);
    y->parent = p;
    recompute(y);
    recompute(p);
  }

  // Side d of t may have grown. t stays the node passed in, one level lower after a rotation.
  void maintain(Node *t, int d) {
    for (;;) {
      Node *c = t->child[d];
      Node *s = t->child[1 - d];
      if (c->child[d]->subtreeSize > s->subtreeSize) {
        rotate(t, d);
      } else if (c->child[1 - d]->subtreeSize > s->subtreeSize) {
        rotate(c, 1 - d);
        rotate(t, d);
      } else {
        return;
      }
      maintain(t->child[0], 0);
      maintain(t->child[1], 1);
      maintain(t, 0);
      d = 1;
    }
  }
};

} // namespace tolvan
