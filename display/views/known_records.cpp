#include "display/views/known_records.h"

#include "display/views/identifiers.h"
#include "recorder/calls/builtin_functions.h"
#include "recorder/memory/block_inspection.h"
#include "recorder/memory/memory_blocks.h"
#include "store/shared_record.h"
#include "tolvan/link_module.h"
#include "tolvan/metadata.h"

#include <mutex>
#include <unordered_set>
#include <vector>

namespace tolvan {

namespace {

// Every declaration and type that the views can reach from the process's roots. A worklist, not
// recursion: type graphs refer to themselves through pointers and can be deep.
class RecordGraph {
public:
  std::unordered_set<uint64_t> decls, types;

  void addDecl(const DeclDesc *d) {
    if (d && decls.insert(reinterpret_cast<uint64_t>(d)).second)
      pendingDecls.push_back(d);
  }
  void addType(const TypeDesc *t) {
    if (t && types.insert(reinterpret_cast<uint64_t>(t)).second)
      pendingTypes.push_back(t);
  }
  template <typename D> void addDecls(const D *const *array, uint64_t count) {
    for (uint64_t i = 0; array && i < count; ++i)
      addDecl(reinterpret_cast<const DeclDesc *>(array[i]));
  }
  void addFiles(const SourceFile *const *files, uint64_t count) {
    for (uint64_t i = 0; files && i < count; ++i)
      if (files[i])
        addDecls(files[i]->decls, files[i]->declCount);
  }
  void addBox(const FuncBox *box) {
    if (box)
      addDecl(reinterpret_cast<const DeclDesc *>(box->decl));
  }
  void addCall(const CallExpr *c) {
    if (!c)
      return;
    addBox(c->caller);
    addBox(c->callee);
    for (uint64_t i = 0; c->extraArgs && i < c->extraArgCount; ++i)
      addType(c->extraArgs[i].type);
  }

  void run() {
    while (!pendingDecls.empty() || !pendingTypes.empty()) {
      if (!pendingDecls.empty()) {
        const DeclDesc *d = pendingDecls.back();
        pendingDecls.pop_back();
        visitDecl(d);
      } else {
        const TypeDesc *t = pendingTypes.back();
        pendingTypes.pop_back();
        visitType(t);
      }
    }
  }

private:
  std::vector<const DeclDesc *> pendingDecls;
  std::vector<const TypeDesc *> pendingTypes;

  template <typename R> static const R &as(const DeclDesc *d) {
    return *reinterpret_cast<const R *>(d);
  }
  template <typename R> static const R &as(const TypeDesc *t) {
    return *reinterpret_cast<const R *>(t);
  }

  void visitDecl(const DeclDesc *d) {
    switch (d->kind) {
    case DeclKind::BaseFieldDecl:
    case DeclKind::FieldDecl:
      addType(as<FieldDecl>(d).type);
      break;
    case DeclKind::EnumDecl: {
      const auto &e = as<EnumDecl>(d);
      addType(e.underlyingType);
      addDecls(e.enumerators, e.enumeratorCount);
      break;
    }
    case DeclKind::FunctionDecl: {
      const auto &f = as<FunctionDecl>(d);
      addType(f.type);
      addBox(f.box);
      if (f.classRef) {
        addType(f.classRef->classType);
        addDecl(reinterpret_cast<const DeclDesc *>(f.classRef->classDecl));
      }
      addDecls(f.params, f.paramCount);
      for (uint64_t i = 0; f.stmts && i < f.stmtCount; ++i) {
        const StmtDesc *s = f.stmts[i];
        if (!s)
          continue;
        if (s->kind == StmtKind::CallExpr)
          addCall(reinterpret_cast<const CallExpr *>(s));
        else
          addDecl(reinterpret_cast<const DeclRefExpr *>(s)->parentDecl);
      }
      break;
    }
    case DeclKind::RecordDecl: {
      const auto &r = as<RecordDecl>(d);
      addDecls(r.fields, r.fieldCount);
      break;
    }
    case DeclKind::TypedefDecl:
      addType(as<TypedefDecl>(d).underlyingType);
      break;
    case DeclKind::GlobalVarDecl: {
      const auto &g = as<GlobalVarDecl>(d);
      if (g.varRef)
        addDecl(reinterpret_cast<const DeclDesc *>(g.varRef->decl));
      addCall(g.ctor);
      break;
    }
    default:
      break;
    }
  }

  void visitType(const TypeDesc *t) {
    switch (t->kind) {
    case TypeKind::Function: {
      const auto &f = as<FunctionTypeDesc>(t);
      addType(f.retType);
      for (uint64_t i = 0; f.params && i < f.paramCount; ++i)
        addType(f.params[i].type);
      break;
    }
    case TypeKind::Record:
      addDecl(reinterpret_cast<const DeclDesc *>(as<RecordTypeDesc>(t).recordDecl));
      break;
    case TypeKind::Pointer:
      addType(as<PointerTypeDesc>(t).pointee);
      break;
    case TypeKind::Typedef:
      addDecl(reinterpret_cast<const DeclDesc *>(as<TypedefTypeDesc>(t).typedefDecl));
      break;
    case TypeKind::Enum:
      addDecl(reinterpret_cast<const DeclDesc *>(as<EnumTypeDesc>(t).enumDecl));
      break;
    case TypeKind::Array:
      addType(as<ArrayTypeDesc>(t).element);
      break;
    default:
      break;
    }
  }
};

struct KnownRecords {
  const SharedRecord *record = nullptr;
  const LinkModule *firstModule = nullptr;
  uint64_t moduleCount = 0;
  RecordGraph graph;
};

std::mutex knownLock;
KnownRecords *known; // guarded by knownLock; replaced, never freed while in use

uint64_t countModules() {
  uint64_t n = 0;
  for (const LinkModule *m = sharedRecord->modules; m; m = m->next)
    ++n;
  return n;
}

// The set for the current record and module chain; built on first use. Caller holds knownLock.
const RecordGraph &currentGraph() {
  uint64_t moduleCount = countModules();
  if (known && known->record == sharedRecord && known->firstModule == sharedRecord->modules &&
      known->moduleCount == moduleCount)
    return known->graph;
  auto *fresh = new KnownRecords;
  fresh->record = sharedRecord;
  fresh->firstModule = sharedRecord->modules;
  fresh->moduleCount = moduleCount;
  RecordGraph &g = fresh->graph;
  for (const BuiltinFunction &b : builtinFunctions) {
    g.addDecl(&b.decl.header);
    g.addCall(&b.callExpr);
  }
  for (const LinkModule *m = sharedRecord->modules; m; m = m->next) {
    g.addFiles(m->compiledFiles, m->compiledFileCount);
    g.addFiles(m->sharedFiles, m->sharedFileCount);
    for (const FuncBox *box = m->funcBoxes; box && box != m->funcBoxesEnd; ++box)
      g.addBox(box);
  }
  g.run();
  delete known;
  known = fresh;
  return known->graph;
}

bool sameBlock(const MemoryBlock &a, const MemoryBlock &b) {
  return a.kind == b.kind && a.start == b.start && a.end == b.end &&
         a.birthMoment == b.birthMoment && a.deathMoment == b.deathMoment &&
         a.shadowIndex == b.shadowIndex;
}

} // namespace

bool isKnownRecord(int32_t code, uint64_t address) {
  if (code != DeclHandle && code != TypeHandle)
    return false;
  if (address == 0)
    return true;
  if (!sharedRecord) // no run, so no records (a decoder driven on its own)
    return false;
  std::lock_guard<std::mutex> guard(knownLock);
  const RecordGraph &g = currentGraph();
  return (code == DeclHandle ? g.decls : g.types).count(address) != 0;
}

bool isRegisteredBlock(const MemoryBlock &block) {
  if (block.kind == MappedRegion)
    return isForkedReadOnlyRegion(block);
  if (!sharedRecord || (block.kind != ShadowStack && block.kind != Heap && block.kind != Static))
    return false;
  SharedRecord &r = *sharedRecord;
  {
    SpinLockGuard guard(r.liveBlocks.lock);
    auto *node = r.liveBlocks.find(block.start);
    if (node != r.liveBlocks.nil && sameBlock(node->record, block))
      return true;
  }
  SpinLockGuard guard(r.deadBlocks.lock);
  auto *node = r.deadBlocks.find(StartAndBirth{block.start, block.birthMoment});
  return node != r.deadBlocks.nil && sameBlock(node->record, block);
}

} // namespace tolvan
