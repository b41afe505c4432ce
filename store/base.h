//===- store/base.h - Export mark, invariant checks and shared constants ---------------------===//
//
// Included by every file of the library. Nothing here allocates or takes a lock.
//
//===----------------------------------------------------------------------------------------===//
#pragma once

#include <cstdint>

/// Marks a definition as part of the library's interface under its external name, which may hold a
/// dot ("tolvan.callFrame"). The export list of the shared object is generated from these marks, so
/// a name is exported only where it is defined with this macro.
#define TOLVAN_EXPORT(name) __asm__(name) __attribute__((visibility("default"), used))
/// Refers to an exported name from a header declaration; the definition carries TOLVAN_EXPORT.
#define TOLVAN_EXTERNAL(name) __asm__(name)

namespace tolvan {

/// All ones in a 32-bit index: no element (no parent, sibling, child, free element, entry).
inline constexpr uint32_t kNoIndex = 0xFFFFFFFFu;
/// All ones in a moment: not yet (an open frame's end, an alive block's death).
inline constexpr uint64_t kNoMoment = ~uint64_t{0};

/// Prints the failed condition with its two values and ends the process. Used for internal
/// invariants only; conditions that the program or the user can cause have their own messages.
[[noreturn]] void checkFailed(const char *file, int line, const char *cond, uint64_t a, uint64_t b);

/// Prints `format` with its arguments on standard output, flushes it and ends the process with
/// status 1: how start-up failures and the other conditions that end a run say why. Exit
/// handlers run, as after any exit.
[[noreturn]] void exitWithMessage(const char *format, ...) __attribute__((format(printf, 1, 2)));

} // namespace tolvan

#define TOLVAN_CHECK_OP(a, op, b)                                                                \
  do {                                                                                           \
    uint64_t tolvanA_ = static_cast<uint64_t>(a), tolvanB_ = static_cast<uint64_t>(b);          \
    if (__builtin_expect(!((tolvanA_)op(tolvanB_)), 0))                                            \
      ::tolvan::checkFailed(__FILE__, __LINE__, #a " " #op " " #b, tolvanA_, tolvanB_);          \
  } while (0)
#define TOLVAN_CHECK(cond) TOLVAN_CHECK_OP(!!(cond), ==, 1)
