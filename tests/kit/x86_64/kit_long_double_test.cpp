// On x86_64 a `long double` result comes back in st0, which the gate hands to the result routine
// as its first 16-byte stack argument: the pack holds the value.
#include "kit/kit.h"

#include <gtest/gtest.h>

#include <cstring>

static long double twoAndAHalf() { return 2.5L; }
TOLVAN_KIT_FUNCTION(twoAndAHalf, 0);

namespace {

TEST(KitLongDouble, ResultFromX87) {
  alignas(16) uint8_t pack[32];
  std::memset(pack, 0xAA, sizeof pack);
  tolvan_PackAddress = pack;
  tolvan::kit::ResultRegisters registers = {};
  registers.x87[0] = 2.5L;
  tolvan::kit::abi::callResultRoutine(TOLVAN_KIT_BOX(twoAndAHalf).packResult, registers);
  long double packed;
  std::memcpy(&packed, pack, sizeof packed);
  EXPECT_EQ(packed, 2.5L);
  EXPECT_EQ(TOLVAN_KIT_BOX(twoAndAHalf).valueSize, 16u);
}

} // namespace
