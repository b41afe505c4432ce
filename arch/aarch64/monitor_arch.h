//===- arch/aarch64/monitor_arch.h - What the monitor reads at a system-call stop, AArch64 --===//
//
// The monitor reads the general-register set of the stopped child (PTRACE_GETREGSET with
// NT_PRSTATUS: x0 to x30, sp, pc, pstate) and needs from it only the system-call number, the
// first three arguments and the result. The number stays in x8 at both stops, so the exit stop
// of a call the monitor does not step still shows the same number as its entry. The result
// overwrites x0 at the exit stop, which is why the monitor keeps the entry set for calls whose
// first argument it needs.
//
//===----------------------------------------------------------------------------------------===//
#pragma once

#include <cstdint>
#include <linux/audit.h>
#include <sys/syscall.h>

namespace tolvan::arch {

/// The kernel's general registers of a stopped thread, as NT_PRSTATUS gives them.
struct SyscallRegisters {
  uint64_t x[31];
  uint64_t sp;
  uint64_t pc;
  uint64_t pstate;

  uint64_t number() const { return x[8]; }
  /// Argument 0, 1 or 2 (x0, x1, x2). At the exit stop x0 holds the result; x1 and x2 are kept.
  uint64_t argument(unsigned i) const { return x[i]; }
  /// The result at the exit stop.
  uint64_t result() const { return x[0]; }
};
static_assert(sizeof(SyscallRegisters) == 34 * 8);

inline constexpr uint64_t kSysBrk = 214;
inline constexpr uint64_t kSysMunmap = 215;
inline constexpr uint64_t kSysMremap = 216;
inline constexpr uint64_t kSysMmap = 222;
inline constexpr uint64_t kSysMprotect = 226;
/// The ABI that the child's system-call filter expects in `seccomp_data::arch`; a call made
/// through any other ABI numbers its calls differently.
inline constexpr uint32_t kAuditArch = AUDIT_ARCH_AARCH64;

static_assert(kSysBrk == SYS_brk && kSysMunmap == SYS_munmap && kSysMremap == SYS_mremap &&
              kSysMmap == SYS_mmap && kSysMprotect == SYS_mprotect);

} // namespace tolvan::arch
