//===- arch/aarch64/glibc_sizes.h - Sizes of the glibc objects that wrappers record ---------===//
//
// A wrapper of a C library function that changes an object behind a pointer records the whole
// object, so it needs the object's size on the target as glibc lays it out. These are the
// AArch64 sizes; the wrappers check them against the headers they are built with.
//
//===----------------------------------------------------------------------------------------===//
#pragma once

#include <cstdint>

namespace tolvan {

/// `pthread_mutex_t`.
inline constexpr uint64_t kGlibcMutexBytes = 48;
/// `pthread_cond_t`.
inline constexpr uint64_t kGlibcCondBytes = 48;
/// `pthread_barrier_t`.
inline constexpr uint64_t kGlibcBarrierBytes = 32;
/// `fpos_t`.
inline constexpr uint64_t kGlibcFposBytes = 16;
/// `pthread_once_t`.
inline constexpr uint64_t kGlibcOnceBytes = 4;
/// The `int` that `__errno_location` points at.
inline constexpr uint64_t kGlibcErrnoBytes = 4;

} // namespace tolvan
