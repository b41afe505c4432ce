//===- tests/unit/display_test_records.h - Hand-made metadata records for the view tests ----===//
//
// Builds the compiler's records (types, declarations, statements, boxes, a module) in memory
// owned by the kit, so every test describes the shapes it needs in a few lines. Pointers handed
// out stay valid for the kit's lifetime.
//
//===----------------------------------------------------------------------------------------===//
#pragma once

#include "recorder/calls/module_linking.h"
#include "recorder/runtime_state.h"
#include "startup/runtime.h"
#include "store/shared_record.h"
#include "tolvan/link_module.h"
#include "tolvan/metadata.h"

#include "llvm/Support/JSON.h"
#include "llvm/Support/raw_ostream.h"

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace tolvan::test {

/// Compact JSON text of a value, as every view is written.
inline std::string jsonOf(const llvm::json::Value &v) {
  std::string s;
  llvm::raw_string_ostream os(s);
  os << v;
  return os.str();
}

struct FieldShape {
  const char *name;
  const TypeDesc *type;
  uint32_t bitOffset;
  uint32_t bitWidth; ///< 0: the type's own size, a plain field
  bool isBase = false;
};

struct EnumeratorShape {
  const char *name;
  uint64_t value;
};

struct ParamShape {
  const TypeDesc *type;
  ArgPassKind passKind = ArgPassKind::Direct;
};

class MetadataKit {
public:
  template <typename T> T *make(const T &value) {
    auto p = std::make_shared<T>(value);
    store.push_back(p);
    return p.get();
  }
  template <typename T> const T *const *pointers(std::vector<const T *> items) {
    auto p = std::make_shared<std::vector<const T *>>(std::move(items));
    store.push_back(p);
    return p->empty() ? nullptr : p->data();
  }

  static LocRange range(const char *path, uint32_t begin, uint32_t end) {
    return LocRange{0, path, begin, end};
  }
  static DeclDesc header(DeclKind kind, const char *name, LocRange where = range("a.c", 1, 2)) {
    DeclDesc d{};
    d.kind = kind;
    d.locRange = where;
    d.name = name;
    return d;
  }

  const TypeDesc *basic(BuiltinKind id, uint32_t bits) {
    return &make(BasicTypeDesc{{TypeKind::Basic, bits}, id})->header;
  }
  const TypeDesc *intType() { return basic(BuiltinKind::Int, 32); }
  const TypeDesc *pointer(const TypeDesc *pointee) {
    return &make(PointerTypeDesc{{TypeKind::Pointer, 64}, pointee})->header;
  }
  const TypeDesc *array(const TypeDesc *element, uint32_t length) {
    return &make(ArrayTypeDesc{{TypeKind::Array, element->sizeBits * length}, element, length})
                ->header;
  }
  const TypeDesc *typedefOf(const char *name, const TypeDesc *underlying) {
    auto *decl = make(TypedefDecl{header(DeclKind::TypedefDecl, name), underlying});
    return &make(TypedefTypeDesc{{TypeKind::Typedef, underlying->sizeBits}, decl})->header;
  }
  const EnumDecl *enumDecl(const char *name, const TypeDesc *underlying,
                           std::initializer_list<EnumeratorShape> enumerators) {
    std::vector<const EnumConstantDecl *> list;
    for (const EnumeratorShape &e : enumerators)
      list.push_back(make(EnumConstantDecl{header(DeclKind::EnumConstantDecl, e.name), e.value}));
    uint64_t count = list.size();
    return make(
        EnumDecl{header(DeclKind::EnumDecl, name), underlying, pointers(std::move(list)), count});
  }
  const TypeDesc *enumOf(const EnumDecl *decl) {
    return &make(EnumTypeDesc{{TypeKind::Enum, decl->underlyingType->sizeBits}, decl})->header;
  }
  const RecordDecl *recordDecl(const char *name, TagKind tag,
                               std::initializer_list<FieldShape> fields) {
    std::vector<const FieldDecl *> list;
    for (const FieldShape &f : fields)
      list.push_back(
          make(FieldDecl{header(f.isBase ? DeclKind::BaseFieldDecl : DeclKind::FieldDecl, f.name),
                         f.type, f.bitOffset, f.bitWidth ? f.bitWidth : f.type->sizeBits}));
    uint64_t count = list.size();
    return make(
        RecordDecl{header(DeclKind::RecordDecl, name), tag, 0, pointers(std::move(list)), count});
  }
  const TypeDesc *recordOf(const RecordDecl *decl, uint32_t sizeBits) {
    return &make(RecordTypeDesc{{TypeKind::Record, sizeBits}, decl})->header;
  }
  const TypeDesc *record(const char *name, uint32_t sizeBits,
                         std::initializer_list<FieldShape> fields) {
    return recordOf(recordDecl(name, TagKind::Struct, fields), sizeBits);
  }
  const TypeDesc *functionType(ParamShape ret, std::initializer_list<ParamShape> params) {
    std::vector<ParamType> list;
    for (const ParamShape &p : params)
      list.push_back(ParamType{p.type, p.passKind, {}});
    auto stored = std::make_shared<std::vector<ParamType>>(std::move(list));
    store.push_back(stored);
    FunctionTypeDesc t{};
    t.header = {TypeKind::Function, 0};
    t.retType = ret.type;
    t.retPassKind = ret.passKind;
    t.params = stored->empty() ? nullptr : stored->data();
    t.paramCount = stored->size();
    return &make(t)->header;
  }
  const ParamType *paramTypes(std::initializer_list<ParamShape> params) {
    std::vector<ParamType> list;
    for (const ParamShape &p : params)
      list.push_back(ParamType{p.type, p.passKind, {}});
    auto stored = std::make_shared<std::vector<ParamType>>(std::move(list));
    store.push_back(stored);
    return stored->data();
  }
  const LocalVarDecl *param(const char *name) {
    LocalVarDecl d{};
    d.header = header(DeclKind::LocalVarDecl, name);
    d.isParam = 1;
    return make(d);
  }

private:
  std::vector<std::shared_ptr<void>> store;
};

/// A module of `n` boxes linked into a fresh runtime: slot numbers, the function index and the
/// module chain are as start-up leaves them. Box i's function address is `addresses[i]` when
/// given, else a distinct fake one.
struct TestModule {
  std::vector<FuncBox> boxes;
  std::vector<FunctionDecl> decls;
  std::vector<const SourceFile *> fileTable;
  LinkModule module{};

  explicit TestModule(size_t n) : boxes(n), decls(n) {
    for (size_t i = 0; i < n; ++i) {
      decls[i].header.kind = DeclKind::FunctionDecl;
      decls[i].box = &boxes[i];
      boxes[i].module = &module;
      boxes[i].decl = &decls[i];
      boxes[i].address = 0x10000 + 0x100 * i;
      boxes[i].flags = FuncBox::Recorded;
    }
  }

  /// Chains the module and indexes its boxes; call once the boxes and files are filled in.
  void link() {
    module.version = 3001002;
    module.funcBoxes = boxes.data();
    module.funcBoxesEnd = boxes.data() + boxes.size();
    module.compiledFiles = fileTable.empty() ? nullptr : fileTable.data();
    module.compiledFileCount = fileTable.size();
    chainModule(&module, "test-module");
    indexChainedModules();
  }
};

/// A fresh runtime as the unit tests start it, with memory recorded.
inline void startTestRuntime() {
  initRuntime(R"({"mode":"Debug","version":3001002})");
  runtimeState->setState(Recording);
}

} // namespace tolvan::test
