//===- arch/aarch64/cpu_pause.h - The spin-wait hint -----------------------------------------===//
//
// `yield` hints that the thread spins. (`wfe` would sleep until the holder's store clears the
// exclusive monitor, but it needs a load-exclusive before it and an event from every release;
// the lock's release is a plain store, so the hint is the safe choice.)
//
//===----------------------------------------------------------------------------------------===//
#pragma once

namespace tolvan {

inline void cpuPause() { __asm__ __volatile__("yield" ::: "memory"); }

} // namespace tolvan
