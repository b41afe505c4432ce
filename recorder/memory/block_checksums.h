//===- recorder/memory/block_checksums.h - Finding writes made by uninstrumented code --------------===//
//
// Code that is not instrumented (a C library function without a wrapper, any other library)
// writes memory without the hooks seeing it. The recorder brackets such code with two passes over
// the alive blocks: computeBlockChecksums before it stores a checksum of every block, and
// repairChangedBlocks after it records the words of every block whose checksum changed, at one
// moment, leaving out words whose newest entry already holds their value.
//
// A block's covered range is a run of whole aligned words: its own range widened to word
// boundaries for Heap and Static blocks; for a ShadowStack block the used part of the calling
// thread's own shadow stack, so another thread's stack is empty to this thread's passes; nothing
// for any other kind.
//
// Both passes hold the `liveBlocks` lock over the whole walk, memory reads included, so no block
// is read after its release wrapper has retired it and given its memory back; repaired words go
// under their chain locks inside it (store/shared_record.h gives the one lock order). Memory under
// a block that is no longer mapped is found before it is read, without faulting, and counts as
// unreadable: such a block gets checksum 0 and is not repaired. (Memory left mapped but made
// inaccessible is not told apart from readable.)
//
//===----------------------------------------------------------------------------------------===//
#pragma once

#include <cstdint>

namespace tolvan {

/// The checksum of `count` words: four CRC-32C chains over the four quarters of the first
/// 4 * (count / 4) words, the last count % 4 words going to chains 0, 1 and 2 in turn, joined as
/// (step(c0, c1) << 32) | step(c2, c3). The empty range gives 0.
uint64_t wordsChecksum(const uint64_t *words, uint64_t count);

/// Stores the checksum of its covered range in every alive block, in ascending order of start,
/// and sets `checksumsTaken`. Does nothing when repair is disabled.
void computeBlockChecksums();

/// For every alive block whose covered range is not empty and whose checksum now differs from
/// the stored one, records each word of the range at `moment`, except words whose newest entry
/// already holds their value. Stored checksums stay as they are. Clears `checksumsTaken`. Does
/// nothing when repair is disabled, and records nothing in MemoryOff.
void repairChangedBlocks(uint64_t moment);

} // namespace tolvan
