//===- tests/kit/x86_64/kit_abi.h - How values travel in a call on x86_64 -------------------===//
//
// The System V x86_64 rules, for the values the kit can describe: each 8-byte part of a value of
// up to 16 bytes is SSE when only float and double fields overlap it and INTEGER otherwise;
// larger values and values holding a long double go through memory. Arguments take rdi, rsi, rdx,
// rcx, r8, r9 and xmm0 to xmm7; a value whose parts do not all fit goes whole onto the stack, in
// 8-byte slots (16-byte aligned for 16-byte aligned types). An indirect result's address is
// passed in rdi ahead of the arguments. Values that are not trivially copyable are passed and
// returned by address.
//
// The gate hands a result routine rax and rdx as its first two integer arguments, the low halves
// of xmm0 and xmm1 as its first two floating-point arguments, and the x87 results st0 and st1 as
// two 16-byte stack arguments, so a `long double` result passes.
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
  Registers,  ///< in rax, rdx, xmm0 and xmm1
  Indirect,   ///< written through the address the caller passes in rdi
  LongDouble, ///< a long double (alone or as a record's one field) in st0
  Unsupported ///< returned in registers the gate does not carry
};

/// The result registers as the gate hands them to a result routine; the floating-point ones as
/// their bit patterns.
struct ResultRegisters {
  uint64_t integer[2];
  uint64_t floating[2];
  long double x87[2];
};

/// The result routine of a call: receives the result registers as its arguments and gives them
/// to `Store`.
template <void (*Store)(const ResultRegisters &)>
void resultRoutine(uint64_t rax, uint64_t rdx, double xmm0, double xmm1, long double st0,
                   long double st1) {
  ResultRegisters registers = {{rax, rdx},
                               {std::bit_cast<uint64_t>(xmm0), std::bit_cast<uint64_t>(xmm1)},
                               {st0, st1}};
  Store(registers);
}

/// Runs a result routine with `registers` the way the gate's callWithSavedResults does.
inline void callResultRoutine(void (*routine)(), const ResultRegisters &registers) {
  reinterpret_cast<void (*)(uint64_t, uint64_t, double, double, long double, long double)>(routine)(
      registers.integer[0], registers.integer[1], std::bit_cast<double>(registers.floating[0]),
      std::bit_cast<double>(registers.floating[1]), registers.x87[0], registers.x87[1]);
}

/// The bytes of a `LongDouble` result.
inline void copyLongDoubleResult(const ResultRegisters &registers, void *out) {
  __builtin_memcpy(out, &registers.x87[0], sizeof(long double));
}

constexpr uint32_t alignUp(uint32_t n, uint32_t a) { return (n + a - 1) / a * a; }

constexpr ResultClass classifyResult(const Layout &value) {
  if (!value.trivial || value.size > 16)
    return ResultClass::Indirect;
  for (uint32_t i = 0; i < value.leafCount && i < Layout::kMaxLeaves; ++i)
    if (value.leaves[i].kind == LeafKind::LongDouble)
      return value.leafCount == 1 ? ResultClass::LongDouble : ResultClass::Unsupported;
  return ResultClass::Registers;
}

namespace detail {

struct ArgumentUse {
  bool memory;
  uint32_t integerRegisters;
  uint32_t sseRegisters;
};

constexpr ArgumentUse classifyArgument(const Layout &value) {
  if (!value.trivial)
    return {false, 1, 0};
  if (value.size > 16)
    return {true, 0, 0};
  ArgumentUse use = {false, 0, 0};
  for (uint32_t part = 0; part * 8 < value.size; ++part) {
    bool sse = true, any = false;
    for (uint32_t i = 0; i < value.leafCount && i < Layout::kMaxLeaves; ++i) {
      const Leaf &leaf = value.leaves[i];
      if (leaf.offset >= part * 8 + 8 || leaf.offset + leaf.size <= part * 8)
        continue;
      any = true;
      if (leaf.kind == LeafKind::LongDouble)
        return {true, 0, 0};
      if (leaf.kind == LeafKind::Integer)
        sse = false;
    }
    if (!any)
      continue;
    if (sse)
      ++use.sseRegisters;
    else
      ++use.integerRegisters;
  }
  return use;
}

} // namespace detail

/// Bytes of arguments a call passes on the stack.
constexpr uint32_t stackArgBytes(bool indirectResult, std::initializer_list<Layout> params) {
  uint32_t integerUsed = indirectResult ? 1 : 0, sseUsed = 0, stack = 0;
  for (const Layout &param : params) {
    detail::ArgumentUse use = detail::classifyArgument(param);
    if (!use.memory && integerUsed + use.integerRegisters <= 6 && sseUsed + use.sseRegisters <= 8) {
      integerUsed += use.integerRegisters;
      sseUsed += use.sseRegisters;
      continue;
    }
    // A value passed by address that finds no register leaves only its address on the stack.
    uint32_t size = param.trivial ? param.size : 8;
    uint32_t align = param.trivial && param.align > 8 ? param.align : 8;
    stack = alignUp(stack, align) + alignUp(size, 8);
  }
  return stack;
}

} // namespace tolvan::kit::abi

#pragma GCC visibility pop
