//===- arch/x86_64/monitor_arch.h - What the monitor reads at a system-call stop, x86_64 ----===//
//
// The monitor reads the general-register set of the stopped child (PTRACE_GETREGSET with
// NT_PRSTATUS) and needs from it only the system-call number, the first three arguments and the
// result. On x86_64 the kernel keeps the number in orig_rax at both stops, so the exit stop of a
// call the monitor does not step still shows the same number as its entry.
//
//===----------------------------------------------------------------------------------------===//
#pragma once

#include <cstdint>
#include <linux/audit.h>
#include <sys/syscall.h>
#include <sys/user.h>

namespace tolvan::arch {

/// The kernel's general registers of a stopped thread, as NT_PRSTATUS gives them.
struct SyscallRegisters {
  user_regs_struct raw;

  uint64_t number() const { return raw.orig_rax; }
  /// Argument 0, 1 or 2 (rdi, rsi, rdx). The kernel leaves them as they were at the exit stop.
  uint64_t argument(unsigned i) const { return i == 0 ? raw.rdi : i == 1 ? raw.rsi : raw.rdx; }
  /// The result at the exit stop.
  uint64_t result() const { return raw.rax; }
};

inline constexpr uint64_t kSysBrk = 12;
inline constexpr uint64_t kSysMunmap = 11;
inline constexpr uint64_t kSysMremap = 25;
inline constexpr uint64_t kSysMmap = 9;
inline constexpr uint64_t kSysMprotect = 10;
/// The ABI that the child's system-call filter expects in `seccomp_data::arch`; a call made
/// through any other ABI numbers its calls differently.
inline constexpr uint32_t kAuditArch = AUDIT_ARCH_X86_64;

static_assert(kSysBrk == SYS_brk && kSysMunmap == SYS_munmap && kSysMremap == SYS_mremap &&
              kSysMmap == SYS_mmap && kSysMprotect == SYS_mprotect);

} // namespace tolvan::arch
