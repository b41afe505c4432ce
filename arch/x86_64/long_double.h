//===- arch/x86_64/long_double.h - The target's long double as a double ---------------------===//
//
// On x86_64 a `long double` is the x87 80-bit extended format (64-bit significand with an
// explicit integer bit, 15-bit exponent, sign) in the low 10 bytes of a 16-byte slot; the upper 6
// bytes are padding. The recorded program ran on this same target, so the bytes are converted
// by the processor's own instruction, which rounds to the nearest double.
//
//===----------------------------------------------------------------------------------------===//
#pragma once

#include <cfloat>
#include <cstdint>
#include <cstring>

namespace tolvan {

static_assert(LDBL_MANT_DIG == 64 && sizeof(long double) == 16,
              "x87 extended long double expected");

/// Bytes a `long double` value takes in memory and in a call's value pack.
inline constexpr unsigned kLongDoubleBytes = 16;

/// The nearest double to the `long double` stored in `bytes` (16 bytes, little-endian).
inline double longDoubleToDouble(const uint8_t *bytes) {
  long double value;
  std::memcpy(&value, bytes, sizeof value);
  return static_cast<double>(value);
}

} // namespace tolvan
