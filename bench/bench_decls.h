//===- bench/bench_decls.h - Hand-made declarations and types for the view benchmarks -------===//
#pragma once

#include "tolvan/metadata.h"

namespace tolvan::bench {

/// A declaration header of `kind` named `name`, at one made-up place in one made-up file.
inline DeclDesc named(DeclKind kind, const char *name) {
  DeclDesc d{};
  d.kind = kind;
  d.name = name;
  d.locRange = LocRange{0, "bench.cc", 10, 20};
  return d;
}

inline constexpr BasicTypeDesc voidType{{TypeKind::Basic, 0}, BuiltinKind::Void};
inline constexpr BasicTypeDesc intType{{TypeKind::Basic, 32}, BuiltinKind::Int};
inline constexpr BasicTypeDesc longType{{TypeKind::Basic, 64}, BuiltinKind::Long};
inline constexpr BasicTypeDesc doubleType{{TypeKind::Basic, 64}, BuiltinKind::Double};
inline constexpr BasicTypeDesc charType{{TypeKind::Basic, 8}, BuiltinKind::CharSigned};

} // namespace tolvan::bench
