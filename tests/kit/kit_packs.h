//===- tests/kit/kit_packs.h - Call shapes, value packs and calls through the gate ----------===//
//
// The call shape of a signature R(P...): `stackArgBytes` by the architecture's calling
// convention (kit_abi.h), `valueSize`, and the two pack routines. The pack holds, back to back,
// the return value (its bytes, the 8-byte address of an indirect result, nothing for void), then
// each argument in order: its bytes, or for a reference parameter the 8-byte address. A method's
// object pointer is its first parameter, so it lands right after the return value.
//
// `packArgs` is a function with the callee's own parameter list. The gate runs it with the call's
// argument registers and stack, so it reads the arguments as the callee will. When the result is
// indirect, packArgs is declared with the callee's result type as well, so that it receives the
// result address where the callee does (rdi on x86_64, x8 on AArch64); its local result object is
// returned by name, which makes it that very object, and its address goes to the pack's first 8
// bytes. The result routine writes nothing more for such a result.
//
// `packResult` receives the call's result registers as its arguments, in the form the
// architecture's gate hands them on (kit_abi.h), and rebuilds the result from them the way a
// caller would: it calls a routine that loads the registers and views it as returning R. A
// `long double` result comes from st0 on x86_64; on AArch64 it travels in q0, whose upper half
// the gate does not carry, so its 16 pack bytes are zeros there. A `long double` argument is
// packed as received: on x86_64 it is on the stack and complete, on AArch64 it is as incomplete
// as what the callee receives. Results that the gate cannot carry at all are refused at compile
// time.
//
//===----------------------------------------------------------------------------------------===//
#pragma once

#include "kit/kit_types.h"
#include "kit_abi.h"
#include "tolvan/interface.h"
#include "tolvan/link_module.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

#pragma GCC visibility push(hidden)

namespace tolvan::kit {

using abi::ResultRegisters;

extern "C" {
/// Loads the integer and floating-point result registers from the ResultRegisters its first
/// argument points at and returns; to be called through a pointer of type
/// T (*)(const ResultRegisters *).
void tolvan_kit_returnRegisters();
/// Calls `function` without arguments and stores the integer and floating-point registers it
/// returned in.
void tolvan_kit_captureResults(void (*function)(), ResultRegisters *out);
}

template <class... T> struct TypeList {};

/// A function type's parts.
template <class F> struct Signature;
template <class R, class... P> struct Signature<R(P...)> {
  using Result = R;
  using Params = TypeList<P...>;
  static constexpr bool variadic = false;
  static constexpr size_t paramCount = sizeof...(P);
};
template <class R, class... P> struct Signature<R(P..., ...)> : Signature<R(P...)> {
  static constexpr bool variadic = true;
};
template <class R, class... P> struct Signature<R(P...) noexcept> : Signature<R(P...)> {};
template <class R, class... P>
struct Signature<R(P..., ...) noexcept> : Signature<R(P..., ...)> {};

/// Bytes of one value in a pack: a reference is packed as its address.
template <class T> inline constexpr uint32_t packedBytes = std::is_reference_v<T> ? 8 : sizeof(T);

/// How a signature's result is packed.
template <class R> struct ResultShape {
  static constexpr bool isVoid = std::is_void_v<R>;
  static constexpr abi::ResultClass resultClass() {
    if constexpr (isVoid)
      return abi::ResultClass::Registers;
    else
      return abi::classifyResult(layoutOf<R>());
  }
  static constexpr abi::ResultClass kind = resultClass();
  static_assert(kind != abi::ResultClass::Unsupported,
                "the call gate does not carry this result type's registers");
  static constexpr bool indirect = !isVoid && kind == abi::ResultClass::Indirect;
  static constexpr uint32_t resultBytes() {
    if constexpr (isVoid)
      return 0;
    else
      return indirect ? 8 : packedBytes<R>;
  }
  static constexpr uint32_t bytes = resultBytes();
  static constexpr ArgPassKind passKind =
      isVoid ? ArgPassKind::Ignore : indirect ? ArgPassKind::Indirect : ArgPassKind::Direct;
};

template <class T> inline void packValue(uint8_t *&at, const std::remove_reference_t<T> &value) {
  if constexpr (std::is_reference_v<T>) {
    uint64_t address = reinterpret_cast<uint64_t>(std::addressof(value));
    __builtin_memcpy(at, &address, 8);
  } else {
    __builtin_memcpy(at, static_cast<const void *>(std::addressof(value)), sizeof(T));
  }
  at += packedBytes<T>;
}

/// The call shape and pack routines of a call of R(P...).
template <class R, class... P> struct CallShape {
  using Result = ResultShape<R>;
  static constexpr uint32_t valueSize = Result::bytes + (0 + ... + packedBytes<P>);
  static constexpr uint32_t stackArgBytes =
      abi::stackArgBytes(Result::indirect, std::initializer_list<Layout>{layoutOf<P>()...});

  static void packArgsDirect(P... args) {
    [[maybe_unused]] uint8_t *at = tolvan_PackAddress + Result::bytes;
    (packValue<P>(at, args), ...);
  }

  static R packArgsIndirect(P... args) {
    // Only the default constructor matters: the local is the caller's object, so its
    // destructor runs in the caller, after the callee has built the real result there.
    static_assert(__has_trivial_constructor(R),
                  "an indirect result needs a trivial default constructor: the pack routine "
                  "names it without constructing anything in the caller's memory");
    R result;
    uint64_t address = reinterpret_cast<uint64_t>(&result);
    __builtin_memcpy(tolvan_PackAddress, &address, 8);
    [[maybe_unused]] uint8_t *at = tolvan_PackAddress + 8;
    (packValue<P>(at, args), ...);
    return result;
  }

  static void storeResult(const ResultRegisters &registers) {
    if constexpr (!Result::isVoid && Result::kind == abi::ResultClass::Registers) {
      using Value = std::conditional_t<std::is_reference_v<R>, std::remove_reference_t<R> *, R>;
      Value value = reinterpret_cast<Value (*)(const ResultRegisters *)>(
          &tolvan_kit_returnRegisters)(&registers);
      __builtin_memcpy(tolvan_PackAddress, static_cast<const void *>(std::addressof(value)),
                       sizeof(Value));
    } else if constexpr (!Result::isVoid && Result::kind == abi::ResultClass::LongDouble) {
      abi::copyLongDoubleResult(registers, tolvan_PackAddress);
    }
  }

  static constexpr auto packArgsFor() {
    if constexpr (Result::indirect)
      return &packArgsIndirect;
    else
      return &packArgsDirect;
  }
  /// Typed addresses of the two routines; records store them as `PackRoutine`.
  static constexpr auto packArgsEntry = packArgsFor();
  static constexpr auto packResultEntry = &abi::resultRoutine<&storeResult>;
};

template <class R, class PList> struct ShapeOfParts;
template <class R, class... P> struct ShapeOfParts<R, TypeList<P...>> {
  using type = CallShape<R, P...>;
};
/// The call shape of a function type's declared parameters: what its box carries.
template <class F>
using ShapeOf =
    typename ShapeOfParts<typename Signature<F>::Result, typename Signature<F>::Params>::type;

//===-- Function types ----------------------------------------------------------------------===//

template <class... P> constexpr std::array<ParamType, sizeof...(P)> paramTypes() {
  return {ParamType{typeOf<P>(), ArgPassKind::Direct, {}}...};
}

template <class R, class... P> struct FunctionTypeOf<R(P...)> {
  static constexpr std::array<ParamType, sizeof...(P)> params = paramTypes<P...>();
  static constexpr FunctionTypeDesc desc = {{TypeKind::Function, 0},
                                            typeOf<R>(),
                                            ResultShape<R>::passKind,
                                            {},
                                            sizeof...(P) ? params.data() : nullptr,
                                            sizeof...(P)};
};
template <class R, class... P> struct FunctionTypeOf<R(P..., ...)> : FunctionTypeOf<R(P...)> {};
template <class R, class... P> struct FunctionTypeOf<R(P...) noexcept> : FunctionTypeOf<R(P...)> {};
template <class R, class... P>
struct FunctionTypeOf<R(P..., ...) noexcept> : FunctionTypeOf<R(P...)> {};

//===-- Calls -------------------------------------------------------------------------------===//

/// An argument after the declared parameters of a variadic function, as the call passes it.
template <class A> constexpr auto promotedType() {
  using T = std::decay_t<A>;
  if constexpr (std::is_same_v<T, float>)
    return std::type_identity<double>{};
  else if constexpr (std::is_integral_v<T> && sizeof(T) < sizeof(int))
    return std::type_identity<int>{};
  else if constexpr (std::is_enum_v<T> && std::is_convertible_v<T, int> && sizeof(T) <= sizeof(int))
    return std::type_identity<int>{};
  else
    return std::type_identity<T>{};
}
template <class A> using Promoted = typename decltype(promotedType<A>())::type;

template <bool Variadic, class R, class PList, class EList> struct CallParts;
template <bool Variadic, class R, class... P, class... E>
struct CallParts<Variadic, R, TypeList<P...>, TypeList<E...>> {
  using Shape = CallShape<R, P..., E...>;
  static constexpr std::array<ParamType, sizeof...(E)> extraArgs = paramTypes<E...>();
  static constexpr uint64_t extraArgCount = sizeof...(E);
  static constexpr const ParamType *extraArgPointer = sizeof...(E) ? extraArgs.data() : nullptr;

  /// Calls `tolvan.callFrame` in place of the callee, after naming the callee's box and the
  /// call's static record (or null) for the handler.
  static R call(const FuncBox *box, const CallExpr *site, P... args, E... extra) {
    tolvan_CurFuncBox = const_cast<FuncBox *>(box);
    tolvan_CurCallExpr = site;
    if constexpr (Variadic)
      return reinterpret_cast<R (*)(P..., ...)>(&tolvan_callFrame)(args..., extra...);
    else
      return reinterpret_cast<R (*)(P...)>(&tolvan_callFrame)(args...);
  }
};

template <class R, class PList, class ArgList, class Indices> struct VariadicCall;
template <class R, class... P, class... A, size_t... I>
struct VariadicCall<R, TypeList<P...>, TypeList<A...>, std::index_sequence<I...>> {
  using type = CallParts<true, R, TypeList<P...>,
                         TypeList<Promoted<std::tuple_element_t<sizeof...(P) + I, std::tuple<A...>>>...>>;
};

template <class F, class... A> constexpr auto callPartsOf() {
  using S = Signature<F>;
  if constexpr (S::variadic) {
    static_assert(sizeof...(A) >= S::paramCount, "too few arguments");
    return std::type_identity<typename VariadicCall<
        typename S::Result, typename S::Params, TypeList<A...>,
        std::make_index_sequence<sizeof...(A) - S::paramCount>>::type>{};
  } else {
    static_assert(sizeof...(A) == S::paramCount, "the kit passes every parameter explicitly");
    return std::type_identity<CallParts<false, typename S::Result, typename S::Params, TypeList<>>>{};
  }
}
/// A call of a function of type F with arguments of types A: its shape, the extra arguments of a
/// variadic callee, and the call through the gate.
template <class F, class... A> using CallOf = typename decltype(callPartsOf<F, A...>())::type;

/// Calls a function of type F through the gate with no static record: the handler builds the
/// call expression from `box` alone.
template <class F, class... A> decltype(auto) callBox(const FuncBox &box, A &&...args) {
  return CallOf<F, A...>::call(&box, nullptr, std::forward<A>(args)...);
}

} // namespace tolvan::kit

#pragma GCC visibility pop
