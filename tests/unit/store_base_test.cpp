/*
 * Checks that a failed comparison ends the process, printing both operands in hex.
 */
#include "store/base.h"

#include <gtest/gtest.h>

static void failingCheck() { TOLVAN_CHECK_OP(3, ==, 4); }

TEST(Check, FailurePrintsValuesAndAborts) {
  EXPECT_DEATH(failingCheck(), "3 == 4 \\(0x3, 0x4\\)");
}
