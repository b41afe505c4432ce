#include "recorder/calls/builtin_functions.h"

namespace tolvan {

namespace {

constexpr BasicTypeDesc intType = {{TypeKind::Basic, 32}, BuiltinKind::Int};
constexpr BasicTypeDesc voidType = {{TypeKind::Basic, 0}, BuiltinKind::Void};
// "Process" returns the exit status; the constructor tables return nothing.
constexpr FunctionTypeDesc processType = {
    .header = {TypeKind::Function, 0}, .retType = &intType.header, .retPassKind = ArgPassKind::Direct};
constexpr FunctionTypeDesc initTableType = {
    .header = {TypeKind::Function, 0}, .retType = &voidType.header, .retPassKind = ArgPassKind::Ignore};


} // namespace

constexpr BuiltinFunction builtinFunctions[3] = {
    {.decl = {.header = {.kind = DeclKind::FunctionDecl, .name = "Process"},
              .type = &processType.header,
              .box = &builtinFunctions[BuiltinProcess].box,
              .mangleName = "Process"},
     .box = {.decl = &builtinFunctions[BuiltinProcess].decl},
     .callExpr = {.callee = &builtinFunctions[BuiltinProcess].box, .valueSize = 4}},
    {.decl = {.header = {.kind = DeclKind::FunctionDecl, .name = "GlobalCtors"},
              .type = &initTableType.header,
              .box = &builtinFunctions[BuiltinGlobalCtors].box,
              .mangleName = "GlobalCtors"},
     .box = {.decl = &builtinFunctions[BuiltinGlobalCtors].decl},
     .callExpr = {.caller = &builtinFunctions[BuiltinProcess].box,
                  .callee = &builtinFunctions[BuiltinGlobalCtors].box}},
    {.decl = {.header = {.kind = DeclKind::FunctionDecl, .name = "GlobalDtors"},
              .type = &initTableType.header,
              .box = &builtinFunctions[BuiltinGlobalDtors].box,
              .mangleName = "GlobalDtors"},
     .box = {.decl = &builtinFunctions[BuiltinGlobalDtors].decl},
     .callExpr = {.caller = &builtinFunctions[BuiltinProcess].box,
                  .callee = &builtinFunctions[BuiltinGlobalDtors].box}},
};

} // namespace tolvan
