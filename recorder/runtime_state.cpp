/*
 * Builds and publishes the process's recording state, switches memory recording off for good, and
 * hashes names; createRuntimeState must run before switchMemoryOff, which dereferences the
 * published pointer.
 */
#include "recorder/runtime_state.h"

#include <cstdio>
#include <cstring>
#include <sodium.h>

namespace tolvan {

extern "C" {
RuntimeState *runtimeState TOLVAN_EXPORT("tolvan.runtimeState") = nullptr;
}

CodePointer dumpHookFunction;

RuntimeState *createRuntimeState() {
  auto *state = new RuntimeState{};
  state->slotLock.release();
  state->setState(Idle);
  state->memoryOverMoment.store(kNoMoment, std::memory_order_relaxed);
  state->ignoredNames.init();
  runtimeState = state;
  return state;
}

void switchMemoryOff() {
  RuntimeState &rs = *runtimeState;
  // One step takes the state, so that of the threads that find the budget spent at once exactly
  // one says so.
  int32_t seen = rs.state.load(std::memory_order_relaxed);
  do {
    if (seen == MemoryOff || seen == Detached)
      return;
  } while (!rs.state.compare_exchange_weak(seen, MemoryOff, std::memory_order_relaxed));
  std::printf("memory over, ignore after\n");
  std::fflush(stdout);
  // Stored after the state changes, so another thread can briefly see MemoryOff while the moment
  // is still kNoMoment.
  rs.memoryOverMoment.store(nextMoment(), std::memory_order_relaxed);
}

uint64_t nameHash(const char *name, size_t length) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char *>(name), length);
  uint64_t hash = 0;
  // Going down from byte 7 leaves digest[0] lowest: bytes 01 02 followed by six zeros give 0x0201.
  for (int i = 7; i >= 0; --i)
    hash = hash << 8 | digest[i];
  return hash;
}

} // namespace tolvan
