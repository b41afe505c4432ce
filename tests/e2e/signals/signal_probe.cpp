// A program whose SIGALRM handler, fired every 50 µs by setitimer, makes one recorded call and one
// recorded write while the program records heap writes, blocks and calls as fast as it can. Its
// first argument says how:
//   alone      the main thread fills a registered heap array round after round, one recorded
//              call per round, until 2000 signals have come
//   threads    so does a second thread, which blocks the signal, and then, for 500 more signals,
//              the main thread waits outside the library while the other one goes on filling:
//              those handlers run on a thread that the run-time holds nothing of
//   altstack   as alone, with the handler on a sigaltstack
// It ends with status 0 and prints "rounds R" (main thread's rounds), "ticks T recorded N" (all
// handler calls, and those that got a frame of their own) and, for threads, "waiting ticks T
// recorded N" for the second part. A watchdog kills it after 30 s, since the setitimer replaces the
// alarm of the test driver.
#define TOLVAN_KIT_SOURCE_PATH "signal_probe.cpp"
#include "kit/kit.h"

#include <pthread.h>
#include <signal.h>
#include <sys/time.h>
#include <time.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

TOLVAN_KIT_MODULE();
// The handler is installed as instrumented code installs it: through the library's box.
TOLVAN_KIT_EXTERN_FUNCTION(sigaction, 0);

namespace {

constexpr auto kFlags = tolvan::FuncBox::Recorded | tolvan::FuncBox::Instrumented;
constexpr long kWords = 512;
constexpr long kTicks = 2000;
constexpr long kWaitingTicks = 500;

long ticks; // written by the handler, through the hook
TOLVAN_KIT_GLOBAL(ticks);
long recordedTicks;
bool stopWorker;
// The tick after which the handler stops the timer. Under the monitor every signal stops the
// program for a while, so the main thread may get little time between two of them: the handler
// ends the stream itself, and the main thread's rounds look at the count often.
long lastTick = kTicks;
thread_local bool endsRoundsEarly;

long load(const long &value) { return __atomic_load_n(&value, __ATOMIC_RELAXED); }

// The handler's recorded call: it got a frame of its own when the current frame changed.
uint32_t frameAtTick;
int tick(long n) {
  if (tolvan_getCurrentFrameId() != frameAtTick)
    ++recordedTicks;
  return static_cast<int>(n & 1);
}
TOLVAN_KIT_FUNCTION(tick, kFlags, "n");

void onAlarm(int) {
  frameAtTick = tolvan_getCurrentFrameId();
  TOLVAN_KIT_CALL(nullptr, tick, ticks);
  __atomic_store_n(&ticks, ticks + 1, __ATOMIC_RELAXED);
  tolvan_logWrite(&ticks, sizeof ticks);
  if (ticks >= load(lastTick)) {
    itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
  }
}

// One round: every word of the array written and reported, and a small block that comes into
// use and goes out of it.
long fillRound(uint64_t *array, long round) {
  for (long i = 0; i < kWords && !(endsRoundsEarly && i % 64 == 0 && load(ticks) >= kTicks); ++i) {
    array[i] = static_cast<uint64_t>(round + i);
    tolvan_logWrite(&array[i], sizeof array[i]);
  }
  tolvan::kit::deleteRecorded(tolvan::kit::newRecorded<long>(round));
  return round;
}
TOLVAN_KIT_FUNCTION(fillRound, kFlags, "array", "round");

uint64_t *newArray() {
  auto *array = new uint64_t[kWords]();
  tolvan_logNew(array, kWords * sizeof(uint64_t));
  return array;
}

void deleteArray(uint64_t *array) {
  tolvan_logDelete(array);
  delete[] array;
}

long fillUntil(uint64_t *array) {
  long rounds = 0;
  endsRoundsEarly = true;
  while (load(ticks) < kTicks)
    rounds = TOLVAN_KIT_CALL(nullptr, fillRound, array, rounds) + 1;
  return rounds;
}

// The arrays come before the timer starts: under the monitor of the forking modes a mapping call
// stops the program, and a stream of signals makes each stop last.
uint64_t *workerArray;

void *worker(void *) {
  uint64_t *array = workerArray;
  for (long round = 0; !__atomic_load_n(&stopWorker, __ATOMIC_RELAXED); ++round)
    TOLVAN_KIT_CALL(nullptr, fillRound, array, round);
  return nullptr;
}

void check(bool ok, const char *what) {
  if (!ok) {
    std::printf("failed: %s (%s)\n", what, std::strerror(errno));
    std::exit(2);
  }
}

void startWatchdog() {
  sigevent event{};
  event.sigev_notify = SIGEV_SIGNAL;
  event.sigev_signo = SIGKILL;
  timer_t timer;
  check(timer_create(CLOCK_MONOTONIC, &event, &timer) == 0, "timer_create");
  itimerspec in30s{};
  in30s.it_value.tv_sec = 30;
  check(timer_settime(timer, 0, &in30s, nullptr) == 0, "timer_settime");
}

void startTicking(bool onAltStack) {
  struct sigaction action {};
  action.sa_handler = &onAlarm;
  action.sa_flags = SA_RESTART;
  if (onAltStack) {
    alignas(16) static char altStack[1 << 16];
    stack_t stack{};
    stack.ss_size = sizeof altStack;
    stack.ss_sp = altStack;
    check(sigaltstack(&stack, nullptr) == 0, "sigaltstack");
    action.sa_flags |= SA_ONSTACK;
  }
  check(TOLVAN_KIT_CALL(nullptr, sigaction, SIGALRM, &action, nullptr) == 0, "sigaction");
  itimerval every50us{{0, 50}, {0, 50}};
  check(setitimer(ITIMER_REAL, &every50us, nullptr) == 0, "setitimer");
}

sigset_t alarmOnly() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGALRM);
  return set;
}

void stopTicking() {
  itimerval off{};
  check(setitimer(ITIMER_REAL, &off, nullptr) == 0, "setitimer");
}

} // namespace

int main(int argc, char **argv) {
  const char *mode = argc > 1 ? argv[1] : "";
  bool threads = !std::strcmp(mode, "threads");
  startWatchdog();
  uint64_t *array = newArray();
  pthread_t other{};
  if (threads) {
    workerArray = newArray();
    // The second thread starts with the signal blocked, so every handler runs on the main one.
    sigset_t alarm = alarmOnly(), kept;
    pthread_sigmask(SIG_BLOCK, &alarm, &kept);
    check(tolvan_pthread_create(&pthread_create, &other, nullptr, &worker, nullptr) == 0,
          "pthread_create");
    pthread_sigmask(SIG_SETMASK, &kept, nullptr);
  }
  startTicking(!std::strcmp(mode, "altstack"));
  if (threads)
    lastTick = LONG_MAX;
  long rounds = fillUntil(array);
  // Both counts from between the same two handler runs.
  sigset_t alarm = alarmOnly(), kept;
  pthread_sigmask(SIG_BLOCK, &alarm, &kept);
  long waitedFrom = load(ticks), recordedBefore = load(recordedTicks);
  if (threads)
    __atomic_store_n(&lastTick, waitedFrom + kWaitingTicks, __ATOMIC_RELAXED);
  pthread_sigmask(SIG_SETMASK, &kept, nullptr);
  if (threads) {
    while (load(ticks) < waitedFrom + kWaitingTicks) {
    }
  }
  // No handler runs once the timer is off: a signal still pending is taken before the call
  // returns.
  stopTicking();
  long waitingTicks = load(ticks) - waitedFrom;
  long waitingRecorded = load(recordedTicks) - recordedBefore;
  if (threads) {
    __atomic_store_n(&stopWorker, true, __ATOMIC_RELAXED);
    pthread_join(other, nullptr);
    deleteArray(workerArray);
  }
  deleteArray(array);
  std::printf("rounds %ld\nticks %ld recorded %ld\n", rounds, load(ticks), load(recordedTicks));
  if (threads)
    std::printf("waiting ticks %ld recorded %ld\n", waitingTicks, waitingRecorded);
  return 0;
}
