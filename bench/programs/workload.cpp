// The whole programs of the whole-program benchmark (bench/whole_program_bench.cpp), built twice
// from this one source: with the test kit, as the instrumenting compiler would instrument it
// (every call through the gate, every 8-byte store followed by tolvan.logWrite, the array taken
// through the recorded malloc), and natively with -O2 (WORKLOAD_NATIVE), where the same macros are
// the plain call and the plain store.
//
//   workload calls N [T]   fib(N), in each of T threads (default 1)
//   workload stores N [T]  N stores into a heap array of 10^6 words, in each of T threads
//
// Prints the sum of the results, so that nothing is optimised away natively.
#include <pthread.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifdef WORKLOAD_NATIVE
#include <pthread.h>
#define WORKLOAD_CALL(callerBox, callee, ...) callee(__VA_ARGS__)
#define WORKLOAD_BOX(id) nullptr
#define WORKLOAD_STORE(target, value) ((target) = (value))
#define WORKLOAD_THREAD(thread, start, arg) pthread_create(thread, nullptr, start, arg)
#else
#define TOLVAN_KIT_SOURCE_PATH "workload.cpp"
#include "kit/kit.h"
TOLVAN_KIT_MODULE();
TOLVAN_KIT_EXTERN_FUNCTION(malloc, 0);
#define WORKLOAD_CALL(callerBox, callee, ...) TOLVAN_KIT_CALL(callerBox, callee, __VA_ARGS__)
#define WORKLOAD_BOX(id) (&TOLVAN_KIT_BOX(id))
#define WORKLOAD_STORE(target, value) ::tolvan::kit::store(target, value)
#define WORKLOAD_THREAD(thread, start, arg)                                                      \
  tolvan_pthread_create(&pthread_create, thread, nullptr, start, arg)
#endif

namespace {

constexpr uint64_t kArrayWords = 1000000;

#ifndef WORKLOAD_NATIVE
constexpr auto kFlags = tolvan::FuncBox::Recorded | tolvan::FuncBox::Instrumented;
TOLVAN_KIT_EXTERN_BOX(fib)
#endif

__attribute__((noinline)) int fib(int n) {
  return n < 2 ? n : WORKLOAD_CALL(WORKLOAD_BOX(fib), fib, n - 1) +
                     WORKLOAD_CALL(WORKLOAD_BOX(fib), fib, n - 2);
}

// n stores into the array, a word at a time in order, over and over.
__attribute__((noinline)) uint64_t fill(uint64_t *words, long n) {
  uint64_t i = 0;
  for (long k = 0; k < n; ++k) {
    WORKLOAD_STORE(words[i], static_cast<uint64_t>(k));
    i = i + 1 == kArrayWords ? 0 : i + 1;
  }
  return words[n % kArrayWords];
}

#ifndef WORKLOAD_NATIVE
TOLVAN_KIT_FUNCTION(fib, kFlags, "n");
TOLVAN_KIT_FUNCTION(fill, kFlags, "words", "n");
#endif

struct Job {
  bool calls;
  long n;
  uint64_t result;
};

void *runJob(void *arg) {
  auto *job = static_cast<Job *>(arg);
  if (job->calls) {
    job->result = static_cast<uint64_t>(WORKLOAD_CALL(nullptr, fib, static_cast<int>(job->n)));
  } else {
#ifdef WORKLOAD_NATIVE
    auto *words = static_cast<uint64_t *>(malloc(kArrayWords * 8));
#else
    auto *words = static_cast<uint64_t *>(TOLVAN_KIT_CALL(nullptr, malloc, size_t{kArrayWords * 8}));
#endif
    if (!words)
      return nullptr;
    std::memset(words, 0, kArrayWords * 8);
    job->result = WORKLOAD_CALL(nullptr, fill, words, job->n);
  }
  return arg;
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 3 || (std::strcmp(argv[1], "calls") && std::strcmp(argv[1], "stores"))) {
    std::fprintf(stderr, "usage: workload calls|stores N [threads]\n");
    return 2;
  }
  bool calls = !std::strcmp(argv[1], "calls");
  long n = std::atol(argv[2]);
  int threads = argc > 3 ? std::atoi(argv[3]) : 1;
  if (threads < 1 || threads > 64)
    return 2;
  Job jobs[64];
  pthread_t ids[64];
  for (int t = 0; t < threads; ++t)
    jobs[t] = Job{calls, n, 0};
  if (threads == 1) {
    runJob(&jobs[0]);
  } else {
    for (int t = 0; t < threads; ++t)
      if (WORKLOAD_THREAD(&ids[t], &runJob, &jobs[t]) != 0)
        return 3;
    for (int t = 0; t < threads; ++t)
      pthread_join(ids[t], nullptr);
  }
  uint64_t sum = 0;
  for (int t = 0; t < threads; ++t)
    sum += jobs[t].result;
  std::printf("%llu\n", static_cast<unsigned long long>(sum));
  return 0;
}
