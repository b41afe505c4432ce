// Wrappers of the <string.h> functions that write: each records the bytes its function filled.
#include "recorder/wrappers/wrapper_shapes.h"
#include "recorder/wrappers/wrappers.h"

#include <algorithm>
#include <cstring>

namespace tolvan {

void *wrapMemcpy(void *dst, const void *src, size_t n) {
  void *result = std::memcpy(dst, src, n);
  recordFilled(dst, n);
  return result;
}

void *wrapMemmove(void *dst, const void *src, size_t n) {
  void *result = std::memmove(dst, src, n);
  recordFilled(dst, n);
  return result;
}

void *wrapMemset(void *dst, int c, size_t n) {
  void *result = std::memset(dst, c, n);
  recordFilled(dst, n);
  return result;
}

// The appending functions write from the old end of the destination on, so it is found first.
char *wrapStrcat(char *dst, const char *src) {
  char *end = dst + std::strlen(dst);
  char *result = std::strcat(dst, src);
  recordFilled(end, std::strlen(src) + 1);
  return result;
}

char *wrapStrncat(char *dst, const char *src, size_t n) {
  char *end = dst + std::strlen(dst);
  char *result = std::strncat(dst, src, n);
  recordFilled(end, strnlen(src, n) + 1);
  return result;
}

char *wrapStrcpy(char *dst, const char *src) {
  char *result = std::strcpy(dst, src);
  recordFilled(dst, std::strlen(src) + 1);
  return result;
}

char *wrapStrncpy(char *dst, const char *src, size_t n) {
  char *result = std::strncpy(dst, src, n);
  // strncpy writes exactly n bytes: the text, then zeros up to n. Recording strnlen + 1 would
  // miss the padding and, for a source of n bytes or more, claim a byte past the destination.
  recordFilled(dst, n);
  return result;
}

size_t wrapStrxfrm(char *dst, const char *src, size_t n) {
  size_t result = std::strxfrm(dst, src, n);
  // A result of n or more means the text did not fit: dst holds at most n bytes, never more.
  recordFilled(dst, std::min(result + 1, n));
  return result;
}

// The text lies in the library's own buffer; it is recorded where that is a recorded block.
char *wrapStrerror(int code) {
  char *result = std::strerror(code);
  recordFilled(result, std::strlen(result) + 1);
  return result;
}

// strtok ends the token it returns by writing a terminator over the delimiter after it.
char *wrapStrtok(char *s, const char *delimiters) {
  char *result = std::strtok(s, delimiters);
  if (result)
    recordFilled(result + std::strlen(result), 1);
  return result;
}

} // namespace tolvan
