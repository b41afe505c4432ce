// Prints what start-up left for the program: the recording state and the budget moment, read
// through the exported runtime state as an instrumented program reads them.
#include <cstdint>
#include <cstdio>
#include <cstring>

extern "C" unsigned char *tolvanRuntimeState __asm__("tolvan.runtimeState");

int main() {
  int32_t state;
  uint64_t overMoment;
  std::memcpy(&state, tolvanRuntimeState + 4, sizeof state);
  std::memcpy(&overMoment, tolvanRuntimeState + 8, sizeof overMoment);
  std::printf("main: state %d, memoryOverMoment %llu\n", state,
              static_cast<unsigned long long>(overMoment));
  return 0;
}
