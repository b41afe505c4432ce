//===- tests/kit/kit_types.h - Type descriptors and value layouts from C++ types ------------===//
//
// `typeOf<T>()` gives the metadata's `TypeDesc` for a C++ type, as the instrumenting compiler
// would describe it: builtin types by their `BuiltinKind`, pointers and references as pointers,
// arrays, function types, and the records and enumerations that a test declares with
// TOLVAN_KIT_RECORD and TOLVAN_KIT_ENUM (at global scope, before any function that uses them).
// A pointer to a class the kit was not told about has a null pointee, as the compiler writes for
// a type it has no descriptor of.
//
// `layoutOf<T>()` gives the value's scalar leaves, from which the architecture's calling
// convention (kit_abi.h) decides how the value travels in a call.
//
// Every descriptor is a constexpr object, so the records that point at it are constant data.
//
//===----------------------------------------------------------------------------------------===//
#pragma once

#include "kit/kit_sha256.h"
#include "tolvan/metadata.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <type_traits>

#pragma GCC visibility push(hidden)

namespace tolvan::kit {

//===-- Source locations --------------------------------------------------------------------===//

/// A declaration's or call's source range. The kit counts positions in lines.
#define TOLVAN_KIT_LOC_(path, line)                                                               \
  ::tolvan::LocRange { ::tolvan::kit::constTextHash(path), path, line, line }

//===-- Declared records and enumerations ---------------------------------------------------===//

/// Specialised by TOLVAN_KIT_RECORD: `decl`, `classRef` and `layout` of a record.
template <class T> struct RecordInfo;
/// Specialised by TOLVAN_KIT_ENUM: `type` and `decl` of an enumeration.
template <class T> struct EnumInfo;

// A record's fields may point at the record itself (a list's `next`) or at a record described
// later (a tree whose nodes point at their edges and the edges at nodes), so a pointer's
// descriptor must be able to name a record's descriptor before the record has been described.
// The descriptor is therefore a member that every record type has declared, defined by
// TOLVAN_KIT_RECORD as its last step. Whether a record is described is told ahead by declaring
// (never defining) its specialisation of RecordMarker, which TOLVAN_KIT_RECORD does as its first
// step and TOLVAN_KIT_DECLARE_RECORD does for a record described further down; the declaration
// may be repeated. A pointer's descriptor is made at its first use, so the marker must come before
// the first pointer to the record; one that comes after it does not compile ("specialization
// after instantiation").
template <class T> struct RecordMarker {
  static constexpr bool undescribed = true;
};
template <class T> struct RecordType {
  static const RecordTypeDesc type;
};

template <class T>
inline constexpr bool isDeclaredRecord = !requires { RecordMarker<T>::undescribed; };
template <class T>
inline constexpr bool isDeclaredEnum = requires { EnumInfo<T>::type; };

template <class T> struct DependentFalse : std::false_type {};

//===-- Builtin types -----------------------------------------------------------------------===//

template <class T> constexpr bool isBuiltin() {
  return std::is_arithmetic_v<T> || std::is_void_v<T> || std::is_null_pointer_v<T> ||
         std::is_same_v<T, __int128> || std::is_same_v<T, unsigned __int128>;
}

template <class T> constexpr BuiltinKind builtinKindOf() {
  using B = BuiltinKind;
  if constexpr (std::is_void_v<T>) return B::Void;
  else if constexpr (std::is_null_pointer_v<T>) return B::NullPtr;
  else if constexpr (std::is_same_v<T, bool>) return B::Bool;
  // Plain char and wchar_t have one id per signedness; the target's choice picks it.
  else if constexpr (std::is_same_v<T, char>) return std::is_signed_v<char> ? B::CharSigned : B::CharUnsigned;
  else if constexpr (std::is_same_v<T, wchar_t>)
    return std::is_signed_v<wchar_t> ? B::WCharSigned : B::WCharUnsigned;
  else if constexpr (std::is_same_v<T, signed char>) return B::SChar;
  else if constexpr (std::is_same_v<T, unsigned char>) return B::UChar;
  else if constexpr (std::is_same_v<T, char8_t>) return B::Char8;
  else if constexpr (std::is_same_v<T, char16_t>) return B::Char16;
  else if constexpr (std::is_same_v<T, char32_t>) return B::Char32;
  else if constexpr (std::is_same_v<T, short>) return B::Short;
  else if constexpr (std::is_same_v<T, unsigned short>) return B::UShort;
  else if constexpr (std::is_same_v<T, int>) return B::Int;
  else if constexpr (std::is_same_v<T, unsigned>) return B::UInt;
  else if constexpr (std::is_same_v<T, long>) return B::Long;
  else if constexpr (std::is_same_v<T, unsigned long>) return B::ULong;
  else if constexpr (std::is_same_v<T, long long>) return B::LongLong;
  else if constexpr (std::is_same_v<T, unsigned long long>) return B::ULongLong;
  else if constexpr (std::is_same_v<T, __int128>) return B::Int128;
  else if constexpr (std::is_same_v<T, unsigned __int128>) return B::UInt128;
  else if constexpr (std::is_same_v<T, float>) return B::Float;
  else if constexpr (std::is_same_v<T, double>) return B::Double;
  else if constexpr (std::is_same_v<T, long double>) return B::LongDouble;
  else static_assert(DependentFalse<T>::value, "no builtin kind for this type");
}

template <class T> constexpr uint32_t sizeBitsOf() {
  if constexpr (std::is_void_v<T>) return 0;
  else return sizeof(T) * 8;
}

//===-- Type descriptors --------------------------------------------------------------------===//

template <class T> constexpr const TypeDesc *typeOf();

template <class T>
inline constexpr BasicTypeDesc basicType = {{TypeKind::Basic, sizeBitsOf<T>()}, builtinKindOf<T>()};

template <class T> constexpr const TypeDesc *pointeeOf() {
  using U = std::remove_cv_t<T>;
  if constexpr ((std::is_class_v<U> || std::is_union_v<U>) && !isDeclaredRecord<U>)
    return nullptr;
  else if constexpr (std::is_enum_v<U> && !isDeclaredEnum<U>)
    return nullptr;
  else
    return typeOf<U>();
}

template <class T>
inline constexpr PointerTypeDesc pointerType = {{TypeKind::Pointer, 64}, pointeeOf<T>()};

template <class T, size_t N>
inline constexpr ArrayTypeDesc arrayType = {
    {TypeKind::Array, static_cast<uint32_t>(sizeof(T) * 8 * N)}, typeOf<T>(), N};

template <class Sig> struct FunctionTypeOf;

template <class T> constexpr const TypeDesc *typeOf() {
  using U = std::remove_cv_t<T>;
  if constexpr (std::is_reference_v<U>)
    return &pointerType<std::remove_reference_t<U>>.header;
  else if constexpr (isBuiltin<U>())
    return &basicType<U>.header;
  else if constexpr (std::is_pointer_v<U>)
    return &pointerType<std::remove_pointer_t<U>>.header;
  else if constexpr (std::is_array_v<U> && std::extent_v<U> > 0)
    return &arrayType<std::remove_extent_t<U>, std::extent_v<U>>.header;
  else if constexpr (std::is_function_v<U>)
    return &FunctionTypeOf<U>::desc.header;
  else if constexpr (std::is_enum_v<U>) {
    static_assert(isDeclaredEnum<U>, "declare the enumeration with TOLVAN_KIT_ENUM first");
    return &EnumInfo<U>::type.header;
  } else {
    static_assert(isDeclaredRecord<U>, "declare the record with TOLVAN_KIT_RECORD first");
    return &RecordType<U>::type.header;
  }
}

//===-- Value layouts -----------------------------------------------------------------------===//

/// What a scalar part of a value is, for the calling convention.
enum class LeafKind : uint8_t { Integer, Float, Double, LongDouble };

struct Leaf {
  uint32_t offset;
  uint32_t size;
  LeafKind kind;
};

/// A value's size, alignment, whether it may travel in registers, and its scalar leaves in
/// offset order. Records with more leaves than fit are larger than any register-passed value,
/// so the leaves past the capacity are only counted.
struct Layout {
  static constexpr uint32_t kMaxLeaves = 32;
  uint32_t size = 0;
  uint32_t align = 1;
  bool trivial = true; ///< trivially copyable; otherwise passed and returned through memory
  uint32_t leafCount = 0;
  Leaf leaves[kMaxLeaves] = {};

  constexpr void add(Leaf leaf) {
    if (leafCount < kMaxLeaves)
      leaves[leafCount] = leaf;
    ++leafCount;
  }
};

template <class T> constexpr Layout layoutOf() {
  using U = std::remove_cv_t<T>;
  Layout layout;
  if constexpr (std::is_reference_v<U> || std::is_pointer_v<U> || std::is_null_pointer_v<U>) {
    layout.size = layout.align = 8;
    layout.add({0, 8, LeafKind::Integer});
  } else if constexpr (std::is_floating_point_v<U>) {
    layout.size = sizeof(U);
    layout.align = alignof(U);
    layout.add({0, sizeof(U),
                std::is_same_v<U, float>    ? LeafKind::Float
                : std::is_same_v<U, double> ? LeafKind::Double
                                            : LeafKind::LongDouble});
  } else if constexpr (isBuiltin<U>() || std::is_enum_v<U>) {
    static_assert(!std::is_void_v<U>, "void has no layout");
    layout.size = sizeof(U);
    layout.align = alignof(U);
    layout.add({0, sizeof(U), LeafKind::Integer});
  } else if constexpr (std::is_array_v<U>) {
    using E = std::remove_extent_t<U>;
    Layout element = layoutOf<E>();
    layout.size = sizeof(U);
    layout.align = alignof(U);
    layout.trivial = element.trivial;
    for (size_t i = 0; i < std::extent_v<U>; ++i)
      for (uint32_t j = 0; j < element.leafCount && j < Layout::kMaxLeaves; ++j)
        layout.add({static_cast<uint32_t>(i * sizeof(E)) + element.leaves[j].offset,
                    element.leaves[j].size, element.leaves[j].kind});
  } else {
    static_assert(isDeclaredRecord<U>,
                  "declare the record with TOLVAN_KIT_RECORD to pass or return it by value");
    layout = RecordInfo<U>::layout;
  }
  return layout;
}

/// One field of a declared record, for its layout.
struct FieldLayout {
  uint32_t offset;
  Layout layout;
};

template <class T> constexpr Layout recordLayout(std::initializer_list<FieldLayout> fields) {
  Layout layout;
  layout.size = sizeof(T);
  layout.align = alignof(T);
  layout.trivial = std::is_trivially_copyable_v<T>;
  for (const FieldLayout &field : fields)
    for (uint32_t j = 0; j < field.layout.leafCount && j < Layout::kMaxLeaves; ++j)
      layout.add({field.offset + field.layout.leaves[j].offset, field.layout.leaves[j].size,
                  field.layout.leaves[j].kind});
  return layout;
}

/// Pointers to each element of a static array, for the metadata's arrays of record pointers.
template <class T, size_t N>
constexpr std::array<const T *, N> pointersTo(const std::array<T, N> &elements) {
  std::array<const T *, N> pointers = {};
  for (size_t i = 0; i < N; ++i)
    pointers[i] = &elements[i];
  return pointers;
}

template <class T, size_t N>
constexpr std::array<T, N> arrayOf(std::initializer_list<T> elements) {
  std::array<T, N> result = {};
  size_t i = 0;
  for (const T &e : elements)
    result[i++] = e;
  return result;
}

} // namespace tolvan::kit

#pragma GCC visibility pop

//===-- Declaring records and enumerations --------------------------------------------------===//

// A for-each over a macro's variadic arguments: TOLVAN_KIT_FOR_EACH_(m, a, x, y) gives
// m(a, x) m(a, y). The rescans of TOLVAN_KIT_EXPAND_ allow up to 256 elements.
#define TOLVAN_KIT_PARENS_ ()
#define TOLVAN_KIT_EXPAND_(...) TOLVAN_KIT_EXPAND4_(TOLVAN_KIT_EXPAND4_(TOLVAN_KIT_EXPAND4_(TOLVAN_KIT_EXPAND4_(__VA_ARGS__))))
#define TOLVAN_KIT_EXPAND4_(...) TOLVAN_KIT_EXPAND3_(TOLVAN_KIT_EXPAND3_(TOLVAN_KIT_EXPAND3_(TOLVAN_KIT_EXPAND3_(__VA_ARGS__))))
#define TOLVAN_KIT_EXPAND3_(...) TOLVAN_KIT_EXPAND2_(TOLVAN_KIT_EXPAND2_(TOLVAN_KIT_EXPAND2_(TOLVAN_KIT_EXPAND2_(__VA_ARGS__))))
#define TOLVAN_KIT_EXPAND2_(...) TOLVAN_KIT_EXPAND1_(TOLVAN_KIT_EXPAND1_(TOLVAN_KIT_EXPAND1_(TOLVAN_KIT_EXPAND1_(__VA_ARGS__))))
#define TOLVAN_KIT_EXPAND1_(...) __VA_ARGS__
#define TOLVAN_KIT_FOR_EACH_(macro, arg, ...)                                                   \
  __VA_OPT__(TOLVAN_KIT_EXPAND_(TOLVAN_KIT_FOR_EACH_STEP_(macro, arg, __VA_ARGS__)))
#define TOLVAN_KIT_FOR_EACH_STEP_(macro, arg, first, ...)                                       \
  macro(arg, first) __VA_OPT__(TOLVAN_KIT_FOR_EACH_AGAIN_ TOLVAN_KIT_PARENS_(macro, arg, __VA_ARGS__))
#define TOLVAN_KIT_FOR_EACH_AGAIN_() TOLVAN_KIT_FOR_EACH_STEP_
#define TOLVAN_KIT_COUNT_ONE_(arg, x) +1

#ifndef TOLVAN_KIT_SOURCE_PATH
/// The path that the kit records for declarations and calls of a source file. Define it before
/// including the kit to give a file a stable path.
#define TOLVAN_KIT_SOURCE_PATH __FILE__
#endif

#define TOLVAN_KIT_FIELD_DECL_(T, f)                                                             \
  ::tolvan::FieldDecl{{::tolvan::DeclKind::FieldDecl, 0,                                          \
                       TOLVAN_KIT_LOC_(TOLVAN_KIT_SOURCE_PATH, __LINE__), 0, #f},                 \
                      ::tolvan::kit::typeOf<decltype(T::f)>(),                                    \
                      static_cast<uint32_t>(offsetof(T, f) * 8),                                  \
                      static_cast<uint32_t>(sizeof(T::f) * 8)},
#define TOLVAN_KIT_FIELD_LAYOUT_(T, f)                                                           \
  ::tolvan::kit::FieldLayout{static_cast<uint32_t>(offsetof(T, f)),                               \
                             ::tolvan::kit::layoutOf<decltype(T::f)>()},

/// Tells ahead that record T is described by a TOLVAN_KIT_RECORD further down, so that records
/// before it may point at it (records that point at each other). Use at global scope, before the
/// first pointer to T; not needed for a record that points only at itself or at records above.
#define TOLVAN_KIT_DECLARE_RECORD(T) template <> struct tolvan::kit::RecordMarker<T>

/// Describes record T (a struct, class or union) by its fields, in declaration order: its
/// `RecordDecl`, its record `TypeDesc`, a `ClassRef` for methods, and its layout. Use at global
/// scope. A field may point at T itself, at a record described above, or at one told ahead with
/// TOLVAN_KIT_DECLARE_RECORD. Bit-fields and base classes are not supported.
#define TOLVAN_KIT_RECORD(T, ...)                                                                \
  TOLVAN_KIT_DECLARE_RECORD(T);                                                                   \
  template <> struct tolvan::kit::RecordInfo<T> {                                                \
    static constexpr size_t fieldCount = 0 TOLVAN_KIT_FOR_EACH_(TOLVAN_KIT_COUNT_ONE_, T, __VA_ARGS__); \
    static constexpr std::array<::tolvan::FieldDecl, fieldCount> fields = {                      \
        {TOLVAN_KIT_FOR_EACH_(TOLVAN_KIT_FIELD_DECL_, T, __VA_ARGS__)}};                          \
    static constexpr std::array<const ::tolvan::FieldDecl *, fieldCount> fieldPointers =         \
        ::tolvan::kit::pointersTo(fields);                                                        \
    static constexpr ::tolvan::RecordDecl decl = {                                               \
        {::tolvan::DeclKind::RecordDecl, 0, TOLVAN_KIT_LOC_(TOLVAN_KIT_SOURCE_PATH, __LINE__), 0, \
         #T},                                                                                     \
        std::is_union_v<T> ? ::tolvan::TagKind::Union : ::tolvan::TagKind::Struct,               \
        0,                                                                                        \
        fieldCount ? fieldPointers.data() : nullptr,                                              \
        fieldCount};                                                                              \
    static constexpr ::tolvan::ClassRef classRef = {                                             \
        0, &::tolvan::kit::RecordType<T>::type.header, &decl};                                    \
    static constexpr ::tolvan::kit::Layout layout =                                              \
        ::tolvan::kit::recordLayout<T>({TOLVAN_KIT_FOR_EACH_(TOLVAN_KIT_FIELD_LAYOUT_, T, __VA_ARGS__)}); \
  };                                                                                              \
  template <>                                                                                     \
  inline constinit const ::tolvan::RecordTypeDesc tolvan::kit::RecordType<T>::type = {           \
      {::tolvan::TypeKind::Record, static_cast<uint32_t>(sizeof(T) * 8)},                         \
      &::tolvan::kit::RecordInfo<T>::decl}

#define TOLVAN_KIT_ENUMERATOR_(E, c)                                                             \
  ::tolvan::EnumConstantDecl{{::tolvan::DeclKind::EnumConstantDecl, 0,                            \
                              TOLVAN_KIT_LOC_(TOLVAN_KIT_SOURCE_PATH, __LINE__), 0, #c},          \
                             static_cast<uint64_t>(E::c)},

/// Describes enumeration E by its enumerators: its `EnumDecl` and enum `TypeDesc`. The values are
/// stored as 64 bits, sign-extended from a signed underlying type. Use at global scope.
#define TOLVAN_KIT_ENUM(E, ...)                                                                  \
  template <> struct tolvan::kit::EnumInfo<E> {                                                  \
    static constexpr size_t count = 0 TOLVAN_KIT_FOR_EACH_(TOLVAN_KIT_COUNT_ONE_, E, __VA_ARGS__); \
    static constexpr std::array<::tolvan::EnumConstantDecl, count> constants = {                 \
        {TOLVAN_KIT_FOR_EACH_(TOLVAN_KIT_ENUMERATOR_, E, __VA_ARGS__)}};                          \
    static constexpr std::array<const ::tolvan::EnumConstantDecl *, count> constantPointers =    \
        ::tolvan::kit::pointersTo(constants);                                                     \
    static constexpr ::tolvan::EnumDecl decl = {                                                 \
        {::tolvan::DeclKind::EnumDecl, 0, TOLVAN_KIT_LOC_(TOLVAN_KIT_SOURCE_PATH, __LINE__), 0,   \
         #E},                                                                                     \
        ::tolvan::kit::typeOf<std::underlying_type_t<E>>(),                                       \
        count ? constantPointers.data() : nullptr,                                                \
        count};                                                                                   \
    static constexpr ::tolvan::EnumTypeDesc type = {                                             \
        {::tolvan::TypeKind::Enum, static_cast<uint32_t>(sizeof(E) * 8)}, &decl};                 \
  }
