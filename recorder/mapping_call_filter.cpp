#include "recorder/mapping_call_filter.h"

#include "monitor_arch.h"

#include <cstddef>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>

namespace tolvan {

alignas(8) uint64_t mappingCallFilterInstalled = 0;

namespace {

/// The calls whose exits refresh the region table.
constexpr uint32_t kMappingCalls[] = {arch::kSysBrk, arch::kSysMunmap, arch::kSysMremap,
                                      arch::kSysMmap, arch::kSysMprotect};
constexpr unsigned kCallCount = sizeof kMappingCalls / sizeof kMappingCalls[0];

constexpr sock_filter statement(uint16_t code, uint32_t k) { return {code, 0, 0, k}; }
constexpr sock_filter jumpIfEqual(uint32_t k, uint8_t ifEqual, uint8_t otherwise) {
  return {BPF_JMP | BPF_JEQ | BPF_K, ifEqual, otherwise, k};
}

} // namespace

bool isMappingCall(uint64_t number) {
  for (uint32_t call : kMappingCalls)
    if (number == call)
      return true;
  return false;
}

bool installMappingCallFilter() {
  // A call through another ABI (on x86_64, int 0x80) numbers its calls differently, so its number
  // says nothing here; the monitor could not read it either, and it runs on.
  sock_filter program[5 + kCallCount] = {
      statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      jumpIfEqual(arch::kAuditArch, 0, static_cast<uint8_t>(kCallCount + 1)),
      statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  // Each comparison jumps to the last instruction when it matches.
  for (unsigned i = 0; i < kCallCount; ++i)
    program[3 + i] = jumpIfEqual(kMappingCalls[i], static_cast<uint8_t>(kCallCount - i), 0);
  program[3 + kCallCount] = statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
  program[4 + kCallCount] = statement(BPF_RET | BPF_K, SECCOMP_RET_TRACE);
  sock_fprog filter{static_cast<unsigned short>(sizeof program / sizeof program[0]), program};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter, 0, 0) != 0)
    return false;
  mappingCallFilterInstalled = 1;
  return true;
}

} // namespace tolvan
