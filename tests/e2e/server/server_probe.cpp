// A program for the inspection server tests: three recorded calls, so that a "Server" run has
// frames to count. In "ServerIndex" it never runs.
#define TOLVAN_KIT_SOURCE_PATH "server_probe.cpp"
#include "kit/kit.h"

TOLVAN_KIT_MODULE();

// `b` comes by address, so that a call's values carry a type identifier (the pointer's
// "baseType") for the memory routes.
static int add(int a, const int *b) { return a + *b; }
TOLVAN_KIT_FUNCTION(add, tolvan::FuncBox::Recorded | tolvan::FuncBox::Instrumented, "a", "b");

int main() {
  int sum = 0;
  for (int n = 1; n <= 3; ++n)
    sum = TOLVAN_KIT_CALL(nullptr, add, sum, &n);
  return sum == 6 ? 0 : 1;
}
