// Wrappers of the <stdio.h> functions that write into the caller's memory: reads from a stream
// and formatting into a buffer.
#include "glibc_sizes.h"
#include "recorder/wrappers/wrapper_shapes.h"
#include "recorder/wrappers/wrappers.h"

#include <cstring>

namespace tolvan {

static_assert(sizeof(fpos_t) == kGlibcFposBytes);

int wrapFgetpos(FILE *stream, fpos_t *pos) {
  int result = std::fgetpos(stream, pos);
  recordFilled(pos, kGlibcFposBytes);
  return result;
}

size_t wrapFread(void *buffer, size_t size, size_t count, FILE *stream) {
  size_t result = std::fread(buffer, size, count, stream);
  recordFilled(buffer, size * result);
  return result;
}

char *wrapFgets(char *buffer, int n, FILE *stream) {
  char *result = std::fgets(buffer, n, stream);
  if (result)
    recordFilled(result, std::strlen(result) + 1);
  return result;
}

// The formatting wrappers record the length that the function reports, even where vsnprintf
// reports more than it could store: writeMemory then records the part inside the block.
int wrapVsprintf(char *buffer, const char *format, va_list args) {
  int result = std::vsprintf(buffer, format, args);
  if (result >= 0)
    recordFilled(buffer, static_cast<uint64_t>(result));
  return result;
}

int wrapSprintf(char *buffer, const char *format, ...) {
  va_list args;
  va_start(args, format);
  int result = std::vsprintf(buffer, format, args);
  va_end(args);
  if (result >= 0)
    recordFilled(buffer, static_cast<uint64_t>(result));
  return result;
}

int wrapVsnprintf(char *buffer, size_t n, const char *format, va_list args) {
  int result = std::vsnprintf(buffer, n, format, args);
  if (result >= 0)
    recordFilled(buffer, static_cast<uint64_t>(result));
  return result;
}

} // namespace tolvan
