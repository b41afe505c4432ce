// A recorded program that forks; its first argument says what it does:
//   tree exit|_exit [nothread]
//                    stores 1 in `value`, forks inside the recorded call spawn(); the child stores
//                    2, calls work(2, i) three times, starts a thread of its own (not with
//                    "nothread"), forks once more, calls show(&value) and ends by the named call;
//                    the parent waits for it, then calls work(1, i) and show(&value). The parent's
//                    destructor and, after exit, the child's call work(3, 0) and print a farewell.
//   system CMD       runs CMD through system()
//   plain            one recorded call; prints whether "tolvan_config" reached it
#define TOLVAN_KIT_SOURCE_PATH "fork_probe.cpp"
#include "kit/kit.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

TOLVAN_KIT_MODULE();

using tolvan::FuncBox;

constexpr auto kFlags = FuncBox::Recorded | FuncBox::Instrumented;

int value;
TOLVAN_KIT_GLOBAL(value);

pid_t child = -1;
const char *role = nullptr; // set by `tree` alone, whose processes say farewell

TOLVAN_KIT_EXTERN_FUNCTION(fork, 0);
TOLVAN_KIT_EXTERN_FUNCTION(system, 0);

static int work(int who, int i) { return who * 10 + i; }
TOLVAN_KIT_FUNCTION(work, kFlags, "who", "i");

static int show(const int *p) { return *p; }
TOLVAN_KIT_FUNCTION(show, kFlags, "p");

// The index of its own frame: where the child's calls took frames, the parent's later ones
// would have higher indices.
static unsigned frameId() { return tolvan_getCurrentFrameId(); }
TOLVAN_KIT_FUNCTION(frameId, kFlags);

TOLVAN_KIT_EXTERN_BOX(spawn)
static int spawn() {
  child = TOLVAN_KIT_CALL(&TOLVAN_KIT_BOX(spawn), fork);
  return child == 0 ? 0 : 1;
}
TOLVAN_KIT_FUNCTION(spawn, kFlags);

static void *threadBody(void *) { return reinterpret_cast<void *>(TOLVAN_KIT_CALL(nullptr, work, 2, 9)); }

static void farewell() {
  if (!role)
    return;
  int w = TOLVAN_KIT_CALL(nullptr, work, 3, 0);
  std::printf("farewell %s %d\n", role, w);
}
TOLVAN_KIT_GLOBAL_DTOR(farewell, 65535);

// The child's end, bounded: a child that hangs is killed, and says so.
static int waitForChild() {
  for (int i = 0; i < 3000; ++i) {
    int status = 0;
    if (waitpid(child, &status, WNOHANG) == child)
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    usleep(10000);
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  return -1;
}

static int runTree(bool quick, bool startsThread) {
  role = "parent";
  tolvan::kit::store(value, 1);
  if (!TOLVAN_KIT_CALL(nullptr, spawn)) {
    role = "child";
    tolvan::kit::store(value, 2);
    // Recorded storage is refused in the child: the local lands in the program's own.
    int own = 0;
    int &local = tolvan::kit::shadowLocal<int>(&own);
    local = &local == &own ? 0 : 1;
    int sum = 0;
    for (int i = 1; i <= 3; ++i)
      sum += TOLVAN_KIT_CALL(nullptr, work, 2, i);
    pthread_t thread;
    void *fromThread = nullptr;
    if (startsThread &&
        (tolvan_pthread_create(&pthread_create, &thread, nullptr, &threadBody, nullptr) != 0 ||
         pthread_join(thread, &fromThread) != 0))
      std::printf("child thread failed\n");
    // A fork of the forked process: the grandchild runs on as its parent does.
    pid_t grandchild = TOLVAN_KIT_CALL(nullptr, fork);
    if (grandchild == 0)
      _exit(TOLVAN_KIT_CALL(nullptr, work, 0, 5));
    int status = -1;
    waitpid(grandchild, &status, 0);
    std::printf("child %d %d %ld %d\n", sum + local, TOLVAN_KIT_CALL(nullptr, show, &value),
                reinterpret_cast<long>(fromThread), WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    std::fflush(stdout);
    if (quick)
      _exit(0);
    std::exit(0);
  }
  std::printf("child ended %d\n", waitForChild());
  for (int i = 1; i <= 3; ++i)
    TOLVAN_KIT_CALL(nullptr, work, 1, i);
  TOLVAN_KIT_CALL(nullptr, show, &value);
  std::printf("frame %u\n", TOLVAN_KIT_CALL(nullptr, frameId));
  return 0;
}

int main(int argc, char **argv) {
  const char *action = argc > 1 ? argv[1] : "";
  if (!std::strcmp(action, "tree") && argc > 2)
    return runTree(!std::strcmp(argv[2], "_exit"), argc <= 3 || std::strcmp(argv[3], "nothread"));
  if (!std::strcmp(action, "system") && argc > 2) {
    int status = TOLVAN_KIT_CALL(nullptr, system, static_cast<const char *>(argv[2]));
    std::printf("system %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    return 0;
  }
  if (!std::strcmp(action, "plain")) {
    TOLVAN_KIT_CALL(nullptr, work, 4, 1);
    std::printf("plain %s\n", std::getenv("tolvan_config") ? "configured" : "unconfigured");
    return 0;
  }
  return 2;
}
