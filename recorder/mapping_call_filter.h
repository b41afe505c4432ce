//===- recorder/mapping_call_filter.h - Stopping the child only where the region table needs --===//
//
// Under plain system-call tracing every call of the recorded program stops it twice, although
// the monitor acts only on the five calls that change mappings. The child therefore installs a
// seccomp filter that hands those five to the monitor (SECCOMP_RET_TRACE) and lets every other
// call run. The filter needs PR_SET_NO_NEW_PRIVS, which the program keeps: it can no longer gain
// privileges through exec (set-user-ID programs run without them).
//
// The filter stays in every process the program forks. Without a tracer a traced call fails with
// ENOSYS, so the monitor traces those processes as well, resuming their calls untouched.
//
//===----------------------------------------------------------------------------------------===//
#pragma once

#include <cstdint>

namespace tolvan {

/// Installs the filter in the calling process, after PR_SET_NO_NEW_PRIVS. Gives false where the
/// kernel refuses either; the monitor then stops at every call as it did without a filter. Call it
/// only once traced: a call the filter hands on with no tracer attached fails.
bool installMappingCallFilter();

/// Whether `number` is one of the calls the filter hands to the monitor: `brk`, `munmap`,
/// `mremap`, `mmap` and `mprotect`.
bool isMappingCall(uint64_t number);

/// 1 in the child once its filter is in place, 0 otherwise. The monitor reads the child's copy
/// at its first stop (the fork leaves the variable at the same address in both processes), so
/// it is a whole aligned word.
extern uint64_t mappingCallFilterInstalled;

} // namespace tolvan
