//===- include/tolvan/metadata.h - Source, declaration, type and statement records ----------===//
//
// The graph of records that the instrumenting compiler writes into the read-only data of every
// module: source files, declarations, types and statements. The library reads them in place and
// never writes them, so every layout below is a format fixed by the compiler's output: little-
// endian, 8-byte pointers, offsets in bytes from the start of the record. Each offset is pinned by
// a static_assert beside its record, so a change that moves a field fails to compile on both
// targets instead of misreading another module's data.
//
// Conventions of the format:
//   - a string is a pointer to NUL-terminated text; a null string reads as the empty text;
//   - an array is a pointer to its first element plus a u64 count; a count of 0 allows a null
//     pointer;
//   - fields named reservedN (N = offset) belong to the layout but are never interpreted.
//
// Records of several kinds (types, declarations, statements) begin with a common header. A reader
// holding a header pointer tests its kind and then views the same address as the record of that
// kind: each kind record has the header as its first member, so the two are interconvertible.
//
//===----------------------------------------------------------------------------------------===//
#pragma once

#include <cstddef>
#include <cstdint>

namespace tolvan {

struct FuncBox;
struct CallExpr;
struct DeclDesc;
struct RecordDecl;
struct TypedefDecl;
struct EnumDecl;
struct EnumConstantDecl;
struct FieldDecl;
struct LocalVarDecl;
struct GlobalVarDecl;
struct StmtDesc;

//===-- Enumerations ------------------------------------------------------------------------===//
// Fields typed with these enumerations may hold values that have no enumerator (a tag kind of 5,
// a statement kind of 3); every underlying type is fixed, so such values are well defined and the
// readers give them their documented meaning.

/// Kind of a `TypeDesc` (u32 at +0). The lower-case enumerator names are the JSON "type" words.
enum class TypeKind : uint32_t {
  Basic = 0,
  Function = 1,
  Record = 2,
  Pointer = 3,
  Typedef = 4,
  Enum = 5,
  Array = 6,
};

/// Kind of a `DeclDesc` (u32 at +0).
enum class DeclKind : uint32_t {
  BaseFieldDecl = 0, ///< written as "FieldDecl"
  EnumDecl = 1,
  EnumConstantDecl = 2,
  FieldDecl = 3,
  FunctionDecl = 4,
  RecordDecl = 5,
  TypedefDecl = 6,
  LocalVarDecl = 7,
  GlobalVarDecl = 8,
};

/// Keyword of a `RecordDecl`, in clang's tag-kind order. Any other value has the empty keyword.
enum class TagKind : uint32_t {
  Struct = 0,
  Interface = 1,
  Union = 2,
  Class = 3,
  Enum = 4,
};

/// Kind of a statement record. Readers test only for `CallExpr` and `MemberExpr`; every other
/// value is a `DeclRefExpr`.
enum class StmtKind : uint32_t {
  CallExpr = 0,
  DeclRefExpr = 1,
  MemberExpr = 2,
};

/// How a value is passed, numbered as clang 15's ABIArgInfo::Kind. It decides what a call's value
/// pack holds: `Indirect` and `IndirectAliased` the 8-byte address of the value, `Ignore` nothing
/// (shown as void), every other kind the value itself.
enum class ArgPassKind : uint8_t {
  Direct = 0,
  Extend = 1,
  Indirect = 2,
  IndirectAliased = 3,
  Ignore = 4,
  Expand = 5,
  CoerceAndExpand = 6,
  InAlloca = 7,
};

/// Number of `BuiltinKind` values, 0 to 237; also the length of the builtin name table.
inline constexpr uint32_t kBuiltinKindCount = 238;

/// Builtin type id (u32 at +8 of a basic `TypeDesc`), in the order of clang 15's
/// BuiltinType::Kind. Only the first id of each target-specific group is named; the C and C++
/// types, which the value readers decode, and the trailing groups are named one by one.
enum class BuiltinKind : uint32_t {
  FirstOpenCLImage = 0,       ///< 0..35: OpenCL image types
  FirstIntelSubgroupAvc = 36, ///< 36..47: Intel subgroup AVC types
  FirstSve = 48,              ///< 48..96: AArch64 SVE types
  FirstPpcMma = 97,           ///< 97..98: PowerPC MMA types
  FirstRvv = 99,              ///< 99..164: RISC-V vector types

  Void = 165,
  Bool = 166,
  CharUnsigned = 167, ///< plain char of a target whose char is unsigned
  UChar = 168,
  WCharUnsigned = 169, ///< wchar_t of a target whose wchar_t is unsigned
  Char8 = 170,
  Char16 = 171,
  Char32 = 172,
  UShort = 173,
  UInt = 174,
  ULong = 175,
  ULongLong = 176,
  UInt128 = 177,
  CharSigned = 178, ///< plain char of a target whose char is signed
  SChar = 179,
  WCharSigned = 180, ///< wchar_t of a target whose wchar_t is signed
  Short = 181,
  Int = 182,
  Long = 183,
  LongLong = 184,
  Int128 = 185,
  ShortAccum = 186,
  Accum = 187,
  LongAccum = 188,
  UShortAccum = 189,
  UAccum = 190,
  ULongAccum = 191,
  ShortFract = 192,
  Fract = 193,
  LongFract = 194,
  UShortFract = 195,
  UFract = 196,
  ULongFract = 197,
  SatShortAccum = 198,
  SatAccum = 199,
  SatLongAccum = 200,
  SatUShortAccum = 201,
  SatUAccum = 202,
  SatULongAccum = 203,
  SatShortFract = 204,
  SatFract = 205,
  SatLongFract = 206,
  SatUShortFract = 207,
  SatUFract = 208,
  SatULongFract = 209,
  Half = 210,
  Float = 211,
  Double = 212,
  LongDouble = 213,
  Float16 = 214,
  BFloat16 = 215,
  Float128 = 216,
  Ibm128 = 217,
  NullPtr = 218,

  ObjCId = 219,
  ObjCClass = 220,
  ObjCSel = 221,

  OclSampler = 222,
  OclEvent = 223,
  OclClkEvent = 224,
  OclQueue = 225,
  OclReserveId = 226,

  Dependent = 227, ///< 227..237: the compiler's internal placeholder types
  Overload = 228,
  BoundMember = 229,
  PseudoObject = 230,
  UnknownAny = 231,
  BuiltinFn = 232,
  ARCUnbridgedCast = 233,
  IncompleteMatrixIdx = 234,
  OMPArraySection = 235,
  OMPArrayShaping = 236,
  OMPIterator = 237,
};

//===-- Source ranges and files -------------------------------------------------------------===//

/// A range of source text (24 bytes). It stands at +8 of every declaration and statement record
/// and, as the call's key range and its shown range, at +8 and +48 of a `CallExpr`.
///
/// `pathHash` is the first 8 bytes of the SHA-256 digest of the path text, read little-endian.
/// `begin` and `end` are positions in the compiler's own unit; the library only passes them on
/// and orders by them.
struct LocRange {
  uint64_t pathHash; ///< +0
  const char *path;  ///< +8: the source file's path as the compiler recorded it
  uint32_t begin;    ///< +16
  uint32_t end;      ///< +20
};
static_assert(sizeof(LocRange) == 24);
static_assert(offsetof(LocRange, pathHash) == 0);
static_assert(offsetof(LocRange, path) == 8);
static_assert(offsetof(LocRange, begin) == 16);
static_assert(offsetof(LocRange, end) == 20);

/// One source file of a module (80 bytes). A module's file tables are sorted by `pathHash` as
/// unsigned numbers and searched by lower bound and equality of the hash alone; a copy is always
/// all 80 bytes, so the bytes the library does not read travel with it.
struct SourceFile {
  uint64_t reserved0;           ///< +0
  uint64_t pathHash;            ///< +8: hash of `path`, as in `LocRange`
  const char *path;             ///< +16
  uint64_t reserved24;          ///< +24
  const DeclDesc *const *decls; ///< +32: the file's declarations, in the compiler's order
  uint64_t declCount;           ///< +40
  uint64_t reserved48[4];       ///< +48..+79
};
static_assert(sizeof(SourceFile) == 80);
static_assert(offsetof(SourceFile, reserved0) == 0);
static_assert(offsetof(SourceFile, pathHash) == 8);
static_assert(offsetof(SourceFile, path) == 16);
static_assert(offsetof(SourceFile, reserved24) == 24);
static_assert(offsetof(SourceFile, decls) == 32);
static_assert(offsetof(SourceFile, declCount) == 40);
static_assert(offsetof(SourceFile, reserved48) == 48);

//===-- Types -------------------------------------------------------------------------------===//
// Type descriptors are shared: many records may point at one. A reader that needs the real layout
// of a value follows typedef and enum links (their declarations' `underlyingType`) until another
// kind remains.

/// The two words that begin every type descriptor (8 bytes); the rest depends on `kind`.
struct TypeDesc {
  TypeKind kind;     ///< +0
  uint32_t sizeBits; ///< +4: the size in bits; readers take bytes as sizeBits >> 3
};
static_assert(sizeof(TypeDesc) == 8);
static_assert(offsetof(TypeDesc, kind) == 0);
static_assert(offsetof(TypeDesc, sizeBits) == 4);

/// One entry of a function type's `params` and of a `CallExpr`'s `extraArgs` (16 bytes).
struct ParamType {
  const TypeDesc *type; ///< +0: the value's type
  ArgPassKind passKind; ///< +8
  uint8_t reserved9[7]; ///< +9..+15
};
static_assert(sizeof(ParamType) == 16);
static_assert(offsetof(ParamType, type) == 0);
static_assert(offsetof(ParamType, passKind) == 8);
static_assert(offsetof(ParamType, reserved9) == 9);

/// `TypeKind::Basic` (12 bytes).
struct BasicTypeDesc {
  TypeDesc header;         ///< +0
  BuiltinKind builtinKind; ///< +8
};
static_assert(sizeof(BasicTypeDesc) == 12);
static_assert(offsetof(BasicTypeDesc, header) == 0);
static_assert(offsetof(BasicTypeDesc, builtinKind) == 8);

/// `TypeKind::Function` (40 bytes). `sizeBits` is 0 in the library's own records.
struct FunctionTypeDesc {
  TypeDesc header;         ///< +0
  const TypeDesc *retType; ///< +8
  ArgPassKind retPassKind; ///< +16: how the return value is passed
  uint8_t reserved17[7];   ///< +17..+23
  const ParamType *params; ///< +24: for a method, the first entry is the object pointer
  uint64_t paramCount;     ///< +32
};
static_assert(sizeof(FunctionTypeDesc) == 40);
static_assert(offsetof(FunctionTypeDesc, header) == 0);
static_assert(offsetof(FunctionTypeDesc, retType) == 8);
static_assert(offsetof(FunctionTypeDesc, retPassKind) == 16);
static_assert(offsetof(FunctionTypeDesc, reserved17) == 17);
static_assert(offsetof(FunctionTypeDesc, params) == 24);
static_assert(offsetof(FunctionTypeDesc, paramCount) == 32);

/// `TypeKind::Record` (16 bytes).
struct RecordTypeDesc {
  TypeDesc header;              ///< +0
  const RecordDecl *recordDecl; ///< +8: null when the program has no definition of the record
};
static_assert(sizeof(RecordTypeDesc) == 16);
static_assert(offsetof(RecordTypeDesc, header) == 0);
static_assert(offsetof(RecordTypeDesc, recordDecl) == 8);

/// `TypeKind::Pointer` (16 bytes).
struct PointerTypeDesc {
  TypeDesc header;         ///< +0
  const TypeDesc *pointee; ///< +8: null when the compiler has no descriptor for the pointee
};
static_assert(sizeof(PointerTypeDesc) == 16);
static_assert(offsetof(PointerTypeDesc, header) == 0);
static_assert(offsetof(PointerTypeDesc, pointee) == 8);

/// `TypeKind::Typedef` (16 bytes).
struct TypedefTypeDesc {
  TypeDesc header;                ///< +0
  const TypedefDecl *typedefDecl; ///< +8: never null
};
static_assert(sizeof(TypedefTypeDesc) == 16);
static_assert(offsetof(TypedefTypeDesc, header) == 0);
static_assert(offsetof(TypedefTypeDesc, typedefDecl) == 8);

/// `TypeKind::Enum` (16 bytes).
struct EnumTypeDesc {
  TypeDesc header;          ///< +0
  const EnumDecl *enumDecl; ///< +8: never null
};
static_assert(sizeof(EnumTypeDesc) == 16);
static_assert(offsetof(EnumTypeDesc, header) == 0);
static_assert(offsetof(EnumTypeDesc, enumDecl) == 8);

/// `TypeKind::Array`. The format uses 20 bytes; the C type is padded to 24 by the pointer's
/// alignment, so readers touch nothing past `length`. `sizeBits` is the element's times `length`.
struct ArrayTypeDesc {
  TypeDesc header;         ///< +0
  const TypeDesc *element; ///< +8: never null
  uint32_t length;         ///< +16: number of elements
};
static_assert(sizeof(ArrayTypeDesc) == 24);
static_assert(offsetof(ArrayTypeDesc, header) == 0);
static_assert(offsetof(ArrayTypeDesc, element) == 8);
static_assert(offsetof(ArrayTypeDesc, length) == 16);

//===-- Declarations ------------------------------------------------------------------------===//

/// The header that begins every declaration record (48 bytes).
struct DeclDesc {
  DeclKind kind;       ///< +0
  uint32_t reserved4;  ///< +4
  LocRange locRange;   ///< +8..+31
  uint64_t reserved32; ///< +32
  const char *name;    ///< +40: the declared name
};
static_assert(sizeof(DeclDesc) == 48);
static_assert(offsetof(DeclDesc, kind) == 0);
static_assert(offsetof(DeclDesc, reserved4) == 4);
static_assert(offsetof(DeclDesc, locRange) == 8);
static_assert(offsetof(DeclDesc, reserved32) == 32);
static_assert(offsetof(DeclDesc, name) == 40);

/// `DeclKind::FieldDecl` and `DeclKind::BaseFieldDecl` (a base-class part of a record), 64 bytes.
/// A field whose `bitOffset` is a multiple of 8 and whose `bitWidth` equals its type's `sizeBits`
/// is a plain field; any other is a bit-field.
struct FieldDecl {
  DeclDesc header;      ///< +0
  const TypeDesc *type; ///< +48: never null
  uint32_t bitOffset;   ///< +56: from the start of the enclosing record
  uint32_t bitWidth;    ///< +60
};
static_assert(sizeof(FieldDecl) == 64);
static_assert(offsetof(FieldDecl, header) == 0);
static_assert(offsetof(FieldDecl, type) == 48);
static_assert(offsetof(FieldDecl, bitOffset) == 56);
static_assert(offsetof(FieldDecl, bitWidth) == 60);

/// A base-class part has exactly the layout of a field.
using BaseFieldDecl = FieldDecl;

/// `DeclKind::EnumDecl` (72 bytes).
struct EnumDecl {
  DeclDesc header;                            ///< +0
  const TypeDesc *underlyingType;             ///< +48: the underlying integer type, never null
  const EnumConstantDecl *const *enumerators; ///< +56
  uint64_t enumeratorCount;                   ///< +64
};
static_assert(sizeof(EnumDecl) == 72);
static_assert(offsetof(EnumDecl, header) == 0);
static_assert(offsetof(EnumDecl, underlyingType) == 48);
static_assert(offsetof(EnumDecl, enumerators) == 56);
static_assert(offsetof(EnumDecl, enumeratorCount) == 64);

/// `DeclKind::EnumConstantDecl` (56 bytes).
struct EnumConstantDecl {
  DeclDesc header; ///< +0
  uint64_t value;  ///< +48: the enumerator's value as 64 bits
};
static_assert(sizeof(EnumConstantDecl) == 56);
static_assert(offsetof(EnumConstantDecl, header) == 0);
static_assert(offsetof(EnumConstantDecl, value) == 48);

/// The record a method's `classRef` points at (24 bytes read).
struct ClassRef {
  uint64_t reserved0;          ///< +0
  const TypeDesc *classType;   ///< +8: the pointee type of the method's object pointer
  const RecordDecl *classDecl; ///< +16
};
static_assert(sizeof(ClassRef) == 24);
static_assert(offsetof(ClassRef, reserved0) == 0);
static_assert(offsetof(ClassRef, classType) == 8);
static_assert(offsetof(ClassRef, classDecl) == 16);

/// `DeclKind::FunctionDecl` (128 bytes). Several declarations of one function share its `box`;
/// the views show the declaration that the box names (`FuncBox::decl`), whichever one they hold.
struct FunctionDecl {
  DeclDesc header;          ///< +0
  const TypeDesc *type;     ///< +48: a `FunctionTypeDesc`, never null
  const FuncBox *box;       ///< +56: never null
  const char *mangleName;   ///< +64
  uint64_t nameHash;        ///< +72: the name hashed as `LocRange::pathHash` is
  const ClassRef *classRef; ///< +80: null unless the function is a method
  uint32_t isDef;           ///< +88: non-zero for a definition
  uint32_t reserved92;      ///< +92
  const LocalVarDecl *const
      *params;                  ///< +96: declared parameters, without a method's object pointer
  uint64_t paramCount;          ///< +104
  const StmtDesc *const *stmts; ///< +112: statement records
  uint64_t stmtCount;           ///< +120
};
static_assert(sizeof(FunctionDecl) == 128);
static_assert(offsetof(FunctionDecl, header) == 0);
static_assert(offsetof(FunctionDecl, type) == 48);
static_assert(offsetof(FunctionDecl, box) == 56);
static_assert(offsetof(FunctionDecl, mangleName) == 64);
static_assert(offsetof(FunctionDecl, nameHash) == 72);
static_assert(offsetof(FunctionDecl, classRef) == 80);
static_assert(offsetof(FunctionDecl, isDef) == 88);
static_assert(offsetof(FunctionDecl, reserved92) == 92);
static_assert(offsetof(FunctionDecl, params) == 96);
static_assert(offsetof(FunctionDecl, paramCount) == 104);
static_assert(offsetof(FunctionDecl, stmts) == 112);
static_assert(offsetof(FunctionDecl, stmtCount) == 120);

/// `DeclKind::RecordDecl` (72 bytes).
struct RecordDecl {
  DeclDesc header;                ///< +0
  TagKind tagKind;                ///< +48
  uint32_t reserved52;            ///< +52
  const FieldDecl *const *fields; ///< +56: base-class parts and fields, in the compiler's order
  uint64_t fieldCount;            ///< +64
};
static_assert(sizeof(RecordDecl) == 72);
static_assert(offsetof(RecordDecl, header) == 0);
static_assert(offsetof(RecordDecl, tagKind) == 48);
static_assert(offsetof(RecordDecl, reserved52) == 52);
static_assert(offsetof(RecordDecl, fields) == 56);
static_assert(offsetof(RecordDecl, fieldCount) == 64);

/// `DeclKind::TypedefDecl` (56 bytes).
struct TypedefDecl {
  DeclDesc header;                ///< +0
  const TypeDesc *underlyingType; ///< +48: the aliased type, never null
};
static_assert(sizeof(TypedefDecl) == 56);
static_assert(offsetof(TypedefDecl, header) == 0);
static_assert(offsetof(TypedefDecl, underlyingType) == 48);

/// `DeclKind::LocalVarDecl`. The format uses 60 bytes; the C type is padded to 64.
struct LocalVarDecl {
  DeclDesc header;     ///< +0
  uint64_t reserved48; ///< +48
  uint32_t isParam;    ///< +56: non-zero for a function parameter
};
static_assert(sizeof(LocalVarDecl) == 64);
static_assert(offsetof(LocalVarDecl, header) == 0);
static_assert(offsetof(LocalVarDecl, reserved48) == 48);
static_assert(offsetof(LocalVarDecl, isParam) == 56);

/// The record a `GlobalVarDecl`'s `varRef` points at. Only `decl` is read; the record may be
/// longer than the 24 bytes declared here.
struct GlobalVarRef {
  uint64_t reserved0[2];     ///< +0..+15
  const GlobalVarDecl *decl; ///< +16: the declaration whose location, names and isDef are shown
};
static_assert(sizeof(GlobalVarRef) == 24);
static_assert(offsetof(GlobalVarRef, reserved0) == 0);
static_assert(offsetof(GlobalVarRef, decl) == 16);

/// `DeclKind::GlobalVarDecl` (88 bytes). The views take the location, name, mangled name and
/// `isDef` from `varRef->decl`, and `ctor` from the declaration itself.
struct GlobalVarDecl {
  DeclDesc header;            ///< +0
  uint64_t reserved48;        ///< +48
  const GlobalVarRef *varRef; ///< +56: never null
  const char *mangleName;     ///< +64
  uint32_t isDef;             ///< +72: non-zero for a definition
  uint32_t reserved76;        ///< +76
  const CallExpr *ctor;       ///< +80: the call that constructs the variable, or null
};
static_assert(sizeof(GlobalVarDecl) == 88);
static_assert(offsetof(GlobalVarDecl, header) == 0);
static_assert(offsetof(GlobalVarDecl, reserved48) == 48);
static_assert(offsetof(GlobalVarDecl, varRef) == 56);
static_assert(offsetof(GlobalVarDecl, mangleName) == 64);
static_assert(offsetof(GlobalVarDecl, isDef) == 72);
static_assert(offsetof(GlobalVarDecl, reserved76) == 76);
static_assert(offsetof(GlobalVarDecl, ctor) == 80);

//===-- Statements --------------------------------------------------------------------------===//
// The entries of a `FunctionDecl`'s `stmts`. A `CallExpr` statement is the recorder's call-site
// record as well; its layout, whose +8 range is the call's key range, is in link_module.h.

/// The header that begins every statement record (32 bytes).
struct StmtDesc {
  StmtKind kind;      ///< +0
  uint32_t reserved4; ///< +4
  LocRange locRange;  ///< +8..+31
};
static_assert(sizeof(StmtDesc) == 32);
static_assert(offsetof(StmtDesc, kind) == 0);
static_assert(offsetof(StmtDesc, reserved4) == 4);
static_assert(offsetof(StmtDesc, locRange) == 8);

/// `StmtKind::DeclRefExpr` and `StmtKind::MemberExpr` (40 bytes).
struct DeclRefExpr {
  StmtDesc header;            ///< +0
  const DeclDesc *parentDecl; ///< +32: may be null
};
static_assert(sizeof(DeclRefExpr) == 40);
static_assert(offsetof(DeclRefExpr, header) == 0);
static_assert(offsetof(DeclRefExpr, parentDecl) == 32);

/// A member reference has exactly the layout of a declaration reference.
using MemberExpr = DeclRefExpr;

} // namespace tolvan
