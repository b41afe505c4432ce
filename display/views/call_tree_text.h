//===- display/views/call_tree_text.h - The recording as plain text -------------------------===//
//
// The call tree of a run, one line per recorded call, indented two spaces per level:
//
//   - Process() => 0
//     - add(2, 3) => 5
//     - *->scaled(2) => Point {x=2, y=4}
//     - show(&"text", 0x0) Aborted
//
// Values are written in a compact C-like notation; a pointer is followed into the recorded
// memory as it was at the moment of the value, for as many levels as its pointer budget allows,
// and written as "*" wherever it cannot be shown. printValueText writes a value object of the
// JSON views. printCallTree reads the frame records and value packs themselves, the bytes taken
// as the views take them, and writes for each value what printValueText writes for the object
// the views would make of it: it shows exactly what the viewer shows, without building objects
// or identifiers, and keeps memory that grows with the tree's depth, not with its size.
//
// Concurrency: no state of its own. The only locks taken are those of the lookups it calls (the
// block trees, the region table, the function index), one at a time.
//
//===----------------------------------------------------------------------------------------===//
#pragma once

#include "store/records.h"
#include "tolvan/metadata.h"

#include "llvm/Support/JSON.h"
#include "llvm/Support/raw_ostream.h"

#include <cstdint>

namespace tolvan {

/// The type that gives a value its layout: typedefs and enums followed to what they stand for.
/// Null where a link is missing, which the compiler never writes.
const TypeDesc *layoutType(const TypeDesc *type);

/// Whether nothing can be known of what the type points at: void, a record the program never
/// defined, a pointer whose pointee has no descriptor.
bool isIncompleteType(const TypeDesc *type);

/// A moment or an address as the views wrote it; anything but a non-negative number is 0.
uint64_t unsignedOfJson(const llvm::json::Value *v);

/// Writes the line of frame `index` at `depth` and then, depth first, the lines of all its
/// descendants, siblings in the order in which their calls began. Arguments are shown as they
/// were at the call's start and the result as it was at its end, each with a pointer budget of
/// 1. The walk keeps its pending frames in a growing array, never on the machine stack, so a tree
/// of any depth is written; a long sibling list is taken a segment at a time.
void printCallTree(llvm::raw_ostream &os, uint32_t index, uint32_t depth);

/// Writes one value object of the value views in the compact notation, with memory as it was
/// just before `moment`; `budget` is the number of pointer levels that may still be followed.
/// A value of no known "type" writes nothing.
void printValueText(llvm::raw_ostream &os, const llvm::json::Value &value, uint64_t moment,
                    uint32_t budget);

/// Writes the pointee of a pointer that printValueText found to be shown: "&" and the text of
/// the pointee (character types as the double-quoted text at the address), or "*" when its
/// bytes are not all recorded. `block` held `address` at `moment`; `budget` is at least 1.
void printPointerText(llvm::raw_ostream &os, const MemoryBlock &block, uint64_t address,
                      const TypeDesc *pointee, uint64_t moment, uint32_t budget);

} // namespace tolvan
