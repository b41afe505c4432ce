#include "display/views/type_views.h"

#include "display/views/builtin_type_names.h"
#include "display/views/json_text.h"

namespace tolvan {

using llvm::json::Array;
using llvm::json::Object;
using llvm::json::Value;

const char *builtinName(BuiltinKind id) {
  uint32_t n = static_cast<uint32_t>(id);
  return n < kBuiltinKindCount ? builtinTypeNames[n].name : "";
}

const TypeDesc *withoutTypedefs(const TypeDesc *type) {
  while (type && type->kind == TypeKind::Typedef)
    type = reinterpret_cast<const TypedefTypeDesc *>(type)->typedefDecl->underlyingType;
  return type;
}

const TypeDesc *layoutType(const TypeDesc *type) {
  while (type) {
    if (type->kind == TypeKind::Typedef)
      type = reinterpret_cast<const TypedefTypeDesc *>(type)->typedefDecl->underlyingType;
    else if (type->kind == TypeKind::Enum)
      type = reinterpret_cast<const EnumTypeDesc *>(type)->enumDecl->underlyingType;
    else
      break;
  }
  return type;
}

bool isTextCharacter(BuiltinKind id) {
  switch (id) {
  case BuiltinKind::CharUnsigned:
  case BuiltinKind::WCharUnsigned:
  case BuiltinKind::Char16:
  case BuiltinKind::Char32:
  case BuiltinKind::CharSigned:
  case BuiltinKind::SChar:
  case BuiltinKind::WCharSigned:
    return true;
  default:
    return false;
  }
}

const char *tagKindWord(TagKind tag) {
  static constexpr const char *kWords[] = {"struct", "interface", "union", "class", "enum"};
  uint32_t n = static_cast<uint32_t>(tag);
  return n < std::size(kWords) ? kWords[n] : "";
}

Value typeToJSON(const TypeDesc *type, int depth) {
  if (!type)
    return nullptr;
  switch (type->kind) {
  case TypeKind::Basic: {
    const auto &t = *reinterpret_cast<const BasicTypeDesc *>(type);
    return Object{{"kind", builtinName(t.builtinKind)}, {"type", "basic"}};
  }
  case TypeKind::Function: {
    const auto &t = *reinterpret_cast<const FunctionTypeDesc *>(type);
    Array params;
    params.reserve(t.params ? t.paramCount : 0);
    for (uint64_t i = 0; t.params && i < t.paramCount; ++i)
      params.push_back(typeToJSON(t.params[i].type, depth));
    return Object{{"params", std::move(params)},
                  {"retType", typeToJSON(t.retType, depth)},
                  {"type", "function"}};
  }
  case TypeKind::Record: {
    const RecordDecl *decl = reinterpret_cast<const RecordTypeDesc *>(type)->recordDecl;
    if (!decl)
      return "unknown record";
    Array members;
    if (depth == 0 && decl->fields)
      members.reserve(decl->fieldCount);
    if (depth == 0)
      for (uint64_t i = 0; decl->fields && i < decl->fieldCount; ++i)
        members.push_back(typeToJSON(decl->fields[i]->type, 1));
    return Object{{"members", std::move(members)},
                  {"name", jsonText(decl->header.name)},
                  {"tagKind", tagKindWord(decl->tagKind)},
                  {"type", "record"}};
  }
  case TypeKind::Pointer:
    return Object{
        {"baseType", typeToJSON(reinterpret_cast<const PointerTypeDesc *>(type)->pointee, depth)},
        {"type", "pointer"}};
  case TypeKind::Typedef: {
    const TypedefDecl *decl = reinterpret_cast<const TypedefTypeDesc *>(type)->typedefDecl;
    return Object{{"baseType", typeToJSON(decl->underlyingType, depth)},
                  {"name", jsonText(decl->header.name)},
                  {"type", "typedef"}};
  }
  case TypeKind::Enum: {
    const EnumDecl *decl = reinterpret_cast<const EnumTypeDesc *>(type)->enumDecl;
    Array enumerators;
    enumerators.reserve(decl->enumerators ? decl->enumeratorCount : 0);
    for (uint64_t i = 0; decl->enumerators && i < decl->enumeratorCount; ++i)
      enumerators.push_back(Object{{"name", jsonText(decl->enumerators[i]->header.name)},
                                   {"value", decl->enumerators[i]->value}});
    return Object{{"baseType", typeToJSON(decl->underlyingType, depth)},
                  {"enumerator", std::move(enumerators)},
                  {"name", jsonText(decl->header.name)},
                  {"type", "enum"}};
  }
  case TypeKind::Array: {
    const auto &t = *reinterpret_cast<const ArrayTypeDesc *>(type);
    return Object{
        {"baseType", typeToJSON(t.element, depth)}, {"length", t.length}, {"type", "array"}};
  }
  }
  // No other kind occurs in the compiler's output.
  return nullptr;
}

} // namespace tolvan
