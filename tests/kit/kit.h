//===- tests/kit/kit.h - Stand-in for the instrumenting compiler's output -------------------===//
//
// A test program or test shared library is plain C++ built with tolvan_kit_program or
// tolvan_kit_library, or linked to the Tolvan::Kit target (cmake/kit.cmake; an installed copy has
// them through find_package(Tolvan)). With the macros below it declares what the
// instrumenting compiler would emit for it, and the kit makes the records the library reads:
//
//   #include "kit/kit.h"
//   TOLVAN_KIT_MODULE();                       // the module's tolvan.LinkModule (once per module)
//   static int add(int a, int b) { return a + b; }
//   TOLVAN_KIT_FUNCTION(add, tolvan::FuncBox::Recorded | tolvan::FuncBox::Instrumented, "a", "b");
//   TOLVAN_KIT_EXTERN_FUNCTION(strlen, 0);     // a C library function's box
//   int counter;
//   TOLVAN_KIT_GLOBAL(counter);
//   TOLVAN_KIT_FILE(mainFile, "main.cpp", TOLVAN_KIT_DECL(add), TOLVAN_KIT_DECL(counter));
//   ... TOLVAN_KIT_CALL(&TOLVAN_KIT_BOX(run), add, 1, 2) ...   // a call through tolvan.callFrame
//
// Timing: the library's constructor links the modules before the program's own initialisers
// run, so every record here is constant-initialised data. Each kind of record goes to its own
// linker section, per module (a module is an executable or a shared library), and the module
// record points at the sections' bounds, so declarations anywhere in a module's sources gather
// into contiguous tables; with -fno-toplevel-reorder (set by Tolvan::Kit) a table lists
// its entries in declaration order within a source file and source files in link order.
//
// What a count (files, globals) or a run-time address (C library functions) needs is completed
// in `tolvan.InitExternFuncBoxes`, which the library calls once, right after chaining the
// modules and before anything reads them: the kit's version walks the chain from its own module
// and completes each kit module. It fills in the C library boxes' addresses, counts the file and
// global tables, sorts the file tables by path hash, and checks that every record was already
// initialised, ending the process with status 99 if one was not.
//
// Every macro that adds to a module's tables has an _IN form that takes a module tag first; the
// plain forms use the tag `main`, the module that TOLVAN_KIT_MODULE exports. Tagged modules made
// with TOLVAN_KIT_LOCAL_MODULE_IN are not exported, so one binary (a unit test) can hold several;
// complete them with tolvan::kit::completeModule. The declaring macros are used at namespace
// scope and name functions and variables by unqualified identifiers (TOLVAN_KIT_BOX(id) and
// TOLVAN_KIT_DECL(id) name the records they made); the call macros are expressions.
//
//===----------------------------------------------------------------------------------------===//
#pragma once

// Without its flags a module would still build, and be recorded with tables out of order or not
// be found by the library at all.
#ifndef TOLVAN_KIT_FLAGS
#error "kit modules are built with tolvan_kit_program(), tolvan_kit_library() or Tolvan::Kit"
#endif

#include "kit/kit_packs.h"
#include "kit/kit_sha256.h"
#include "kit/kit_types.h"
#include "tolvan/interface.h"
#include "tolvan/link_module.h"
#include "tolvan/metadata.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <new>
#include <utility>

#ifndef TOLVAN_KIT_DEFAULT_VERSION
/// The version a module records unless TOLVAN_KIT_MODULE names one (the CMake functions' VERSION
/// argument sets this).
#define TOLVAN_KIT_DEFAULT_VERSION 3001002
#endif

#pragma GCC visibility push(hidden)

namespace tolvan::kit {

/// In a kit module's `reserved72[1]`: the mark that `reserved72[0]` holds its completion routine.
inline constexpr uint64_t kModuleMark = 0x74696b6e61766c6f; // "olvankit"

/// A C library function's box and the function's address, filled in at completion.
struct ExternEntry {
  FuncBox *box;
  CodePointer function;
};

/// The bounds of a module's tables that its record does not hold itself.
struct ModuleTables {
  ExternEntry *externs, *externsEnd;
  const SourceFile **compiledFiles, **compiledFilesEnd;
  const SourceFile **sharedFiles, **sharedFilesEnd;
  GlobalRange *globals, *globalsEnd;
  CallExpr *sites, *sitesEnd;
};

using CompleteRoutine = void (*)(LinkModule &);

constexpr uint64_t versionOr(uint64_t fallback) { return fallback; }
constexpr uint64_t versionOr(uint64_t, uint64_t version) { return version; }

[[noreturn]] inline void notInitialised(const char *what) {
  std::printf("tolvan kit: %s not initialised before the program's initialisers ran\n", what);
  std::fflush(stdout);
  std::_Exit(99);
}

inline void sortByPathHash(const SourceFile **begin, const SourceFile **end) {
  for (const SourceFile **i = begin; i != end; ++i)
    for (const SourceFile **j = i; j != begin && (*(j - 1))->pathHash > (*j)->pathHash; --j)
      std::swap(*(j - 1), *j);
}

inline void completeModuleTables(LinkModule &module, const ModuleTables &tables) {
  for (ExternEntry *e = tables.externs; e != tables.externsEnd; ++e) {
    if (!e->box || !e->function)
      notInitialised("a C library function's box entry was");
    e->box->function = e->function;
    e->box->address = reinterpret_cast<uint64_t>(e->function);
  }
  // A dynamically initialised record would still be zero here: the library runs this from its
  // constructor, before the program's own initialisers.
  for (FuncBox *box = module.funcBoxes; box != module.funcBoxesEnd; ++box)
    if (box->module != &module || !box->function || !box->address || !box->packArgs ||
        !box->packResult)
      notInitialised("a function box was");
  for (GlobalInitEntry *e = module.globalCtors; e != module.globalCtorsEnd; ++e)
    if (!e->function)
      notInitialised("a constructor entry was");
  for (GlobalInitEntry *e = module.globalDtors; e != module.globalDtorsEnd; ++e)
    if (!e->function)
      notInitialised("a destructor entry was");
  for (GlobalRange *g = tables.globals; g != tables.globalsEnd; ++g)
    if (!g->start || g->end < g->start)
      notInitialised("a global range was");
  for (CallExpr *c = tables.sites; c != tables.sitesEnd; ++c)
    if (!c->keyRange.path || (c->callee && !c->packArgs))
      notInitialised("a call expression was");
  for (const SourceFile **f = tables.compiledFiles; f != tables.compiledFilesEnd; ++f)
    if (!*f)
      notInitialised("a source file entry was");
  for (const SourceFile **f = tables.sharedFiles; f != tables.sharedFilesEnd; ++f)
    if (!*f)
      notInitialised("a source file entry was");

  sortByPathHash(tables.compiledFiles, tables.compiledFilesEnd);
  sortByPathHash(tables.sharedFiles, tables.sharedFilesEnd);
  module.compiledFiles = tables.compiledFiles;
  module.compiledFileCount = static_cast<uint64_t>(tables.compiledFilesEnd - tables.compiledFiles);
  module.sharedFiles = tables.sharedFiles;
  module.sharedFileCount = static_cast<uint64_t>(tables.sharedFilesEnd - tables.sharedFiles);
  module.globals = tables.globals;
  module.globalCount = static_cast<uint64_t>(tables.globalsEnd - tables.globals);
}

/// Completes one kit module; does nothing for a record that the kit did not make.
inline void completeModule(LinkModule &module) {
  if (module.reserved72[1] == kModuleMark)
    reinterpret_cast<CompleteRoutine>(module.reserved72[0])(module);
}

/// Completes every module of the chain from `first` on. The library calls the first
/// `tolvan.InitExternFuncBoxes` it finds in load order, which is that of the chain's first module,
/// so walking on from the own module reaches them all.
inline void completeChain(LinkModule *first) {
  for (LinkModule *m = first; m; m = m->next)
    completeModule(*m);
}

/// The declared parameters of a function (without a method's object pointer), named by `names`
/// in order; parameters without a name get the empty one.
template <class F, bool Method, size_t N = Signature<F>::paramCount - (Method ? 1 : 0)>
constexpr std::array<LocalVarDecl, N> paramDecls(LocRange loc,
                                                  std::initializer_list<const char *> names) {
  if (names.size() > N)
    throw "more parameter names than parameters";
  std::array<LocalVarDecl, N> decls = {};
  const char *const *name = names.begin();
  for (size_t i = 0; i < N; ++i) {
    decls[i].header = {DeclKind::LocalVarDecl, 0, loc, 0, i < names.size() ? name[i] : ""};
    decls[i].isParam = 1;
  }
  return decls;
}

template <class F, class Class> constexpr bool firstParamIsObjectPointer() {
  using S = Signature<F>;
  if constexpr (S::paramCount == 0)
    return false;
  else
    return []<class First, class... Rest>(TypeList<First, Rest...>) {
      return std::is_pointer_v<First> &&
             std::is_same_v<std::remove_cv_t<std::remove_pointer_t<First>>, Class>;
    }(typename S::Params{});
}

//===-- Memory hooks ------------------------------------------------------------------------===//
// What instrumented code does around its memory: report each write after it is made, take
// recorded locals from the shadow stack, and report heap blocks as they come into and go out of
// use.

/// Reports a write of all of `object`, after it was made.
template <class T> void recordWrite(const T &object) {
  tolvan_logWrite(const_cast<void *>(static_cast<const void *>(std::addressof(object))), sizeof(T));
}

/// Stores `value` into `target` and reports the write.
template <class T, class V> void store(T &target, V &&value) {
  target = std::forward<V>(value);
  recordWrite(target);
}

/// A value-initialised T on the calling thread's shadow stack, or in `fallback` (sizeof(T)
/// bytes aligned for T) while nothing is recorded. It lasts until the enclosing call through the
/// gate returns.
template <class T> T &shadowLocal(void *fallback) {
  void *storage = tolvan_tnAlloca(sizeof(T), alignof(T));
  T *object = ::new (storage ? storage : fallback) T{};
  recordWrite(*object);
  return *object;
}

/// `new T(args...)`, reported as a block that comes into use.
template <class T, class... A> T *newRecorded(A &&...args) {
  T *object = new T(std::forward<A>(args)...);
  tolvan_logNew(object, sizeof(T));
  return object;
}

/// Reports the block as going out of use, then deletes it.
template <class T> void deleteRecorded(T *object) {
  tolvan_logDelete(object);
  delete object;
}

} // namespace tolvan::kit

#pragma GCC visibility pop

//===-- Sections ----------------------------------------------------------------------------===//

#define TOLVAN_KIT_SECTION_(kind, tag) "tolvan_kit_" #kind "_" #tag
#define TOLVAN_KIT_START_(kind, tag) __start_tolvan_kit_##kind##_##tag
#define TOLVAN_KIT_STOP_(kind, tag) __stop_tolvan_kit_##kind##_##tag
// aligned(8) also keeps the compiler from aligning large entries further, which would leave gaps
// in a table.
#define TOLVAN_KIT_ENTRY_(kind, tag)                                                             \
  __attribute__((section(TOLVAN_KIT_SECTION_(kind, tag)), used, aligned(8)))
#define TOLVAN_KIT_CAT_(a, b) TOLVAN_KIT_CAT2_(a, b)
#define TOLVAN_KIT_CAT2_(a, b) a##b
#define TOLVAN_KIT_UNIQUE_(prefix) TOLVAN_KIT_CAT_(prefix, __COUNTER__)
#define TOLVAN_KIT_HERE_() TOLVAN_KIT_LOC_(TOLVAN_KIT_SOURCE_PATH, __LINE__)

// The bounds are weak, for tables without entries, and hidden, so that each module's references
// stay inside the module.
#define TOLVAN_KIT_BOUNDS_(T, kind, tag)                                                         \
  __attribute__((visibility("hidden"), weak)) extern T TOLVAN_KIT_START_(kind, tag)[];           \
  __attribute__((visibility("hidden"), weak)) extern T TOLVAN_KIT_STOP_(kind, tag)[];

#define TOLVAN_KIT_DECLARE_MODULE_(tag)                                                          \
  extern "C" {                                                                                   \
  __attribute__((visibility("hidden"))) extern ::tolvan::LinkModule tolvan_kit_module_##tag;     \
  }

//===-- Modules -----------------------------------------------------------------------------===//

/// Defines module `tag`'s record, not exported. The optional argument is its version.
#define TOLVAN_KIT_LOCAL_MODULE_IN(tag, ...)                                                     \
  extern "C" {                                                                                   \
  TOLVAN_KIT_BOUNDS_(::tolvan::FuncBox, boxes, tag)                                              \
  TOLVAN_KIT_BOUNDS_(::tolvan::GlobalInitEntry, ctors, tag)                                      \
  TOLVAN_KIT_BOUNDS_(::tolvan::GlobalInitEntry, dtors, tag)                                      \
  TOLVAN_KIT_BOUNDS_(::tolvan::GlobalRange, globals, tag)                                        \
  TOLVAN_KIT_BOUNDS_(const ::tolvan::SourceFile *, cfiles, tag)                                  \
  TOLVAN_KIT_BOUNDS_(const ::tolvan::SourceFile *, sfiles, tag)                                  \
  TOLVAN_KIT_BOUNDS_(::tolvan::kit::ExternEntry, externs, tag)                                   \
  TOLVAN_KIT_BOUNDS_(::tolvan::CallExpr, sites, tag)                                             \
  }                                                                                              \
  static void tolvan_kit_complete_##tag(::tolvan::LinkModule &module) {                          \
    ::tolvan::kit::completeModuleTables(                                                         \
        module, {TOLVAN_KIT_START_(externs, tag), TOLVAN_KIT_STOP_(externs, tag),                \
                 TOLVAN_KIT_START_(cfiles, tag), TOLVAN_KIT_STOP_(cfiles, tag),                  \
                 TOLVAN_KIT_START_(sfiles, tag), TOLVAN_KIT_STOP_(sfiles, tag),                  \
                 TOLVAN_KIT_START_(globals, tag), TOLVAN_KIT_STOP_(globals, tag),                \
                 TOLVAN_KIT_START_(sites, tag), TOLVAN_KIT_STOP_(sites, tag)});                  \
  }                                                                                              \
  extern "C" {                                                                                   \
  __attribute__((visibility("hidden"))) ::tolvan::LinkModule tolvan_kit_module_##tag = {         \
      ::tolvan::kit::versionOr(TOLVAN_KIT_DEFAULT_VERSION __VA_OPT__(, __VA_ARGS__)),             \
      TOLVAN_KIT_START_(cfiles, tag),                                                            \
      0,                                                                                         \
      TOLVAN_KIT_START_(sfiles, tag),                                                            \
      0,                                                                                         \
      0,                                                                                         \
      0,                                                                                         \
      TOLVAN_KIT_START_(boxes, tag),                                                             \
      TOLVAN_KIT_STOP_(boxes, tag),                                                              \
      {reinterpret_cast<uint64_t>(&tolvan_kit_complete_##tag), ::tolvan::kit::kModuleMark},      \
      TOLVAN_KIT_START_(ctors, tag),                                                             \
      TOLVAN_KIT_STOP_(ctors, tag),                                                              \
      TOLVAN_KIT_START_(dtors, tag),                                                             \
      TOLVAN_KIT_STOP_(dtors, tag),                                                              \
      TOLVAN_KIT_START_(globals, tag),                                                           \
      0,                                                                                         \
      nullptr};                                                                                  \
  }

/// Defines the module's exported `tolvan.LinkModule` and `tolvan.InitExternFuncBoxes`, once per
/// executable or shared library. The optional argument is the version (default 3001002). The
/// exported name is an alias, so the module's own records refer to the hidden record and never
/// to another module's export.
#define TOLVAN_KIT_MODULE(...)                                                                   \
  TOLVAN_KIT_LOCAL_MODULE_IN(main, __VA_ARGS__)                                                  \
  extern "C" {                                                                                   \
  extern ::tolvan::LinkModule tolvan_LinkModule __attribute__((alias("tolvan_kit_module_main"))); \
  void tolvan_InitExternFuncBoxes(void) { ::tolvan::kit::completeChain(&tolvan_kit_module_main); } \
  }

/// Module `tag`'s record (an lvalue); the exported module's tag is `main`.
#define TOLVAN_KIT_MODULE_RECORD(tag) tolvan_kit_module_##tag

//===-- Functions ---------------------------------------------------------------------------===//

/// The box and the declaration made for function (or box id) `id`.
#define TOLVAN_KIT_BOX(id) tolvan_kit_box_##id
#define TOLVAN_KIT_DECL(id) (&tolvan_kit_decl_##id.header)

/// Declares a box made in another source file of the same module.
#define TOLVAN_KIT_EXTERN_BOX(id)                                                                \
  __attribute__((visibility("hidden"))) extern ::tolvan::FuncBox tolvan_kit_box_##id;

#define TOLVAN_KIT_FUNCTION_DECL_(id, fn, Class, isDef, ...)                                     \
  TOLVAN_KIT_EXTERN_BOX(id)                                                                      \
  static constexpr auto tolvan_kit_params_##id =                                                 \
      ::tolvan::kit::paramDecls<decltype(fn), !std::is_void_v<Class>>(TOLVAN_KIT_HERE_(),        \
                                                                      {__VA_ARGS__});            \
  static constexpr auto tolvan_kit_param_pointers_##id =                                         \
      ::tolvan::kit::pointersTo(tolvan_kit_params_##id);                                         \
  __attribute__((visibility("hidden"))) extern const ::tolvan::FunctionDecl tolvan_kit_decl_##id; \
  constinit const ::tolvan::FunctionDecl tolvan_kit_decl_##id = {                                \
      {::tolvan::DeclKind::FunctionDecl, 0, TOLVAN_KIT_HERE_(), 0, #fn},                         \
      ::tolvan::kit::typeOf<decltype(fn)>(),                                                     \
      &tolvan_kit_box_##id,                                                                      \
      #fn,                                                                                       \
      ::tolvan::kit::constTextHash(#fn),                                                         \
      ::tolvan::kit::classRefOf<Class>(),                                                        \
      isDef,                                                                                     \
      0,                                                                                         \
      tolvan_kit_params_##id.size() ? tolvan_kit_param_pointers_##id.data() : nullptr,           \
      tolvan_kit_params_##id.size(),                                                             \
      nullptr,                                                                                   \
      0};

#define TOLVAN_KIT_BOX_RECORD_(tag, id, fn, flags, decl, function, address)                      \
  TOLVAN_KIT_DECLARE_MODULE_(tag)                                                                \
  __attribute__((visibility("hidden"))) TOLVAN_KIT_ENTRY_(boxes, tag)                            \
  ::tolvan::FuncBox tolvan_kit_box_##id = {                                                      \
      &tolvan_kit_module_##tag,                                                                  \
      function,                                                                                  \
      address,                                                                                   \
      decl,                                                                                      \
      flags,                                                                                     \
      ::tolvan::kit::ShapeOf<decltype(fn)>::stackArgBytes,                                       \
      ::tolvan::kit::ShapeOf<decltype(fn)>::valueSize,                                           \
      reinterpret_cast<::tolvan::PackRoutine>(::tolvan::kit::ShapeOf<decltype(fn)>::packArgsEntry), \
      reinterpret_cast<::tolvan::PackRoutine>(                                                   \
          ::tolvan::kit::ShapeOf<decltype(fn)>::packResultEntry)};

#define TOLVAN_KIT_DEFINED_BOX_(tag, id, fn, flags, decl)                                        \
  TOLVAN_KIT_BOX_RECORD_(tag, id, fn, flags, decl, reinterpret_cast<::tolvan::CodePointer>(&fn), \
                         reinterpret_cast<uint64_t>(&fn))

/// An instrumented function: its box (flags: FuncBox::Recorded, Instrumented, Collapses) and its
/// declaration, whose parameters take the optional names in order.
#define TOLVAN_KIT_FUNCTION_IN(tag, fn, flags, ...)                                              \
  TOLVAN_KIT_FUNCTION_AS_IN(tag, fn, fn, flags, __VA_ARGS__)
#define TOLVAN_KIT_FUNCTION(fn, flags, ...) TOLVAN_KIT_FUNCTION_AS_IN(main, fn, fn, flags, __VA_ARGS__)

/// Like TOLVAN_KIT_FUNCTION, for a further box of the same function under its own id.
#define TOLVAN_KIT_FUNCTION_AS_IN(tag, id, fn, flags, ...)                                       \
  TOLVAN_KIT_FUNCTION_DECL_(id, fn, void, 1, __VA_ARGS__)                                        \
  TOLVAN_KIT_DEFINED_BOX_(tag, id, fn, flags, &tolvan_kit_decl_##id)
#define TOLVAN_KIT_FUNCTION_AS(id, fn, flags, ...)                                               \
  TOLVAN_KIT_FUNCTION_AS_IN(main, id, fn, flags, __VA_ARGS__)

/// A box without a declaration.
#define TOLVAN_KIT_BARE_FUNCTION_AS_IN(tag, id, fn, flags) TOLVAN_KIT_DEFINED_BOX_(tag, id, fn, flags, nullptr)
#define TOLVAN_KIT_BARE_FUNCTION_AS(id, fn, flags) TOLVAN_KIT_BARE_FUNCTION_AS_IN(main, id, fn, flags)

/// A method of record Class (declared with TOLVAN_KIT_RECORD), written as a function whose first
/// parameter is the object pointer; the names are those of the parameters after it.
#define TOLVAN_KIT_METHOD_IN(tag, Class, fn, flags, ...)                                         \
  static_assert(::tolvan::kit::firstParamIsObjectPointer<decltype(fn), Class>(),                 \
                "a method's first parameter is its object pointer");                              \
  TOLVAN_KIT_FUNCTION_DECL_(fn, fn, Class, 1, __VA_ARGS__)                                       \
  TOLVAN_KIT_DEFINED_BOX_(tag, fn, fn, flags, &tolvan_kit_decl_##fn)
#define TOLVAN_KIT_METHOD(Class, fn, flags, ...) TOLVAN_KIT_METHOD_IN(main, Class, fn, flags, __VA_ARGS__)

/// A function outside the modules (the C library's): its box and declaration, whose function
/// and address `tolvan.InitExternFuncBoxes` fills in with the function's run-time address.
// The C library declares its functions with attributes (nonnull, pure) that a template argument
// drops; that is intended here.
#define TOLVAN_KIT_EXTERN_FUNCTION_IN(tag, fn, flags)                                            \
  _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wignored-attributes\"")     \
  TOLVAN_KIT_FUNCTION_DECL_(fn, fn, void, 0)                                                     \
  TOLVAN_KIT_BOX_RECORD_(tag, fn, fn, flags, &tolvan_kit_decl_##fn, nullptr, 0)                  \
  TOLVAN_KIT_ENTRY_(externs, tag) static ::tolvan::kit::ExternEntry tolvan_kit_extern_##fn = {   \
      &tolvan_kit_box_##fn, reinterpret_cast<::tolvan::CodePointer>(&fn)};                       \
  _Pragma("GCC diagnostic pop")
#define TOLVAN_KIT_EXTERN_FUNCTION(fn, flags) TOLVAN_KIT_EXTERN_FUNCTION_IN(main, fn, flags)

namespace tolvan::kit {
template <class Class> constexpr const ClassRef *classRefOf() {
  if constexpr (std::is_void_v<Class>)
    return nullptr;
  else
    return &RecordInfo<Class>::classRef;
}
} // namespace tolvan::kit

//===-- Globals, constructors, destructors, files -------------------------------------------===//

/// A global variable: its storage range, registered as a `Static` block, and its declaration.
#define TOLVAN_KIT_GLOBAL_IN(tag, var)                                                           \
  TOLVAN_KIT_ENTRY_(globals, tag) static ::tolvan::GlobalRange tolvan_kit_range_##var = {        \
      reinterpret_cast<uint64_t>(&var), reinterpret_cast<uint64_t>(&var) + sizeof(var)};         \
  __attribute__((visibility("hidden"))) extern const ::tolvan::GlobalVarDecl tolvan_kit_decl_##var; \
  static constinit const ::tolvan::GlobalVarRef tolvan_kit_var_ref_##var = {                     \
      {0, 0}, &tolvan_kit_decl_##var};                                                           \
  constinit const ::tolvan::GlobalVarDecl tolvan_kit_decl_##var = {                              \
      {::tolvan::DeclKind::GlobalVarDecl, 0, TOLVAN_KIT_HERE_(), 0, #var},                       \
      0,                                                                                         \
      &tolvan_kit_var_ref_##var,                                                                 \
      #var,                                                                                      \
      1,                                                                                         \
      0,                                                                                         \
      nullptr};
#define TOLVAN_KIT_GLOBAL(var) TOLVAN_KIT_GLOBAL_IN(main, var)

/// An entry of the module's constructor or destructor table: `fn` takes no arguments and gives
/// no result; the library orders the table by unsigned `priority`.
#define TOLVAN_KIT_GLOBAL_CTOR_IN(tag, fn, priority)                                             \
  TOLVAN_KIT_ENTRY_(ctors, tag) static ::tolvan::GlobalInitEntry TOLVAN_KIT_UNIQUE_(tolvan_kit_ctor_) = \
      {priority, &fn, {0, 0}};
#define TOLVAN_KIT_GLOBAL_DTOR_IN(tag, fn, priority)                                             \
  TOLVAN_KIT_ENTRY_(dtors, tag) static ::tolvan::GlobalInitEntry TOLVAN_KIT_UNIQUE_(tolvan_kit_dtor_) = \
      {priority, &fn, {0, 0}};
#define TOLVAN_KIT_GLOBAL_CTOR(fn, priority) TOLVAN_KIT_GLOBAL_CTOR_IN(main, fn, priority)
#define TOLVAN_KIT_GLOBAL_DTOR(fn, priority) TOLVAN_KIT_GLOBAL_DTOR_IN(main, fn, priority)

#define TOLVAN_KIT_FILE_RECORD_(section, tag, id, path, ...)                                     \
  static constexpr std::array<const ::tolvan::DeclDesc *,                                        \
                              std::initializer_list<const ::tolvan::DeclDesc *>{__VA_ARGS__}.size()> \
      tolvan_kit_file_decls_##id = {{__VA_ARGS__}};                                              \
  static constinit const ::tolvan::SourceFile tolvan_kit_file_##id = {                           \
      0,                                                                                         \
      ::tolvan::kit::constTextHash(path),                                                        \
      path,                                                                                      \
      0,                                                                                         \
      tolvan_kit_file_decls_##id.size() ? tolvan_kit_file_decls_##id.data() : nullptr,          \
      tolvan_kit_file_decls_##id.size(),                                                         \
      {}};                                                                                       \
  TOLVAN_KIT_ENTRY_(section, tag) static const ::tolvan::SourceFile *tolvan_kit_file_entry_##id = \
      &tolvan_kit_file_##id;

/// A source file compiled into the module, with its declarations (TOLVAN_KIT_DECL, or
/// tolvan::kit::recordDecl / enumDecl) in order.
#define TOLVAN_KIT_FILE_IN(tag, id, path, ...) TOLVAN_KIT_FILE_RECORD_(cfiles, tag, id, path, __VA_ARGS__)
#define TOLVAN_KIT_FILE(id, path, ...) TOLVAN_KIT_FILE_IN(main, id, path, __VA_ARGS__)
/// A file whose declarations several modules carry (a header).
#define TOLVAN_KIT_SHARED_FILE_IN(tag, id, path, ...) TOLVAN_KIT_FILE_RECORD_(sfiles, tag, id, path, __VA_ARGS__)
#define TOLVAN_KIT_SHARED_FILE(id, path, ...) TOLVAN_KIT_SHARED_FILE_IN(main, id, path, __VA_ARGS__)

namespace tolvan::kit {
template <class T> constexpr const DeclDesc *recordDecl() { return &RecordInfo<T>::decl.header; }
template <class T> constexpr const DeclDesc *enumDecl() { return &EnumInfo<T>::decl.header; }
} // namespace tolvan::kit

//===-- Calls through the gate --------------------------------------------------------------===//
// Each call site has its own static `CallExpr`, made in place as a function-local static of a
// lambda per macro use, and gathered in the module's table of call sites. (GCC ignores the
// section of a function-local static inside a template, so a call made in a function template
// keeps its record outside the table.) The arguments' types are taken without evaluating them,
// and the arguments are evaluated before the callee's box and record are stored, so calls
// inside them cannot overwrite what the handler is to read.

#define TOLVAN_KIT_ARG_TYPE_(unused, arg) , decltype((arg))
#define TOLVAN_KIT_CALL_TYPE_(Signature, ...)                                                    \
  ::tolvan::kit::CallOf<Signature TOLVAN_KIT_FOR_EACH_(TOLVAN_KIT_ARG_TYPE_, _, __VA_ARGS__)>

// The call's own shape, for a record that names its callee, or none.
#define TOLVAN_KIT_SHAPE_OF_(Call)                                                               \
  Call::Shape::stackArgBytes, Call::Shape::valueSize,                                            \
      reinterpret_cast<::tolvan::PackRoutine>(Call::Shape::packArgsEntry),                       \
      reinterpret_cast<::tolvan::PackRoutine>(Call::Shape::packResultEntry)
#define TOLVAN_KIT_NO_SHAPE_(Call) 0, 0, nullptr, nullptr

// The call type reaches the lambda through its parameter's type: the lambda body may not name the
// enclosing function's variables, even unevaluated, and the lambda must not be a template.
#define TOLVAN_KIT_SITE_(tag, CallType, callerBox, calleeBox, shape)                             \
  ([](std::type_identity<CallType> tolvanKitCallType) -> const ::tolvan::CallExpr * {            \
    using TolvanKitCall = typename decltype(tolvanKitCallType)::type;                            \
    TOLVAN_KIT_ENTRY_(sites, tag) static ::tolvan::CallExpr tolvanKitSite = {                    \
        ::tolvan::StmtKind::CallExpr,                                                            \
        0,                                                                                       \
        TOLVAN_KIT_HERE_(),                                                                      \
        callerBox,                                                                               \
        calleeBox,                                                                               \
        TOLVAN_KIT_HERE_(),                                                                      \
        TolvanKitCall::extraArgPointer,                                                          \
        TolvanKitCall::extraArgCount,                                                            \
        shape(TolvanKitCall)};                                                                   \
    return &tolvanKitSite;                                                                       \
  }(std::type_identity<CallType>{}))

/// Calls `callee` (a function declared with the kit) through the gate from the function whose
/// box `callerBox` points at (or nullptr), with a static record that names the callee and
/// carries the call's own shape; a variadic callee's further arguments become the record's
/// extra arguments. Gives the callee's result.
#define TOLVAN_KIT_CALL_IN(tag, callerBox, callee, ...)                                          \
  (TOLVAN_KIT_CALL_TYPE_(decltype(callee), __VA_ARGS__)::call(                                   \
      &TOLVAN_KIT_BOX(callee),                                                                   \
      TOLVAN_KIT_SITE_(tag, TOLVAN_KIT_CALL_TYPE_(decltype(callee), __VA_ARGS__), callerBox,     \
                       &TOLVAN_KIT_BOX(callee), TOLVAN_KIT_SHAPE_OF_)                            \
          __VA_OPT__(, ) __VA_ARGS__))
#define TOLVAN_KIT_CALL(callerBox, callee, ...) TOLVAN_KIT_CALL_IN(main, callerBox, callee, __VA_ARGS__)

/// A call through a function pointer, whose callee the compiler did not know: the static record
/// leaves the callee and the call shape open, and the handler takes them from `calleeBox` (a
/// FuncBox lvalue, evaluated at run time), the box of the function the pointer points at; the
/// gate calls that box's function. `Signature` is the pointer's type or the function type.
#define TOLVAN_KIT_CALL_POINTER_IN(tag, callerBox, calleeBox, Signature, ...)                    \
  (TOLVAN_KIT_CALL_TYPE_(std::remove_pointer_t<std::remove_reference_t<Signature>>, __VA_ARGS__):: \
       call(&(calleeBox),                                                                        \
            TOLVAN_KIT_SITE_(tag,                                                                \
                             TOLVAN_KIT_CALL_TYPE_(                                              \
                                 std::remove_pointer_t<std::remove_reference_t<Signature>>,      \
                                 __VA_ARGS__),                                                   \
                             callerBox, nullptr, TOLVAN_KIT_NO_SHAPE_)                           \
                __VA_OPT__(, ) __VA_ARGS__))
#define TOLVAN_KIT_CALL_POINTER(callerBox, calleeBox, Signature, ...)                            \
  TOLVAN_KIT_CALL_POINTER_IN(main, callerBox, calleeBox, Signature, __VA_ARGS__)

/// A recorded local: a value-initialised T named `name`, on the shadow stack while recording.
#define TOLVAN_KIT_LOCAL(T, name)                                                                \
  alignas(T) unsigned char tolvan_kit_fallback_##name[sizeof(T)];                                \
  T &name = ::tolvan::kit::shadowLocal<T>(tolvan_kit_fallback_##name)
