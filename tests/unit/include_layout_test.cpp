// Compile-time checks of the program-side interface against the C library it stands beside.
// interface.h must not include <pthread.h> or <dlfcn.h>, so it restates their types; these checks
// make a mismatch fail to build instead of miscalling the thread-start hook. interface.h comes
// first so that it is also compiled on its own.
#include "tolvan/interface.h"

#include <dlfcn.h>
#include <pthread.h>

#include <type_traits>

namespace {

// The program passes the real pthread_create straight through the thread-start hook, and calls
// the exported dlsym variable like dlsym itself.
[[maybe_unused]] constexpr tolvan::PthreadCreateFn kRealCreate = &pthread_create;
[[maybe_unused]] constexpr tolvan::DlsymFn kRealDlsym = &dlsym;
static_assert(std::is_same_v<unsigned long, pthread_t>);

} // namespace
