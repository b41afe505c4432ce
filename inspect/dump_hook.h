//===- inspect/dump_hook.h - The program's own debugging entry points -----------------------===//
#pragma once

#include <cstdint>

extern "C" {
/// Prints the values of the arguments of its own call after the first, the pointer budget. The
/// program calls it through the call gate, which gives every call of it a frame and a value pack.
void tolvan_dump(uint32_t budget, ...);
/// Does nothing; a place for a debugger's breakpoint.
int tolvan_debug(void);
}
