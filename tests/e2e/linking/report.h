// What the linking programs print about a module record after start-up, when the library has
// numbered and chained it and the kit has completed it.
#pragma once

#include "kit/kit.h"

#include <cstdio>

/// Gives the record of liblink_five.so (or of the library built from the same source).
const tolvan::LinkModule *libraryModule();
/// Prints the library's record as reportModule does.
void reportLibrary();

/// "<who>: baseSlot <n>, boxes <n>, next <library|none|other>, <extern> box <filled|empty>"
inline void reportModule(const char *who, const tolvan::LinkModule &module,
                         const tolvan::FuncBox &externBox, const void *externFunction) {
  const char *next = module.next == nullptr                          ? "none"
                     : module.next == libraryModule() ? "library"
                                                                     : "other";
  bool filled = externBox.address == reinterpret_cast<uint64_t>(externFunction);
  std::printf("%s: baseSlot %llu, boxes %lld, next %s, %s box %s\n", who,
              static_cast<unsigned long long>(module.baseSlot),
              static_cast<long long>(module.funcBoxesEnd - module.funcBoxes), next,
              externBox.decl->header.name, filled ? "filled" : "empty");
}

/// Distinct functions for a module's boxes.
template <int N> int nth(int x) { return x + N; }
