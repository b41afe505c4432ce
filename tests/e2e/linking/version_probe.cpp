// An instrumented program whose module version comes from the build (VERSION).
#include "kit/kit.h"

#include <cstdio>

TOLVAN_KIT_MODULE();

static int answer() { return 42; }
TOLVAN_KIT_FUNCTION(answer, tolvan::FuncBox::Recorded);

int main() {
  std::printf("baseSlot %llu\n",
              static_cast<unsigned long long>(TOLVAN_KIT_MODULE_RECORD(main).baseSlot));
  return 0;
}
