// A program that gets heap memory, fills it and gives it back through the C library's boxes, as
// an instrumented program does, and hands the filled memory to a recorded function in between.
#define TOLVAN_KIT_SOURCE_PATH "wrappers_probe.cpp"
#include "kit/kit.h"

#include <cstdlib>
#include <cstring>

TOLVAN_KIT_MODULE();

using tolvan::FuncBox;

TOLVAN_KIT_EXTERN_FUNCTION(malloc, 0);
TOLVAN_KIT_EXTERN_FUNCTION(strcpy, 0);
TOLVAN_KIT_EXTERN_FUNCTION(free, 0);

static size_t length(const char *s) { return std::strlen(s); }
TOLVAN_KIT_FUNCTION(length, FuncBox::Recorded | FuncBox::Instrumented, "s");

int main() {
  auto *text = static_cast<char *>(TOLVAN_KIT_CALL(nullptr, malloc, size_t{16}));
  TOLVAN_KIT_CALL(nullptr, strcpy, text, "wrapped");
  TOLVAN_KIT_CALL(nullptr, length, text);
  TOLVAN_KIT_CALL(nullptr, free, text);
  return 0;
}
