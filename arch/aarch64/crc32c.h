//===- arch/aarch64/crc32c.h - One CRC-32C step over a 64-bit word --------------------------===//
//
// The crc32cx instruction: the reflected Castagnoli polynomial over the word's eight bytes,
// least significant first, with the state taken as it is (no inversion before or after).
//
//===----------------------------------------------------------------------------------------===//
#pragma once

#include <arm_acle.h>
#include <cstdint>

namespace tolvan {

/// The CRC-32C state `crc` advanced over the eight bytes of `word`.
inline uint32_t crc32cStep(uint32_t crc, uint64_t word) { return __crc32cd(crc, word); }

} // namespace tolvan
