// Wrappers of the <stdlib.h> conversions and of qsort, which write through the pointers they
// are given.
#include "recorder/wrappers/wrapper_shapes.h"
#include "recorder/wrappers/wrappers.h"

#include <algorithm>
#include <cstdlib>

namespace tolvan {

namespace {

constexpr size_t kFailed = static_cast<size_t>(-1);

// The characters a conversion of at most `n` stored: all of `n` when it failed part-way, else
// the converted ones and the terminator, if that fitted.
size_t convertedUnits(size_t result, size_t n) {
  return result == kFailed ? n : std::min(result + 1, n);
}

} // namespace

size_t wrapWcstombs(char *dst, const wchar_t *src, size_t n) {
  size_t result = std::wcstombs(dst, src, n);
  recordFilled(dst, convertedUnits(result, n));
  return result;
}

size_t wrapMbstowcs(wchar_t *dst, const char *src, size_t n) {
  size_t result = std::mbstowcs(dst, src, n);
  recordFilled(dst, sizeof(wchar_t) * convertedUnits(result, n));
  return result;
}

int wrapMbtowc(wchar_t *pwc, const char *s, size_t n) {
  int result = std::mbtowc(pwc, s, n);
  recordFilled(pwc, result == -1 ? n : static_cast<size_t>(result));
  return result;
}

int wrapWctomb(char *s, wchar_t wc) {
  int result = std::wctomb(s, wc);
  recordFilled(s, result == -1 ? 0 : static_cast<size_t>(result));
  return result;
}

// The number parsers store where they stopped in the caller's end-pointer variable.
double wrapStrtod(const char *str, char **endptr) {
  double result = std::strtod(str, endptr);
  recordFilled(endptr, sizeof(char *));
  return result;
}

long wrapStrtol(const char *str, char **endptr, int base) {
  long result = std::strtol(str, endptr, base);
  recordFilled(endptr, sizeof(char *));
  return result;
}

unsigned long wrapStrtoul(const char *str, char **endptr, int base) {
  unsigned long result = std::strtoul(str, endptr, base);
  recordFilled(endptr, sizeof(char *));
  return result;
}

void wrapQsort(void *base, size_t count, size_t size, int (*compare)(const void *, const void *)) {
  std::qsort(base, count, size, compare);
  recordFilled(base, count * size);
}

} // namespace tolvan
