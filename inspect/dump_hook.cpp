#include "inspect/dump_hook.h"

#include "store/base.h"

extern "C" {

// The value text that this prints arrives with the call-tree views; until then the hook takes its
// frame and pack like any other call and prints nothing.
void tolvan_dump(uint32_t budget, ...) TOLVAN_EXPORT("tolvan_dump");
void tolvan_dump(uint32_t budget, ...) {}

int tolvan_debug(void) TOLVAN_EXPORT("tolvan_debug");
int tolvan_debug(void) { return 0; }

} // extern "C"
