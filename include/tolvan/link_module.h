//===- include/tolvan/link_module.h - Module record, function boxes, slots and call sites ---===//
//
// The records through which an instrumented module meets the library. The compiler emits
// `LinkModule`, `GlobalInitEntry`, `GlobalRange`, `FuncBox` and the static `CallExpr` records;
// `FunctionSlot` is the library's own, one per slot number in the shared record. All of them are
// formats: little-endian, 8-byte pointers, every offset pinned by a static_assert beside the
// record, and the compiler's side must agree byte for byte.
//
// Code addresses are typed as `CodePointer`. The gate calls them with whatever registers the call
// carries (a callee's arguments, or a call's results for a result-pack routine), so no single C
// signature describes them; the type only says "code", and callers never call it directly from
// C++ with arguments.
//
//===----------------------------------------------------------------------------------------===//
#pragma once

#include "tolvan/metadata.h"

#include <cstddef>
#include <cstdint>

namespace tolvan {

/// Address of code that is entered through the call gate's routines, never by a typed C++ call.
using CodePointer = void (*)();

/// A pack routine of the compiler. `packArgs` runs on the program's stack with the call's own
/// argument registers and writes the arguments through `tolvan.PackAddress`; `packResult` runs
/// with the call's result registers as its arguments and writes the result there.
using PackRoutine = CodePointer;

struct LinkModule;

/// One entry of a module's constructor or destructor table (32 bytes). The library sorts the
/// tables in place, stably by unsigned `priority`.
struct GlobalInitEntry {
  uint64_t priority;      ///< +0
  void (*function)();     ///< +8: takes no arguments and gives no result
  uint64_t reserved16[2]; ///< +16..+31
};
static_assert(sizeof(GlobalInitEntry) == 32);
static_assert(offsetof(GlobalInitEntry, priority) == 0);
static_assert(offsetof(GlobalInitEntry, function) == 8);
static_assert(offsetof(GlobalInitEntry, reserved16) == 16);

/// The storage of one global variable (16 bytes), registered as a `Static` block at start-up.
struct GlobalRange {
  uint64_t start; ///< +0
  uint64_t end;   ///< +8: one past the last byte
};
static_assert(sizeof(GlobalRange) == 16);
static_assert(offsetof(GlobalRange, start) == 0);
static_assert(offsetof(GlobalRange, end) == 8);

/// The compiler's descriptor of one function (64 bytes), library functions included. The last
/// four fields are the call shape, which the call handler copies into a call expression that
/// lacks it.
struct FuncBox {
  /// Calls of the function get frames.
  static constexpr uint64_t Recorded = 1;
  /// The function's code records its own writes, so frameless calls need no checksum bracket.
  static constexpr uint64_t Instrumented = 2;
  /// Calls of `Collapses` boxes made inside a call of one get no frames of their own.
  static constexpr uint64_t Collapses = 4;

  const LinkModule *module; ///< +0: null for the built-in boxes and a thread's own box
  CodePointer function;     ///< +8: the code the gate calls for the box
  uint64_t address;         ///< +16: the function's run-time address, the function index's key
  const FunctionDecl *decl; ///< +24: or null
  uint64_t flags;           ///< +32: Recorded | Instrumented | Collapses; other bits unused
  uint32_t stackArgBytes;   ///< +40: argument bytes a call passes on the stack
  uint32_t valueSize;       ///< +44: bytes of a call's value pack
  PackRoutine packArgs;     ///< +48
  PackRoutine packResult;   ///< +56
};
static_assert(sizeof(FuncBox) == 64);
static_assert(offsetof(FuncBox, module) == 0);
static_assert(offsetof(FuncBox, function) == 8);
static_assert(offsetof(FuncBox, address) == 16);
static_assert(offsetof(FuncBox, decl) == 24);
static_assert(offsetof(FuncBox, flags) == 32);
static_assert(offsetof(FuncBox, stackArgBytes) == 40);
static_assert(offsetof(FuncBox, valueSize) == 44);
static_assert(offsetof(FuncBox, packArgs) == 48);
static_assert(offsetof(FuncBox, packResult) == 56);

/// The run-time record of one slot number (32 bytes), in the shared record's slot array, which
/// is indexed by slot number and reads as zero where nothing was written. Slots 0 to 2 belong to
/// "Process", "GlobalCtors" and "GlobalDtors"; a module's boxes follow from its `baseSlot`.
struct FunctionSlot {
  /// The function's name is in "ignore-functions".
  static constexpr uint64_t Ignored = 1;

  CodePointer callTarget; ///< +0: null, or the code the frameless path calls instead
  uint64_t flags;         ///< +8: Ignored
  uint64_t callCount;     ///< +16: frames pushed for the box
  uint64_t lastFrame;     ///< +24: newest frame of the box in the low 32 bits; all ones for none
};
static_assert(sizeof(FunctionSlot) == 32);
static_assert(offsetof(FunctionSlot, callTarget) == 0);
static_assert(offsetof(FunctionSlot, flags) == 8);
static_assert(offsetof(FunctionSlot, callCount) == 16);
static_assert(offsetof(FunctionSlot, lastFrame) == 24);

/// The record every instrumented module exports as `tolvan.LinkModule` (144 bytes), emitted in
/// writable data: the library fills in `baseSlot` and `next` and sorts the two init tables in
/// place. The unnamed count and end fields of the format are named here for what they hold.
struct LinkModule {
  uint64_t version;                       ///< +0: major * 1000000 + minor * 1000 + patch
  const SourceFile *const *compiledFiles; ///< +8: sorted by pathHash
  uint64_t compiledFileCount;             ///< +16
  const SourceFile *const *sharedFiles;   ///< +24: files several modules carry; sorted by pathHash
  uint64_t sharedFileCount;               ///< +32
  uint64_t baseSlot;                      ///< +40: slot number of the first box (library writes)
  uint64_t reserved48;                    ///< +48
  FuncBox *funcBoxes;                     ///< +56: first box of the module's table
  FuncBox *funcBoxesEnd;                  ///< +64: one past the last box
  uint64_t reserved72[2];                 ///< +72..+87
  GlobalInitEntry *globalCtors;           ///< +88
  GlobalInitEntry *globalCtorsEnd;        ///< +96
  GlobalInitEntry *globalDtors;           ///< +104
  GlobalInitEntry *globalDtorsEnd;        ///< +112
  const GlobalRange *globals;             ///< +120
  uint64_t globalCount;                   ///< +128
  LinkModule *next;                       ///< +136: next module of the chain (library writes)
};
static_assert(sizeof(LinkModule) == 144);
static_assert(offsetof(LinkModule, version) == 0);
static_assert(offsetof(LinkModule, compiledFiles) == 8);
static_assert(offsetof(LinkModule, compiledFileCount) == 16);
static_assert(offsetof(LinkModule, sharedFiles) == 24);
static_assert(offsetof(LinkModule, sharedFileCount) == 32);
static_assert(offsetof(LinkModule, baseSlot) == 40);
static_assert(offsetof(LinkModule, reserved48) == 48);
static_assert(offsetof(LinkModule, funcBoxes) == 56);
static_assert(offsetof(LinkModule, funcBoxesEnd) == 64);
static_assert(offsetof(LinkModule, reserved72) == 72);
static_assert(offsetof(LinkModule, globalCtors) == 88);
static_assert(offsetof(LinkModule, globalCtorsEnd) == 96);
static_assert(offsetof(LinkModule, globalDtors) == 104);
static_assert(offsetof(LinkModule, globalDtorsEnd) == 112);
static_assert(offsetof(LinkModule, globals) == 120);
static_assert(offsetof(LinkModule, globalCount) == 128);
static_assert(offsetof(LinkModule, next) == 136);

/// One call expression (112 bytes): a statement record (`StmtKind::CallExpr`) of the compiler's
/// metadata and the recorder's call-site record. The compiler emits a static one per call; the
/// call handler interns copies keyed by `callee` with the key range's `pathHash` (+8), `begin`
/// (+24) and `end` (+28). Bytes +32..+47 and +88..+111 are the run-time part: the boxes and the
/// call's own copy of the call shape.
struct CallExpr {
  StmtKind kind;         ///< +0: always `StmtKind::CallExpr`
  uint32_t reserved4;    ///< +4
  LocRange keyRange;     ///< +8..+31: identifies the call site; the views do not write it
  const FuncBox *caller; ///< +32: the box of the function that contains the call
  const FuncBox *callee; ///< +40: null when the compiler did not know it (a call through a pointer)
  LocRange locRange;     ///< +48..+71: the range the views write as the call site's "locRange"
  const ParamType *extraArgs; ///< +72: arguments beyond the callee's declared parameters
  uint64_t extraArgCount;     ///< +80
  uint32_t stackArgBytes;     ///< +88: as in `FuncBox`, for this call
  uint32_t valueSize;         ///< +92
  PackRoutine packArgs;       ///< +96
  PackRoutine packResult;     ///< +104
};
static_assert(sizeof(CallExpr) == 112);
static_assert(offsetof(CallExpr, kind) == 0);
static_assert(offsetof(CallExpr, reserved4) == 4);
static_assert(offsetof(CallExpr, keyRange) == 8);
static_assert(offsetof(CallExpr, keyRange) + offsetof(LocRange, pathHash) == 8);
static_assert(offsetof(CallExpr, keyRange) + offsetof(LocRange, begin) == 24);
static_assert(offsetof(CallExpr, keyRange) + offsetof(LocRange, end) == 28);
static_assert(offsetof(CallExpr, caller) == 32);
static_assert(offsetof(CallExpr, callee) == 40);
static_assert(offsetof(CallExpr, locRange) == 48);
static_assert(offsetof(CallExpr, extraArgs) == 72);
static_assert(offsetof(CallExpr, extraArgCount) == 80);
static_assert(offsetof(CallExpr, stackArgBytes) == 88);
static_assert(offsetof(CallExpr, valueSize) == 92);
static_assert(offsetof(CallExpr, packArgs) == 96);
static_assert(offsetof(CallExpr, packResult) == 104);
// A statement reader views a CallExpr through the common statement header.
static_assert(offsetof(CallExpr, kind) == offsetof(StmtDesc, kind));
static_assert(offsetof(CallExpr, keyRange) == offsetof(StmtDesc, locRange));

} // namespace tolvan
