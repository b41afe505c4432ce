//===- include/tolvan/interface.h - The library's interface as the program sees it ---------===//
//
// Every name that an instrumented program and libTolvan.so share, declared from the program's
// side: the hooks and data the library exports, and the two symbols the program must provide.
// Most external names hold a dot, which no C identifier can, so each is declared under a C name
// with '_' in place of the dot and bound to its real name by an asm label.
//
// This header includes nothing beyond <stdint.h> so that instrumented code can use it without
// pulling in the library's headers; the records behind the pointers are in link_module.h.
//
// The thread-local variables are declared with __thread rather than thread_local: they are
// trivially initialised, and __thread makes C++ reach the symbol itself instead of going through
// a per-variable TLS wrapper function that the library does not provide.
//
//===----------------------------------------------------------------------------------------===//
#pragma once

#include <stdint.h>

// glibc declares pthread_attr_t as a typedef of this union; naming the tag lets the thread-start
// hook take the real pthread_create without including <pthread.h>.
union pthread_attr_t;

namespace tolvan {
struct FuncBox;
struct CallExpr;
struct LinkModule;

/// The type of pthread_create (pthread_t is unsigned long with glibc on both targets).
using PthreadCreateFn = int (*)(unsigned long *thread, const union ::pthread_attr_t *attr,
                                void *(*startRoutine)(void *), void *startArg);
/// The type of dlsym.
using DlsymFn = void *(*)(void *handle, const char *name);
/// The bytes of `tolvan.runtimeThreadState`. Their layout belongs to the library; the program
/// only needs the symbol.
using RuntimeThreadStateBytes = uint8_t[560];
} // namespace tolvan

extern "C" {

//===-- Hooks -------------------------------------------------------------------------------===//

/// The call gate. The program calls it in place of an instrumented callee, with the callee's own
/// arguments, after storing the callee's box in `tolvan.CurFuncBox` and the call's static record
/// (or null) in `tolvan.CurCallExpr`; it returns the callee's results. Cast it to the callee's
/// function type to call it.
void tolvan_callFrame(void) __asm__("tolvan.callFrame");

/// Makes frame `id` the calling thread's current frame, after a non-local exit to it.
void tolvan_frameUnwind(uint32_t id) __asm__("tolvan.frameUnwind");

/// Gives the calling thread's current frame.
uint32_t tolvan_getCurrentFrameId(void) __asm__("tolvan.getCurrentFrameId");

/// Pushes the "GlobalDtors" frame and makes it current, so the destructor calls that follow on
/// this thread hang under it. Gives the frame's index.
uint32_t tolvan_pushGlobalDtorFrame(void) __asm__("tolvan.pushGlobalDtorFrame");

/// Reports `length` bytes at `address` as a block that comes into use.
void tolvan_logNew(void *address, uint64_t length) __asm__("tolvan.logNew");

/// Reports a write of `length` bytes at `address`, after it was made.
void tolvan_logWrite(void *address, uint64_t length) __asm__("tolvan.logWrite");

/// Reports that the block starting at `address` goes out of use, before it is released.
void tolvan_logDelete(void *address) __asm__("tolvan.logDelete");

/// Takes `size` bytes aligned to `alignment` (a power of two) from the calling thread's shadow
/// stack, for storage that is to be recorded. They last until the enclosing instrumented call
/// returns. Gives null while nothing is recorded.
void *tolvan_tnAlloca(uint64_t size, uint32_t alignment) __asm__("tolvan.tnAlloca");

/// Starts a thread through `create` (normally pthread_create) with the other arguments, so that
/// the library can set the new thread up for recording. Gives `create`'s result.
int32_t tolvan_pthread_create(tolvan::PthreadCreateFn create, unsigned long *thread,
                              const union pthread_attr_t *attr, void *(*startRoutine)(void *),
                              void *startArg) __asm__("tolvan.pthread_create");

/// Prints the further arguments of this call, one line each, with `budget` levels of pointers
/// followed. Called through the gate like any instrumented function.
void tolvan_dump(uint32_t budget, ...);

/// Does nothing and gives 0.
int tolvan_debug(void);

//===-- Exported data -----------------------------------------------------------------------===//

/// Address of the process-wide recording state.
extern void *tolvan_runtimeState __asm__("tolvan.runtimeState");

/// The C library's dlsym, for the program's own lookups.
extern tolvan::DlsymFn tolvan_dlsym __asm__("tolvan.dlsym");

/// The calling thread's recording state.
extern __thread tolvan::RuntimeThreadStateBytes
    tolvan_runtimeThreadState __asm__("tolvan.runtimeThreadState");

/// The callee's box, stored by the program right before it calls the gate.
extern __thread tolvan::FuncBox *tolvan_CurFuncBox __asm__("tolvan.CurFuncBox");

/// The call's static call expression (or null), stored right before the gate is called.
extern __thread const tolvan::CallExpr *tolvan_CurCallExpr __asm__("tolvan.CurCallExpr");

/// The current call's value pack, written by the pack routines.
extern __thread uint8_t *tolvan_PackAddress __asm__("tolvan.PackAddress");

//===-- Provided by the program -------------------------------------------------------------===//
// The library finds these through the dynamic linker, so they must be in the dynamic symbol
// table even when the rest of the program is built with hidden visibility.

/// Each instrumented module's record; its version must lie in 3001000..3001999.
__attribute__((visibility("default"))) extern tolvan::LinkModule
    tolvan_LinkModule __asm__("tolvan.LinkModule");

/// Called once at start-up, after the modules are chained and before boxes are indexed by
/// address: it stores the run-time address of every function outside the modules (the C
/// library's) in its box.
__attribute__((visibility("default"))) void
tolvan_InitExternFuncBoxes(void) __asm__("tolvan.InitExternFuncBoxes");

} // extern "C"
