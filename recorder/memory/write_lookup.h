//===- recorder/memory/write_lookup.h - Finding the alive block of a recorded write ----------------===//
//
// Every recorded write asks for the alive block of its address. The answers are kept (a memo per
// thread and a process-wide table by 64-byte granule, recorder/memory/write_lookup.cpp) so that a write
// whose answer stands never descends the tree. Kept answers are read and written under the
// `liveBlocks` lock, except the thread's own memo, which its node's version proves.
//
//===----------------------------------------------------------------------------------------===//
#pragma once

#include "store/records.h"
#include "store/shared_record.h"

#include <cstdint>
#include <optional>

namespace tolvan {

/// What a write needs of an alive block: its end and where its shadow run lies, as the block's
/// shadow index less start / 8, modulo 2^32.
struct BlockRun {
  uint64_t end;
  uint32_t shadowBase;

  ShadowWord *shadowWordOf(uint64_t word) const {
    return reinterpret_cast<ShadowWord *>(
        sharedRecord->shadowWords.element(static_cast<uint32_t>(shadowBase + word / 8)));
  }
};

/// findLiveBlock for the recording of a write: the same block, found the same way, but only the
/// part a write needs, which a repeated lookup answers without reading the block's record.
std::optional<BlockRun> findLiveRun(uint64_t address, uint64_t moment);

/// A hint that changes no answer: starts fetching, without any lock, what the coming lookup of
/// `address` in `tree` (the alive blocks) is likely to read. For callers about to take a moment,
/// whose atomic step would otherwise hold the fetches back.
void anticipateLookup(const LiveBlockTree &tree, uint64_t address);

/// What a write needs of an alive block, and the node it came from. The shadow base is the
/// block's shadow index less start / 8, modulo 2^32: the shadow word of a word w is then at
/// shadowBase + w / 8.
struct KeptAnswer {
  uint64_t end;
  uint64_t birthMoment;
  uint32_t shadowBase;
  uint32_t node;    ///< element index; 0 (the sentinel) for none
  uint32_t version; ///< the node's when the answer was taken
};

/// The lookup of findLiveBlock, under the `liveBlocks` lock held by the caller: the alive block
/// with the greatest start not above `address`, when it holds the address and was born by
/// `moment`; `answer.node` names its node.
bool liveAnswer(const LiveBlockTree &tree, uint64_t address, uint64_t moment, KeptAnswer &answer);

} // namespace tolvan
