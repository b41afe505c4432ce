//===- display/views/value_views.h - Recorded bytes as typed JSON values --------------------===//
//
// Raw bytes of the recorded program (a call's value pack, or memory rebuilt as it was at a
// moment) read by the compiler's type descriptors. Every reader takes its bytes at the cursor and
// moves the cursor past them, so the values of a pack are read one after the other on one cursor.
// Multi-byte values are little-endian. Nothing is read past the cursor's `end`: a value that does
// not fit stops the process with "readSignal error" and the type's JSON, which only a recording
// whose metadata and packs disagree can cause. The server reads through readWithoutStopping
// instead, so that such a request fails alone.
//
// Concurrency: no state; the one lock taken is the function index's, for one search.
//
//===----------------------------------------------------------------------------------------===//
#pragma once

#include "store/records.h"
#include "tolvan/metadata.h"

#include "llvm/ADT/STLFunctionalExtras.h"
#include "llvm/ADT/StringRef.h"
#include "llvm/Support/JSON.h"

#include <cstdint>

namespace tolvan {

/// The reading position over one run of bytes. No read changes `end`.
struct ValueCursor {
  const uint8_t *cursor; ///< next byte to read
  const uint8_t *end;    ///< one past the last byte that may be read

  /// Bytes that may still be read; 0 where the cursor stands at or past `end`.
  uint64_t left() const {
    auto c = reinterpret_cast<uintptr_t>(cursor), e = reinterpret_cast<uintptr_t>(end);
    return c < e ? e - c : 0;
  }
};

/// A typed range of recorded memory at a moment, as a memory route asks for it.
struct ValueRequest {
  MemoryBlock block; ///< the block that held `address` at `moment`
  uint64_t address;  ///< in the recorded program
  uint32_t size;     ///< bytes to rebuild: the type's size in bits divided by 8
  uint64_t moment;
  const TypeDesc *type; ///< how the bytes are read
};

/// {"kind", "type": "basic", "value"} of a basic `type`. Reads the bytes that its builtin id
/// takes without testing `end`: valueToJSON tests before calling it, and other callers use it
/// for void, which reads nothing. An id without a reader gives a null "value", moving the cursor
/// by the type's size; the first time in the run that an id is met so, it is printed on its own
/// line.
llvm::json::Value basicValueToJSON(ValueCursor &c, const TypeDesc *type);

/// {"address", "baseType": TypeHandle of `pointee` (also when null), "type": "pointer"}; reads 8
/// bytes. Fewer than 8 left is a short read of a pointer to `pointee`.
llvm::json::Value pointerValueToJSON(ValueCursor &c, const TypeDesc *pointee);

/// The value of any type. A null type is JSON null and reads nothing; a record type without a
/// definition is the string "unknown record" and skips the type's size.
llvm::json::Value valueToJSON(ValueCursor &c, const TypeDesc *type);

/// {"name", "value"}: the value as its pass kind places it in a pack (its address for indirect
/// kinds, nothing for an ignored one, the value itself otherwise).
llvm::json::Value namedValueToJSON(ValueCursor &c, llvm::StringRef name, const TypeDesc *type,
                                   ArgPassKind passKind);

/// The named values of a call: one per declared parameter that has a function-type entry, named
/// by its declaration, then one per extra entry, named "".
llvm::json::Value argsToJSON(ValueCursor &c, const ParamType *entries, uint64_t entryCount,
                             const LocalVarDecl *const *decls, uint64_t declCount,
                             const ParamType *extraEntries, uint64_t extraCount);

/// Runs `build` (which reads values) so that a short read on this thread ends only `build`, not
/// the process: false, with nothing printed and `out` as it was, when one happened. Nests.
bool readWithoutStopping(llvm::function_ref<llvm::json::Value()> build, llvm::json::Value &out);

/// The request's value as its memory was just before its moment, or null when fewer than `size`
/// bytes could be rebuilt.
llvm::json::Value valueAtMomentToJSON(const ValueRequest &request);

/// {"type": "string", "value"}: the text at `address` in `block` as it was before `moment`, up
/// to its first zero byte, within 128 bytes and the block's end; "" when nothing was rebuilt.
llvm::json::Value stringAtMomentToJSON(const MemoryBlock &block, uint64_t address, uint64_t moment);

/// The void object {"kind": "void", "type": "basic", "value": "void"}.
llvm::json::Value voidValue();

// The pieces of the readers above that the call-tree text reads values with, straight from the
// bytes and without building the objects.

/// The "value" member of basicValueToJSON's object, read the same way; false, reading nothing
/// and printing nothing, for an id without a reader.
bool basicScalarToJSON(ValueCursor &c, const TypeDesc *type, llvm::json::Value &scalar);

/// The basic value object of a bit-field member, read from the byte that holds its first bit.
llvm::json::Value bitFieldValue(ValueCursor &c, const FieldDecl &field);

/// The declaration of the function whose box has the address `position`; null for none.
const FunctionDecl *functionDeclAt(uint64_t position);

/// `type` followed through its typedefs, each level tested for a short read at the cursor as
/// valueToJSON tests it; null for a null type, which reads nothing.
const TypeDesc *typeToRead(const ValueCursor &c, const TypeDesc *type);

/// Ends the process for a value of `type` that does not fit what is left: "readSignal error"
/// and the type's JSON, exit status 1.
[[noreturn]] void shortReadStop(const TypeDesc *type);

} // namespace tolvan
