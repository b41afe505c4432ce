//===- bench/monitor_bench.cpp - What the monitor's trace costs a recorded program ----------===//
//
// A child recorded in a forking mode stops under ptrace at the calls that change mappings (its
// seccomp filter lets every other call run), and each of those makes the monitor re-read part of
// the map file. Two workloads show the two costs: 10^5 mmap/munmap pairs (each pair stops four
// times and refreshes the region table twice, at one address over and over) and 10^6 getppid
// calls (which the filter lets through). Each runs once natively and once under "Interact"; the
// Interact run reports `slowdown`, its time over the native one.
//
// The benchmark runs its workloads in child processes of its own binary: with "--workload" it
// does the work instead, after the library's start-up when "tolvan_config" is set, so that the
// constructor forks and the work runs in the traced child.
//
//===----------------------------------------------------------------------------------------===//
#include "recorder/runtime.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

int runWorkload(const char *kind, long count) {
  if (!std::strcmp(kind, "mmap")) {
    for (long i = 0; i < count; ++i) {
      void *p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED || munmap(p, 4096) != 0)
        return 1;
    }
    return 0;
  }
  if (!std::strcmp(kind, "syscalls")) {
    for (long i = 0; i < count; ++i)
      syscall(SYS_getppid); // not cached by the C library: a real system call every time
    return 0;
  }
  return 2;
}

// Wall-clock seconds of one run of the workload in a child of this binary.
double timeWorkload(const char *kind, long count, bool interact) {
  std::string countText = std::to_string(count);
  auto started = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    if (interact)
      setenv("tolvan_config", R"({"mode":"Interact","version":3001002})", 1);
    else
      unsetenv("tolvan_config");
    execl("/proc/self/exe", "monitor_bench", "--workload", kind, countText.c_str(), nullptr);
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    std::fprintf(stderr, "monitor_bench: workload %s failed (status %d)\n", kind, status);
  return seconds;
}

std::map<std::string, double> nativeSeconds;

void BM_Workload(benchmark::State &state, const char *kind, long count, bool interact) {
  double seconds = 0;
  for (auto _ : state) {
    seconds = timeWorkload(kind, count, interact);
    state.SetIterationTime(seconds);
  }
  state.counters["calls"] = static_cast<double>(count) * (std::strcmp(kind, "mmap") ? 1 : 2);
  if (!interact)
    nativeSeconds[kind] = seconds;
  else if (nativeSeconds.count(kind))
    state.counters["slowdown"] = seconds / nativeSeconds[kind];
}

// One run each: a traced run of 10^6 calls takes tens of seconds, and the ratio of such long
// runs varies little.
#define TOLVAN_WORKLOAD(name, kind, count)                                                       \
  BENCHMARK_CAPTURE(BM_Workload, name##_native, kind, count, false)                              \
      ->UseManualTime()->Iterations(1)->Repetitions(1)->Unit(benchmark::kMillisecond);           \
  BENCHMARK_CAPTURE(BM_Workload, name##_interact, kind, count, true)                             \
      ->UseManualTime()->Iterations(1)->Repetitions(1)->Unit(benchmark::kMillisecond)

TOLVAN_WORKLOAD(mmap_munmap_pairs_1e5, "mmap", 100000);
TOLVAN_WORKLOAD(getppid_1e6, "syscalls", 1000000);

} // namespace

int main(int argc, char **argv) {
  if (argc == 4 && !std::strcmp(argv[1], "--workload")) {
    const char *config = std::getenv("tolvan_config");
    if (config && *config)
      tolvan::runtimeConstructor(argc, argv, environ); // forks; the work runs in the child
    return runWorkload(argv[2], std::atol(argv[3]));
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
