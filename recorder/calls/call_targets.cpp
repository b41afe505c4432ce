// The registration sequence: the call targets of the C library functions, set once at start-up
// from recorder/wrappers/wrapped_functions.inc.
#include "recorder/calls/module_linking.h"
#include "recorder/wrappers/wrappers.h"
#include "store/shared_record.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <dirent.h>
#include <new>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <type_traits>

namespace tolvan {

namespace {

void setCallTarget(const void *function, void *target) {
  const FuncBox *box;
  {
    FuncBoxIndex &index = sharedRecord->funcBoxIndex;
    SpinLockGuard guard(index.lock);
    auto *node = index.find(reinterpret_cast<uint64_t>(function));
    // A function that no module's box carries: nothing to set.
    if (node == index.nil)
      return;
    box = node->record;
  }
  funcInfoToSlot(box).callTarget = reinterpret_cast<CodePointer>(target);
}

} // namespace

void setFuncBox(const void *function, void *wrapper) { setCallTarget(function, wrapper); }

void setFuncDirect(void *function) { setCallTarget(function, function); }

void registerCallTargets() {
#define TOLVAN_WRAPPED(function, wrapper)                                                        \
  setFuncBox(reinterpret_cast<const void *>(static_cast<decltype(&wrapper)>(&::function)),       \
             reinterpret_cast<void *>(&wrapper));
#define TOLVAN_DIRECT(function) setFuncDirect(reinterpret_cast<void *>(&::function));
#define TOLVAN_DIRECT_AS(function, ...)                                                          \
  setFuncDirect(                                                                                 \
      reinterpret_cast<void *>(static_cast<std::add_pointer_t<__VA_ARGS__>>(&::function)));
#include "recorder/wrappers/wrapped_functions.inc"
#undef TOLVAN_WRAPPED
#undef TOLVAN_DIRECT
#undef TOLVAN_DIRECT_AS
}

} // namespace tolvan
