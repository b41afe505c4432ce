//===- arch/aarch64/long_double.h - The target's long double as a double --------------------===//
//
// The AArch64 procedure-call standard makes `long double` IEEE 754 binary128: 16 bytes,
// little-endian, 112-bit fraction, 15-bit exponent, sign. The recorded program ran on this same
// target, so the conversion is the compiler's own (a soft-float routine), which rounds to the
// nearest double.
//
//===----------------------------------------------------------------------------------------===//
#pragma once

#include <cfloat>
#include <cstdint>
#include <cstring>

namespace tolvan {

static_assert(LDBL_MANT_DIG == 113 && sizeof(long double) == 16, "binary128 long double expected");

/// Bytes a `long double` value takes in memory and in a call's value pack.
inline constexpr unsigned kLongDoubleBytes = 16;

/// The nearest double to the `long double` stored in `bytes` (16 bytes, little-endian).
inline double longDoubleToDouble(const uint8_t *bytes) {
  long double value;
  std::memcpy(&value, bytes, sizeof value);
  return static_cast<double>(value);
}

} // namespace tolvan
