//===- tests/kit/aarch64/kit_abi.h - How values travel in a call on AArch64 -----------------===//
//
// The AAPCS64 rules (Linux variant), for the values the kit can describe: a homogeneous
// floating-point aggregate (one to four fields of one floating type, scalars included) takes
// SIMD registers v0 to v7; other values of up to 16 bytes take one or two of x0 to x7, a pair
// starting at an even register when 16-byte aligned; larger ones are copied by the caller and
// passed by address. A value that does not fit in the registers left goes onto the stack, and no
// later value of its kind takes a register. Stack slots are 8 bytes, 16-byte aligned for 16-byte
// aligned types. An indirect result's address travels in x8, apart from the arguments. Values
// that are not trivially copyable are passed and returned by address.
//
// The gate hands a result routine x0, x1, d0 and d1 as its arguments; the upper halves of the
// SIMD registers do not pass, so neither does a `long double` (binary128 in q0).
//
//===----------------------------------------------------------------------------------------===//
#pragma once

#include "kit/kit_types.h"

#include <bit>
#include <cstdint>
#include <initializer_list>

#pragma GCC visibility push(hidden)

namespace tolvan::kit::abi {

/// How a call's result comes back to the caller.
enum class ResultClass {
  Registers,  ///< in x0, x1, d0 and d1
  Indirect,   ///< written through the address the caller passes in x8
  LongDouble, ///< a long double (alone or as a record's one field) in q0
  Unsupported ///< returned in more than two SIMD registers, or in two q registers
};

/// The result registers as the gate hands them to a result routine; the floating-point ones as
/// their bit patterns.
struct ResultRegisters {
  uint64_t integer[2];
  uint64_t floating[2];
};

/// The result routine of a call: receives the result registers as its arguments and gives them
/// to `Store`.
template <void (*Store)(const ResultRegisters &)>
void resultRoutine(uint64_t x0, uint64_t x1, double d0, double d1) {
  ResultRegisters registers = {{x0, x1}, {std::bit_cast<uint64_t>(d0), std::bit_cast<uint64_t>(d1)}};
  Store(registers);
}

/// Runs a result routine with `registers` the way the gate's callWithSavedResults does.
inline void callResultRoutine(void (*routine)(), const ResultRegisters &registers) {
  reinterpret_cast<void (*)(uint64_t, uint64_t, double, double)>(routine)(
      registers.integer[0], registers.integer[1], std::bit_cast<double>(registers.floating[0]),
      std::bit_cast<double>(registers.floating[1]));
}

/// The bytes of a `LongDouble` result. Only the low half of q0 passes the gate, which gives no
/// usable value, so the kit records zeros.
inline void copyLongDoubleResult(const ResultRegisters &, void *out) {
  __builtin_memset(out, 0, sizeof(long double));
}

constexpr uint32_t alignUp(uint32_t n, uint32_t a) { return (n + a - 1) / a * a; }

namespace detail {

/// The member count of a homogeneous floating-point aggregate, or 0 for any other value.
constexpr uint32_t floatingAggregateCount(const Layout &value) {
  if (value.leafCount == 0 || value.leafCount > 4)
    return 0;
  const Leaf &first = value.leaves[0];
  if (first.kind == LeafKind::Integer)
    return 0;
  for (uint32_t i = 0; i < value.leafCount; ++i)
    if (value.leaves[i].kind != first.kind || value.leaves[i].offset != i * first.size)
      return 0;
  return value.size == value.leafCount * first.size ? value.leafCount : 0;
}

} // namespace detail

constexpr ResultClass classifyResult(const Layout &value) {
  if (!value.trivial)
    return ResultClass::Indirect;
  if (uint32_t members = detail::floatingAggregateCount(value)) {
    if (value.leaves[0].kind == LeafKind::LongDouble)
      return members == 1 ? ResultClass::LongDouble : ResultClass::Unsupported;
    return members <= 2 ? ResultClass::Registers : ResultClass::Unsupported;
  }
  return value.size > 16 ? ResultClass::Indirect : ResultClass::Registers;
}

/// Bytes of arguments a call passes on the stack. The indirect result's x8 takes no argument
/// register.
constexpr uint32_t stackArgBytes(bool indirectResult, std::initializer_list<Layout> params) {
  uint32_t generalUsed = 0, simdUsed = 0, stack = 0;
  for (Layout param : params) {
    uint32_t members = detail::floatingAggregateCount(param);
    if (!param.trivial || (!members && param.size > 16)) {
      param = layoutOf<void *>();
      members = 0;
    }
    if (members) {
      if (simdUsed + members <= 8) {
        simdUsed += members;
        continue;
      }
      simdUsed = 8;
      stack = alignUp(stack, param.align >= 16 ? 16 : 8) + alignUp(param.size, 8);
      continue;
    }
    uint32_t registers = (param.size + 7) / 8;
    if (param.align == 16)
      generalUsed = alignUp(generalUsed, 2);
    if (generalUsed + registers <= 8) {
      generalUsed += registers;
      continue;
    }
    generalUsed = 8;
    stack = alignUp(stack, param.align > 8 ? param.align : 8) + alignUp(param.size, 8);
  }
  return stack;
}

} // namespace tolvan::kit::abi

#pragma GCC visibility pop
