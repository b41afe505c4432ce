//===- recorder/wrappers/wrappers.h - Call targets of the C library functions ------------------------===//
//
// The program calls C library functions through boxes like any other callee, but their code
// records nothing. At start-up registerCallTargets gives the slots of those functions a call
// target, which the frameless call path runs in place of the function on the program's stack
// with the call's own registers: for some a recording wrapper, for the others the function
// itself, so that it runs without the checksum bracket of uninstrumented code.
//
// A wrapper has exactly the type of the function it stands for (variadic where that one is),
// returns its result unchanged and keeps no state. It then records what the call did to memory:
// a write of the range it filled, a new Heap block, or the retirement of the block it released.
// The list lives in recorder/wrappers/wrapped_functions.inc; the wrappers are grouped by area in
// recorder/wrappers_*.cpp.
//
//===----------------------------------------------------------------------------------------===//
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <pthread.h>
#include <signal.h>
#include <sys/types.h>

namespace tolvan {

/// Makes `wrapper` the call target of the indexed box whose function address is `function`.
/// Where no box is indexed for the address nothing changes and nothing is printed. A box found
/// without a module or built-in slot prints "have not funcRuntimeInfo" and ends the process.
void setFuncBox(const void *function, void *wrapper);

/// Makes `function` itself the call target of its indexed box, as setFuncBox does.
void setFuncDirect(void *function);

/// Sets the call targets of every function of recorder/wrappers/wrapped_functions.inc, in its order. Run
/// once by the constructor after the boxes are indexed, in every mode.
void registerCallTargets();

// Heap and mappings (recorder/wrappers/wrappers_alloc.cpp).
void *wrapMalloc(size_t size);
void wrapFree(void *pointer) noexcept;
void *wrapCalloc(size_t count, size_t size);
void *wrapRealloc(void *pointer, size_t size);
void *wrapAlignedAlloc(size_t alignment, size_t size);
/// Both `operator new(unsigned long)` and `operator new[](unsigned long)`.
void *wrapNew(size_t size);
/// Both `operator delete(void*)` and `operator delete[](void*)`.
void wrapDelete(void *pointer) noexcept;
void *wrapMmap(void *address, size_t length, int protection, int flags, int fd, off_t offset);
int wrapMunmap(void *address, size_t length);
void *wrapMremap(void *oldAddress, size_t oldLength, size_t newLength, int flags, ...);

// Strings and memory (recorder/wrappers/wrappers_string.cpp).
void *wrapMemcpy(void *dst, const void *src, size_t n);
void *wrapMemmove(void *dst, const void *src, size_t n);
void *wrapMemset(void *dst, int c, size_t n);
char *wrapStrcat(char *dst, const char *src);
char *wrapStrncat(char *dst, const char *src, size_t n);
char *wrapStrcpy(char *dst, const char *src);
char *wrapStrncpy(char *dst, const char *src, size_t n);
size_t wrapStrxfrm(char *dst, const char *src, size_t n);
char *wrapStrerror(int code);
char *wrapStrtok(char *s, const char *delimiters);

// Conversions and sorting of <stdlib.h> (recorder/wrappers/wrappers_stdlib.cpp).
size_t wrapWcstombs(char *dst, const wchar_t *src, size_t n);
size_t wrapMbstowcs(wchar_t *dst, const char *src, size_t n);
int wrapMbtowc(wchar_t *pwc, const char *s, size_t n);
int wrapWctomb(char *s, wchar_t wc);
double wrapStrtod(const char *str, char **endptr);
long wrapStrtol(const char *str, char **endptr, int base);
unsigned long wrapStrtoul(const char *str, char **endptr, int base);
void wrapQsort(void *base, size_t count, size_t size, int (*compare)(const void *, const void *));

// Streams and formatting (recorder/wrappers/wrappers_stdio.cpp).
int wrapFgetpos(FILE *stream, fpos_t *pos);
size_t wrapFread(void *buffer, size_t size, size_t count, FILE *stream);
char *wrapFgets(char *buffer, int n, FILE *stream);
int wrapVsprintf(char *buffer, const char *format, va_list args);
int wrapSprintf(char *buffer, const char *format, ...);
int wrapVsnprintf(char *buffer, size_t n, const char *format, va_list args);

// Process services: errno, the ctype table, random bytes (recorder/wrappers/wrappers_process.cpp).
int *wrapErrnoLocation();
const unsigned short **wrapCtypeBLoc();
ssize_t wrapGetrandom(void *buffer, size_t n, unsigned int flags);

// Signal handlers (recorder/wrappers/wrappers_process.cpp). The program's handler is installed behind a
// trampoline that gives the interrupted code back the callee and pack names (CurFuncBox,
// CurCallExpr, PackAddress) that the handler's own calls overwrite; what the program reads back
// as the old action is its own handler.
int wrapSigaction(int signal, const struct sigaction *action, struct sigaction *old);
sighandler_t wrapSignal(int signal, sighandler_t handler);

// POSIX threads (recorder/wrappers/wrappers_threads.cpp).
int wrapPthreadMutexLock(pthread_mutex_t *mutex);
int wrapPthreadMutexUnlock(pthread_mutex_t *mutex);
int wrapPthreadCondSignal(pthread_cond_t *cond);
int wrapPthreadCondWait(pthread_cond_t *cond, pthread_mutex_t *mutex);
int wrapPthreadOnce(pthread_once_t *control, void (*init)());
int wrapPthreadBarrierInit(pthread_barrier_t *barrier, const pthread_barrierattr_t *attr,
                           unsigned count);
int wrapPthreadBarrierWait(pthread_barrier_t *barrier);
int wrapPthreadBarrierDestroy(pthread_barrier_t *barrier);
int wrapPthreadJoin(pthread_t thread, void **result);

} // namespace tolvan
