//===- display/views/known_records.h - What a plain identifier may name ---------------------===//
//
// An identifier may be whatever a client sent (the plain form), and a seal is only as good as its
// key, so before the views follow a decoded address or read memory through a decoded block
// record, it is checked against what this process holds, in both forms:
//
//   - a declaration or type address must be one that the views can hand out: a record reached
//     from a linked module's file tables or box table, or from the built-in functions, through
//     the metadata graph (declarations, types, statements, call sites, class references, global
//     variable references). Declarations and types are kept apart, so a declaration's address
//     sent as a type is refused. The null address is always accepted: the views write it for an
//     absent declaration or type.
//   - a block record must equal, in every field the readers use, the alive block of its start
//     in `liveBlocks` or the dead copy of its start and birth in `deadBlocks`. A region record
//     must span a region that the monitor's table holds as read-only from its first read
//     (isForkedReadOnlyRegion); without a monitor there is no table, and region records are
//     refused, as `Unknown` records always are.
//
// The set of addresses is built on the first check and kept for the process; the metadata never
// changes once the modules are linked. It is rebuilt only when the shared record or the module
// chain is not the one it was built from (unit tests start several runtimes in one process).
//
//===----------------------------------------------------------------------------------------===//
#pragma once

#include "store/records.h"

#include <cstdint>

namespace tolvan {

/// Whether `address` (0 always is) names a record of kind `code` (DeclHandle or TypeHandle) that
/// the views could have written. Any other code is refused.
bool isKnownRecord(int32_t code, uint64_t address);

/// Whether `block` is what the registry holds for its start (alive) or its start and birth (dead),
/// or a read-only region of the fork that the monitor's table holds. The checksum of a recorded
/// block is not compared: the repair pass rewrites it and no reader uses it.
bool isRegisteredBlock(const MemoryBlock &block);

} // namespace tolvan
