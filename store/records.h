//===- store/records.h - Element formats of the shared pools and trees ----------------------===//
//
// These records live in shared memory and travel between the recording child and the parent;
// the memory block also travels whole inside the viewer's memory identifiers. Their layouts are
// formats and are pinned below.
//
//===----------------------------------------------------------------------------------------===//
#pragma once

#include <cstddef>
#include <cstdint>

namespace tolvan {

struct CallExpr;

/// One call frame, an element of the frame pool; its index is its element index. Frames are never
/// released, so indices grow in push order. Packed: 44 bytes enter the budget and the totals.
///
///   +0  callExpr          interned copy, or the compiler's record when it names its callee
///   +8  parent            frame current at the push; kNoIndex for the root
///   +12 prevSibling       the parent's lastChild at the push
///   +16 lastChild         newest child
///   +20 prevSameFunction  the slot's lastFrame at the push
///   +24 valueOffset       offset of the value pack in the value-byte pool
///   +28 startMoment
///   +36 endMoment         kNoMoment while open
struct __attribute__((packed)) TFrame {
  const CallExpr *callExpr;
  uint32_t parent;
  uint32_t prevSibling;
  uint32_t lastChild;
  uint32_t prevSameFunction;
  uint32_t valueOffset;
  uint64_t startMoment;
  uint64_t endMoment;
};
static_assert(sizeof(TFrame) == 44);
static_assert(offsetof(TFrame, parent) == 8 && offsetof(TFrame, prevSibling) == 12 &&
              offsetof(TFrame, lastChild) == 16 && offsetof(TFrame, prevSameFunction) == 20 &&
              offsetof(TFrame, valueOffset) == 24 && offsetof(TFrame, startMoment) == 28 &&
              offsetof(TFrame, endMoment) == 36);

enum BlockKind : uint32_t {
  ShadowStack = 0,  ///< a thread's recorded stack
  Heap = 1,         ///< heap, mapping, logNew block or stack-argument area
  Static = 2,       ///< global, argument or environment block
  MappedRegion = 3, ///< lookups only: a read-only region of the process map
  Unknown = 4,      ///< lookups only: nothing recorded
};

/// A registered memory range.
///
///   +0  kind          BlockKind
///   +4  (zero)
///   +8  start         first byte
///   +16 end           one past the last byte
///   +24 birthMoment   0 for blocks entered at start-up
///   +32 deathMoment   kNoMoment while alive
///   +40 shadowIndex   first ShadowWord of the block's run; kNoIndex for none
///   +44 (zero)
///   +48 checksum
struct MemoryBlock {
  uint32_t kind;
  uint32_t padding0;
  uint64_t start;
  uint64_t end;
  uint64_t birthMoment;
  uint64_t deathMoment;
  uint32_t shadowIndex;
  uint32_t padding1;
  uint64_t checksum;
};
static_assert(sizeof(MemoryBlock) == 56);
static_assert(offsetof(MemoryBlock, start) == 8 && offsetof(MemoryBlock, end) == 16 &&
              offsetof(MemoryBlock, birthMoment) == 24 && offsetof(MemoryBlock, deathMoment) == 32 &&
              offsetof(MemoryBlock, shadowIndex) == 40 && offsetof(MemoryBlock, checksum) == 48);

/// One entry of an 8-byte word's write history: the word just after the write.
struct HistoryEntry {
  uint32_t link; ///< next older entry of the word; 0 for none
  uint32_t padding;
  uint64_t value;
  uint64_t moment;
};
static_assert(sizeof(HistoryEntry) == 24 && offsetof(HistoryEntry, value) == 8 &&
              offsetof(HistoryEntry, moment) == 16);

/// A checkpoint of a long chain: every 64th entry of a word's chain, counted from its oldest,
/// has one. A chain's checkpoints are linked newest to oldest and carry skip links, so that
/// recovery crosses a long chain in logarithmic steps. Index 0 of their pool means none.
struct HistoryCheckpoint {
  uint32_t entry;    ///< the history entry it stands at
  uint32_t older;    ///< the chain's next older checkpoint
  uint32_t skip;     ///< a checkpoint further back, or 0
  uint32_t skipSpan; ///< checkpoints from this one back to `skip`
};
static_assert(sizeof(HistoryCheckpoint) == 16);

/// Index of a word's newest history entry; 0 when the word has none.
using ShadowWord = uint32_t;

} // namespace tolvan
