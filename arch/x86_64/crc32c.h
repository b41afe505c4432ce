//===- arch/x86_64/crc32c.h - One CRC-32C step over a 64-bit word ---------------------------===//
//
// SSE4.2's 64-bit crc32 is the same step as AArch64's crc32cx: the reflected Castagnoli
// polynomial over the word's eight bytes, least significant first, with the state taken as it is
// (no inversion before or after), so checksums agree between the two targets.
//
//===----------------------------------------------------------------------------------------===//
#pragma once

#include <cstdint>
#include <nmmintrin.h>

namespace tolvan {

/// The CRC-32C state `crc` advanced over the eight bytes of `word`.
inline uint32_t crc32cStep(uint32_t crc, uint64_t word) {
  return static_cast<uint32_t>(_mm_crc32_u64(crc, word));
}

} // namespace tolvan
