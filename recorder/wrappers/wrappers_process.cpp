// Wrappers of the per-process services that hand the program memory of the C library's own or
// fill its buffer: errno, the ctype table and random bytes.
#include "glibc_sizes.h"
#include "recorder/wrappers/wrapper_shapes.h"
#include "recorder/wrappers/wrappers.h"

#include <cctype>
#include <cerrno>
#include <sys/random.h>

namespace tolvan {

static_assert(sizeof(errno) == kGlibcErrnoBytes);

// The program takes the address to read or set errno; the call stands for the C library's last
// write of it.
int *wrapErrnoLocation() {
  int *result = __errno_location();
  recordFilled(result, kGlibcErrnoBytes);
  return result;
}

// The table is constant for the program's life; the wrapper keeps the call off the checksum
// bracket and records nothing.
const unsigned short **wrapCtypeBLoc() { return __ctype_b_loc(); }

// The requested length, whatever was delivered: a short or failed read leaves the rest as it
// was, which the recorded words then show.
ssize_t wrapGetrandom(void *buffer, size_t n, unsigned int flags) {
  ssize_t result = ::getrandom(buffer, n, flags);
  recordFilled(buffer, n);
  return result;
}

} // namespace tolvan
