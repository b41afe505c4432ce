//===- display/dump_hook.h - The program's own debugging entry points -----------------------===//
//
// tolvan_dump lets a program print values while it runs, in every mode, from inside the
// recording: the call handler gives each of its calls a frame and a value pack, also when memory
// recording is off, and the hook reads its own arguments back from that pack by the types that
// the call's records give them. The text is the call-tree text's value notation, one line per
// argument after the budget.
//
// A call that the handler runs without a frame (inside an ignored function, while nothing is
// recorded, or with the frame pool full) has no pack of its own and prints nothing: the thread's
// current frame then belongs to another call, whose pack the hook does not read.
//
// Concurrency: each call builds its lines first and writes them with one locked write, so the
// lines of concurrent calls never mix. The lookups it makes take their own locks, one at a time.
//
//===----------------------------------------------------------------------------------------===//
#pragma once

#include "tolvan/metadata.h"

#include "llvm/Support/JSON.h"
#include "llvm/Support/raw_ostream.h"

#include <cstdint>

namespace tolvan {

/// Writes the text of a pointer argument: "0x0" for a null address, otherwise "&" and the text
/// of the pointee as it is now in the calling process's memory, read by `pointee` and shown with
/// `budget` - 1 levels (0 stays 0); pointers inside it are followed into the recording as it was
/// at `moment`. "*" where nothing can be shown: no pointee type, void, a record without a
/// definition or with a budget of 0, a pointer whose pointee type is missing, or memory that
/// cannot be read (found without faulting). `value` is a pointer object of the value views.
void printDumpPointer(llvm::raw_ostream &os, const TypeDesc *pointee,
                      const llvm::json::Value &value, uint64_t moment, uint32_t budget);

} // namespace tolvan

extern "C" {
/// Prints the values of the arguments of its own call after the first, the pointer budget, one
/// line each. The program calls it through the call gate like any instrumented function.
void tolvan_dump(uint32_t budget, ...);
/// Does nothing and gives 0; a place for a debugger's breakpoint.
int tolvan_debug(void);
}
