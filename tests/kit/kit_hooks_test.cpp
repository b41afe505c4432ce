// The shadow-stack local helper against the library's tolvan.tnAlloca. Without "tolvan_config" the process runs
// in "Pure", where the hooks record nothing but the main thread has its shadow stack.
#include "kit/kit.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

struct alignas(16) Wide {
  long a;
  char b;
};

struct ShadowStack {
  uintptr_t base;
  uint32_t top;
  static ShadowStack now() {
    ShadowStack s;
    std::memcpy(&s.base, tolvan_runtimeThreadState + 216, sizeof s.base);
    std::memcpy(&s.top, tolvan_runtimeThreadState + 224, sizeof s.top);
    return s;
  }
};

TEST(KitHooks, RecordedLocalsLiveOnTheShadowStack) {
  ShadowStack before = ShadowStack::now();
  ASSERT_NE(before.base, 0u);
  TOLVAN_KIT_LOCAL(Wide, wide);
  ShadowStack after = ShadowStack::now();
  // Taken from the top, by the type's own size and alignment, and value-initialised.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(&wide), after.base + after.top);
  EXPECT_EQ(after.top, (before.top - sizeof(Wide)) & ~uint32_t{alignof(Wide) - 1});
  EXPECT_EQ(wide.a, 0);
  tolvan::kit::store(wide.a, 7L);
  EXPECT_EQ(wide.a, 7);
}

} // namespace
