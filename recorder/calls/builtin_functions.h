//===- recorder/calls/builtin_functions.h - "Process", "GlobalCtors" and "GlobalDtors" ------------===//
#pragma once

#include "tolvan/link_module.h"
#include "tolvan/metadata.h"

namespace tolvan {

/// The slot numbers of the built-in functions, which are also their indices below.
enum BuiltinId : uint32_t { BuiltinProcess = 0, BuiltinGlobalCtors = 1, BuiltinGlobalDtors = 2 };

/// A built-in function's declaration, box and call expression. Their frames are pushed directly,
/// never through the gate.
struct BuiltinFunction {
  FunctionDecl decl;
  FuncBox box;
  CallExpr callExpr;
};

/// In read-only data, indexed by BuiltinId.
extern const BuiltinFunction builtinFunctions[3];

} // namespace tolvan
