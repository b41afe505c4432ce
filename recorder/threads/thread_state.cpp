#include "recorder/threads/thread_state.h"

namespace tolvan {

// The exported thread-locals use the default model of a shared object (TLS descriptors): the
// program reaches them across the library boundary.
extern "C" {
__thread RuntimeThreadState runtimeThreadState TOLVAN_EXPORT("tolvan.runtimeThreadState") = {
    .shadowStackTop = kShadowStackEmpty};
__thread const FuncBox *CurFuncBox TOLVAN_EXPORT("tolvan.CurFuncBox") = nullptr;
__thread const CallExpr *CurCallExpr TOLVAN_EXPORT("tolvan.CurCallExpr") = nullptr;
__thread uint8_t *PackAddress TOLVAN_EXPORT("tolvan.PackAddress") = nullptr;
}

} // namespace tolvan
