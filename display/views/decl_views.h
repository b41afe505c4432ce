//===- display/views/decl_views.h - Source ranges, declarations and call sites as JSON ------===//
//
// The writers read the compiler's records in place (and, for a function's call count, its
// FunctionSlot) and keep no state; the server's worker threads call them at the same time. Every
// reference to another declaration is written as its DeclHandle identifier, the handle of the
// null address where the reference is absent.
//
//===----------------------------------------------------------------------------------------===//
#pragma once

#include "tolvan/link_module.h"
#include "tolvan/metadata.h"

#include "llvm/Support/JSON.h"

#include <cstdint>
#include <type_traits>

namespace tolvan {

/// {"begin", "end", "path"}; the path hash is not written.
llvm::json::Value locRangeToJSON(const LocRange &range);

/// The DeclHandle identifiers of `count` declarations, in array order.
llvm::json::Value declHandlesToJSON(const DeclDesc *const *decls, uint64_t count);

/// The same for an array of a declaration kind (fields, enumerators, parameters), each of which
/// begins with its DeclDesc header.
template <typename D> llvm::json::Value declHandlesToJSON(const D *const *decls, uint64_t count) {
  static_assert(std::is_standard_layout_v<D> && offsetof(D, header) == 0);
  return declHandlesToJSON(reinterpret_cast<const DeclDesc *const *>(decls), count);
}

/// {"address", "calleeDecl", "kind": "CallExpr", "locRange", "parentDecl"} of a call site.
llvm::json::Value callExprToJSON(const CallExpr &call);

/// The object of a declaration by its kind; JSON null for a null pointer. A function is written
/// from the declaration its box names, with the box's call count; a global variable from the
/// declaration its varRef names, with its own constructor call.
llvm::json::Value declToJSON(const DeclDesc *decl);

} // namespace tolvan
