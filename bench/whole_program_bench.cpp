//===- bench/whole_program_bench.cpp - Whole programs recorded from a fresh record -----------===//
//
// The micro-benchmarks reuse pages they have touched; a real program records into a fresh shared
// record and pays for every page it fills, and on many threads for every line its threads share.
// These runs time whole programs (bench/programs/workload.cpp), each in a process of its own:
//
//   fib(32), 7 M recorded calls, and 40 M stores into a 10^6-word heap array: natively (-O2),
//   under Valgrind's Memcheck (the same native binary) and recorded in "Debug"; the recorded and
//   the Memcheck runs report `slowdown`, their time over the native one.
//   8 threads x fib(28) and 8 threads x 4 M stores in "Debug" against 1 thread of the same job:
//   the 8-thread run reports `threads_over_one`, its time over the one-thread run.
//
// Wall-clock time of the whole process, start-up included, with manual timing; one iteration per
// repetition (`make bench` asks for five).
//
//===----------------------------------------------------------------------------------------===//
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

enum class Run { Native, Memcheck, Recorded };

constexpr const char *kDebugConfig = R"({"mode":"Debug","version":3001002})";

bool haveValgrind() {
  static const bool found = system("valgrind --version > /dev/null 2>&1") == 0;
  return found;
}

// Wall-clock seconds of one run of the workload, its output discarded; negative when it failed.
double timeRun(Run run, const char *job, long n, int threads) {
  std::string nText = std::to_string(n), threadsText = std::to_string(threads);
  auto started = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    if (run == Run::Recorded) {
      setenv("tolvan_config", kDebugConfig, 1);
      execl(TOLVAN_WORKLOAD_RECORDED, "workload", job, nText.c_str(), threadsText.c_str(), nullptr);
    } else if (run == Run::Memcheck) {
      unsetenv("tolvan_config");
      execlp("valgrind", "valgrind", "--tool=memcheck", "-q", TOLVAN_WORKLOAD_NATIVE, job,
             nText.c_str(), threadsText.c_str(), nullptr);
    } else {
      unsetenv("tolvan_config");
      execl(TOLVAN_WORKLOAD_NATIVE, "workload", job, nText.c_str(), threadsText.c_str(), nullptr);
    }
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
}

// The latest time of each baseline, by name, for the ratios of the runs that follow it.
std::map<std::string, double> baselines;

void BM_WholeProgram(benchmark::State &state, const char *self, const char *job, long n, int threads, Run run,
                     const char *baseline, const char *ratioName) {
  if (run == Run::Memcheck && !haveValgrind()) {
    state.SkipWithError("valgrind is not installed");
    return;
  }
  double seconds = 0;
  for (auto _ : state) {
    seconds = timeRun(run, job, n, threads);
    if (seconds < 0) {
      state.SkipWithError("the workload failed");
      return;
    }
    state.SetIterationTime(seconds);
  }
  if (!baseline) {
    baselines[self] = seconds;
    return;
  }
  if (auto base = baselines.find(baseline); base != baselines.end())
    state.counters[ratioName] = seconds / base->second;
}

#define TOLVAN_WHOLE(name, job, n, threads, run, baseline, ratio)                                \
  BENCHMARK_CAPTURE(BM_WholeProgram, name, #name, job, n, threads, run, baseline, ratio)                \
      ->UseManualTime()                                                                          \
      ->Iterations(1)                                                                            \
      ->Unit(benchmark::kMillisecond)

TOLVAN_WHOLE(fib32_native, "calls", 32, 1, Run::Native, nullptr, nullptr);
TOLVAN_WHOLE(fib32_memcheck, "calls", 32, 1, Run::Memcheck, "fib32_native", "slowdown");
TOLVAN_WHOLE(fib32_debug, "calls", 32, 1, Run::Recorded, "fib32_native", "slowdown");
TOLVAN_WHOLE(stores40M_native, "stores", 40000000, 1, Run::Native, nullptr, nullptr);
TOLVAN_WHOLE(stores40M_memcheck, "stores", 40000000, 1, Run::Memcheck, "stores40M_native",
             "slowdown");
TOLVAN_WHOLE(stores40M_debug, "stores", 40000000, 1, Run::Recorded, "stores40M_native",
             "slowdown");
TOLVAN_WHOLE(fib28_debug_1thread, "calls", 28, 1, Run::Recorded, nullptr, nullptr);
TOLVAN_WHOLE(fib28_debug_8threads, "calls", 28, 8, Run::Recorded, "fib28_debug_1thread",
             "threads_over_one");
TOLVAN_WHOLE(stores4M_debug_1thread, "stores", 4000000, 1, Run::Recorded, nullptr, nullptr);
TOLVAN_WHOLE(stores4M_debug_8threads, "stores", 4000000, 8, Run::Recorded,
             "stores4M_debug_1thread", "threads_over_one");

} // namespace

BENCHMARK_MAIN();
