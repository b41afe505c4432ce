//===- startup/forked_child.h - Processes forked from the recorded one ----------------------===//
//
// The recording follows the one process that the run records. A process forked from it inherits
// the shared record, and with it the forking thread's two stacks, which are slots of shared
// pools: without care it would record into its parent's tree and history, run its finaliser on
// the record, and write the very memory its parent's frames live in.
//
// So the recorded process registers fork handlers. Just before a fork the forking thread copies
// the used parts of its shadow and runtime stacks aside (the parent cannot change them until the
// fork returns); in the child the state becomes Detached, never left, and the copies are moved
// over the two slots, so that the child runs on stacks of its own with the same contents; in the
// parent the copies go. Everything costs at fork only; from then on the child's calls run
// directly and its hooks, wrappers and finaliser leave the record alone.
//
//===----------------------------------------------------------------------------------------===//
#pragma once

namespace tolvan {

/// Registers the fork handlers, once per process; from here on every process forked from this
/// one is Detached. Called by the recorded process before the program's first instruction, so
/// that the child's handler runs before any the program registers.
void detachForkedChildren();

} // namespace tolvan
