/*
 * Turns the compiler's declaration, statement and source range records into JSON objects.
 * declToJSON picks the layout from the kind in the shared header, casts the header to the larger
 * record that starts with it, and adds that kind's keys to the common ones from declObject. Other
 * declarations are written as handles and never expanded, so a function that calls itself causes
 * no recursion here. Only a function's statements and a global's constructor call are nested as
 * full objects.
 */
#include "display/views/decl_views.h"

#include "display/views/identifiers.h"
#include "display/views/json_text.h"
#include "display/views/type_views.h"
#include "recorder/calls/module_linking.h"

namespace tolvan {

using llvm::json::Array;
using llvm::json::Object;
using llvm::json::Value;

namespace {

Value declHandle(const void *decl) {
  return encodeHandle(DeclHandle, reinterpret_cast<uint64_t>(decl));
}

// Passes a missing box on as null, which callExprToJSON then writes as the null-address handle
// instead of reading through it.
const FunctionDecl *declOfBox(const FuncBox *box) { return box ? box->decl : nullptr; }

// The header's three keys that every declaration object has.
Object declObject(const char *kind, const DeclDesc &header) {
  return Object{{"kind", kind},
                {"locRange", locRangeToJSON(header.locRange)},
                {"name", jsonText(header.name)}};
}

// The kind decides the cast: whatever is not a CallExpr is read as a DeclRefExpr, member
// expressions included. A statement kind with another layout needs its own branch before that
// second cast.
Value statementToJSON(const StmtDesc &stmt) {
  if (stmt.kind == StmtKind::CallExpr)
    return callExprToJSON(reinterpret_cast<const CallExpr &>(stmt));
  const auto &ref = reinterpret_cast<const DeclRefExpr &>(stmt);
  return Object{{"address", reinterpret_cast<uint64_t>(&stmt)},
                {"kind", stmt.kind == StmtKind::MemberExpr ? "MemberExpr" : "DeclRefExpr"},
                {"locRange", locRangeToJSON(stmt.locRange)},
                {"parentDecl", declHandle(ref.parentDecl)}};
}

Value functionToJSON(const FunctionDecl &d) {
  // Every declaration of a function shows the one its box names; the format never leaves a
  // FunctionDecl's box or the box's declaration null.
  const FunctionDecl &f = d.box && d.box->decl ? *d.box->decl : d;
  // The count belongs to the box, so it is looked up through the record passed in and is the same
  // for each declaration sharing that box.
  uint64_t calledCount = d.box ? funcInfoToSlot(d.box).callCount : 0;
  Array stmts;
  stmts.reserve(f.stmts ? f.stmtCount : 0);
  // A null array counts as empty whatever stmtCount says; the reserve above makes the same test.
  for (uint64_t i = 0; f.stmts && i < f.stmtCount; ++i)
    stmts.push_back(statementToJSON(*f.stmts[i]));
  Object o = declObject("FunctionDecl", f.header);
  o["calledCount"] = calledCount;
  // A function without a classRef gets JSON null here, not the handle of the null address.
  o["classDecl"] = f.classRef ? declHandle(f.classRef->classDecl) : Value(nullptr);
  o["isDef"] = f.isDef != 0;
  o["mangleName"] = jsonText(f.mangleName);
  o["params"] = declHandlesToJSON(f.params, f.paramCount);
  o["stmts"] = std::move(stmts);
  return o;
}

Value globalToJSON(const GlobalVarDecl &d) {
  // Falls back to the record itself when either link is null, so the reads below have a valid
  // record in both cases.
  const GlobalVarDecl &g = d.varRef && d.varRef->decl ? *d.varRef->decl : d;
  Object o = declObject("GlobalVarDecl", g.header);
  o["ctor"] = d.ctor ? callExprToJSON(*d.ctor) : Value(nullptr);
  o["isDef"] = g.isDef != 0;
  o["mangleName"] = jsonText(g.mangleName);
  return o;
}

} // namespace

Value locRangeToJSON(const LocRange &range) {
  return Object{{"begin", range.begin}, {"end", range.end}, {"path", jsonText(range.path)}};
}

// A null array gives an empty list whatever the count, while a null element keeps its place as the
// null-address handle, so positions still match the source array.
Value declHandlesToJSON(const DeclDesc *const *decls, uint64_t count) {
  Array handles;
  if (decls) {
    handles.reserve(count);
    for (uint64_t i = 0; i < count; ++i)
      handles.push_back(declHandle(decls[i]));
  }
  return handles;
}

Value callExprToJSON(const CallExpr &call) {
  return Object{{"address", reinterpret_cast<uint64_t>(&call)},
                {"calleeDecl", declHandle(declOfBox(call.callee))},
                {"kind", "CallExpr"},
                {"locRange", locRangeToJSON(call.locRange)},
                {"parentDecl", declHandle(declOfBox(call.caller))}};
}

Value declToJSON(const DeclDesc *decl) {
  if (!decl)
    return nullptr;
  const DeclDesc &d = *decl;
  // The kind is the only evidence of which record surrounds the header, so each cast below must
  // stay under its own case; a wrong pairing would read fields at the wrong offsets.
  switch (d.kind) {
  case DeclKind::BaseFieldDecl:
  // Base classes and ordinary fields share the "FieldDecl" kind in the output; isBase alone tells
  // them apart.
  case DeclKind::FieldDecl: {
    Object o = declObject("FieldDecl", d);
    o["isBase"] = d.kind == DeclKind::BaseFieldDecl;
    return o;
  }
  case DeclKind::EnumDecl: {
    const auto &e = reinterpret_cast<const EnumDecl &>(d);
    Object o = declObject("EnumDecl", d);
    o["elements"] = declHandlesToJSON(e.enumerators, e.enumeratorCount);
    return o;
  }
  case DeclKind::EnumConstantDecl: {
    Object o = declObject("EnumConstantDecl", d);
    o["value"] = reinterpret_cast<const EnumConstantDecl &>(d).value;
    return o;
  }
  case DeclKind::FunctionDecl:
    return functionToJSON(reinterpret_cast<const FunctionDecl &>(d));
  case DeclKind::RecordDecl: {
    const auto &r = reinterpret_cast<const RecordDecl &>(d);
    Object o = declObject("RecordDecl", d);
    o["fields"] = declHandlesToJSON(r.fields, r.fieldCount);
    o["tagKind"] = tagKindWord(r.tagKind);
    return o;
  }
  case DeclKind::TypedefDecl:
    return declObject("TypedefDecl", d);
  case DeclKind::LocalVarDecl: {
    Object o = declObject("LocalVarDecl", d);
    o["isParam"] = reinterpret_cast<const LocalVarDecl &>(d).isParam != 0;
    return o;
  }
  case DeclKind::GlobalVarDecl:
    return globalToJSON(reinterpret_cast<const GlobalVarDecl &>(d));
  }
  // No other kind occurs in the compiler's output.
  return nullptr;
}

} // namespace tolvan
