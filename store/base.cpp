#include "store/base.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace tolvan {

void checkFailed(const char *file, int line, const char *cond, uint64_t a, uint64_t b) {
  std::fprintf(stderr, "tolvan: CHECK failed at %s:%d: %s (0x%" PRIx64 ", 0x%" PRIx64 ")\n", file,
               line, cond, a, b);
  std::abort();
}

void exitWithMessage(const char *format, ...) {
  va_list arguments;
  va_start(arguments, format);
  std::vprintf(format, arguments);
  va_end(arguments);
  std::fflush(stdout);
  std::exit(1);
}

} // namespace tolvan
