//===- arch/x86_64/cpu_pause.h - The spin-wait hint ------------------------------------------===//
//
// `pause` tells the core that it spins: the loop stops flooding the memory order machinery with
// speculative loads of the lock's line and leaves the sibling hyperthread its share.
//
//===----------------------------------------------------------------------------------------===//
#pragma once

namespace tolvan {

inline void cpuPause() { __builtin_ia32_pause(); }

} // namespace tolvan
