// Wrappers of the functions that hand out and give back heap memory and mappings. An allocation
// becomes a Heap block with its whole contents recorded; a release retires the block before the
// memory goes back, so no alive block ever covers memory that another thread may be handed.
#include "recorder/memory/memory_blocks.h"
#include "recorder/wrappers/wrapper_shapes.h"
#include "recorder/wrappers/wrappers.h"

#include <cstdarg>
#include <cstdlib>
#include <new>
#include <sys/mman.h>

namespace tolvan {

namespace {

uint64_t addressOf(const void *pointer) { return reinterpret_cast<uint64_t>(pointer); }

// mmap and mremap fail with MAP_FAILED, all ones; any other result is an address.
bool mapped(const void *result) { return static_cast<int64_t>(addressOf(result)) > 0; }

} // namespace

void *wrapMalloc(size_t size) {
  void *result = std::malloc(size);
  recordAllocation(addressOf(result), size);
  return result;
}

void wrapFree(void *pointer) noexcept {
  recordRelease(addressOf(pointer));
  std::free(pointer);
}

void *wrapCalloc(size_t count, size_t size) {
  void *result = std::calloc(count, size);
  // calloc fails on an overflowing product, so a result means the product is exact.
  recordAllocation(addressOf(result), count * size);
  return result;
}

void *wrapRealloc(void *pointer, size_t size) {
  uint64_t old = addressOf(pointer);
  ResizeWindow window;
  void *result = std::realloc(pointer, size);
  if (!result) {
    // glibc's realloc(p, 0) frees p and gives null: its block ends here. Any other failed
    // resize leaves the old block as it was.
    if (size == 0 && pointer)
      recordRelease(old);
    return result;
  }
  recordRelease(old);
  window.close();
  recordAllocation(addressOf(result), size);
  return result;
}

void *wrapAlignedAlloc(size_t alignment, size_t size) {
  void *result = std::aligned_alloc(alignment, size);
  recordAllocation(addressOf(result), size);
  return result;
}

void *wrapNew(size_t size) {
  void *result = std::malloc(size);
  // operator new never returns null: where malloc fails, the library's own operator new runs
  // the new-handler and throws as the program expects. Its memory comes from malloc as well,
  // so the delete wrapper's free releases it.
  if (!result)
    result = ::operator new(size);
  recordAllocation(addressOf(result), size);
  return result;
}

void wrapDelete(void *pointer) noexcept {
  recordRelease(addressOf(pointer));
  std::free(pointer);
}

void *wrapMmap(void *address, size_t length, int protection, int flags, int fd, off_t offset) {
  void *result = ::mmap(address, length, protection, flags, fd, offset);
  if (mapped(result))
    recordAllocation(addressOf(result), length);
  return result;
}

int wrapMunmap(void *address, size_t length) {
  recordRelease(addressOf(address));
  return ::munmap(address, length);
}

void *wrapMremap(void *oldAddress, size_t oldLength, size_t newLength, int flags, ...) {
  // The new address is an argument only with MREMAP_FIXED; mremap reads it under the same test.
  void *newAddress = nullptr;
  if (flags & MREMAP_FIXED) {
    va_list args;
    va_start(args, flags);
    newAddress = va_arg(args, void *);
    va_end(args);
  }
  uint64_t old = addressOf(oldAddress);
  ResizeWindow window;
  void *result = ::mremap(oldAddress, oldLength, newLength, flags, newAddress);
  if (!mapped(result))
    return result;
  recordRelease(old);
  window.close();
  recordAllocation(addressOf(result), newLength);
  return result;
}

} // namespace tolvan
