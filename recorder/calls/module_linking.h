//===- recorder/calls/module_linking.h - Linked modules and their function slots ------------------===//
#pragma once

#include "tolvan/link_module.h"

#include <cstdint>

namespace tolvan {

/// The first slot number of the modules' boxes; 0 to 2 belong to the built-in functions.
inline constexpr uint64_t kFirstModuleSlot = 3;

/// Finds every loaded object's own `tolvan.LinkModule`, checks its version, chains and numbers
/// the modules, lets the program complete its external boxes, indexes every box by address and
/// marks the ignored ones. Ends the process on a version mismatch.
void linkModules();

/// Takes `record` into the chain at the next slot numbers, after checking its version; `path` is
/// the defining object's, for the messages. Exposed for tests.
void chainModule(LinkModule *record, const char *path);

/// Indexes the boxes of every chained module and marks their slots.
void indexChainedModules();

/// Enters every module's globals as Static blocks, modules in chain order and ranges in table
/// order; a range whose 32-bit length is 0 is skipped.
void registerModuleGlobals();

/// The shared slot of a box, by module position or as one of the built-in boxes; null for any
/// other box (a thread's own box has a slot of that thread's, not a shared one).
FunctionSlot *sharedSlotOf(const FuncBox *box);

/// The slot of a box: its shared slot, or the calling thread's own box's. A box without any
/// prints "have not funcRuntimeInfo" and ends the process with status 1.
FunctionSlot &funcInfoToSlot(const FuncBox *box);

} // namespace tolvan
