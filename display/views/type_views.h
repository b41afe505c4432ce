//===- display/views/type_views.h - JSON description of a type ------------------------------===//
//
// The type writer serves the value reader's diagnostic; the viewer itself receives types only as
// TypeHandle identifiers.
//
//===----------------------------------------------------------------------------------------===//
#pragma once

#include "tolvan/metadata.h"

#include "llvm/Support/JSON.h"

#include <cstdint>

namespace tolvan {

/// The name of a builtin id as `builtinTypeNames` gives it; the empty text for an id outside the
/// table, which the compiler never writes.
const char *builtinName(BuiltinKind id);

/// `type` with typedefs followed; null where a typedef leads nowhere.
const TypeDesc *withoutTypedefs(const TypeDesc *type);

/// The type that gives a value its layout: typedefs and enums followed to what they stand for.
/// Null where a link is missing, which the compiler never writes.
const TypeDesc *layoutType(const TypeDesc *type);

/// The character types whose pointers and arrays are shown as text. Not unsigned char nor
/// char8_t, which are taken as bytes.
bool isTextCharacter(BuiltinKind id);

/// The keyword of a record: "struct", "interface", "union", "class", "enum", else "".
const char *tagKindWord(TagKind tag);

/// `type` described as a JSON object. Records list their members' types only at `depth` 0, so a
/// description ends one level below its top record whatever the types refer to. A record type
/// without a definition is the string "unknown record"; a null type reference (a pointer whose
/// pointee has no descriptor) is JSON null and is not followed.
llvm::json::Value typeToJSON(const TypeDesc *type, int depth);

} // namespace tolvan
