//===- display/views/builtin_type_names.h - Names of the builtin type ids -------------------===//
//
// The text of every `BuiltinKind`, as the views write it for the "kind" of a basic type.
//
//===----------------------------------------------------------------------------------------===//
#pragma once

#include "tolvan/metadata.h"

#include <cstddef>
#include <cstdint>

namespace tolvan {

/// One entry of `builtinTypeNames` (16 bytes). The entry carries its id twice, as the table's
/// format has it; the name of id n is always entry n.
struct BuiltinTypeName {
  uint32_t id;         ///< +0
  uint32_t repeatedId; ///< +4: the same number as `id`
  const char *name;    ///< +8
};
static_assert(sizeof(BuiltinTypeName) == 16);
static_assert(offsetof(BuiltinTypeName, id) == 0);
static_assert(offsetof(BuiltinTypeName, repeatedId) == 4);
static_assert(offsetof(BuiltinTypeName, name) == 8);

/// Every builtin type id, 0 to 237, in id order. Ids 167/178 share "char" and 169/180 share
/// "wchar_t": the pair differs only in the signedness the target gives the type.
extern const BuiltinTypeName builtinTypeNames[kBuiltinKindCount];

} // namespace tolvan
