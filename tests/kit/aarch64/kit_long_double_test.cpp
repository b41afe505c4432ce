// On AArch64 a `long double` result is binary128 in q0, whose upper half the gate does not carry:
// the kit packs 16 zero bytes in its place, so the arguments after it keep their offsets.
#include "kit/kit.h"

#include <gtest/gtest.h>

#include <cstring>

static long double twoAndAHalf() { return 2.5L; }
TOLVAN_KIT_FUNCTION(twoAndAHalf, 0);

namespace {

TEST(KitLongDouble, ResultNotCarried) {
  alignas(16) uint8_t pack[32];
  std::memset(pack, 0xAA, sizeof pack);
  tolvan_PackAddress = pack;
  tolvan::kit::ResultRegisters registers = {};
  tolvan::kit::tolvan_kit_captureResults(reinterpret_cast<void (*)()>(&twoAndAHalf), &registers);
  tolvan::kit::abi::callResultRoutine(TOLVAN_KIT_BOX(twoAndAHalf).packResult, registers);
  const uint8_t zeros[16] = {};
  EXPECT_EQ(std::memcmp(pack, zeros, 16), 0);
  EXPECT_EQ(pack[16], 0xAA);
  EXPECT_EQ(TOLVAN_KIT_BOX(twoAndAHalf).valueSize, 16u);
}

} // namespace
