// A program for the monitor's end-to-end tests; its first argument says how it ends:
//   exit N   returns N from main
//   kill     raises SIGKILL
//   segv     writes through a null pointer
//   trap     raises SIGTRAP
//   wait     prints "ready", then waits for a signal to end it
//   hold     prints "holding <its process id>", then waits for a signal to end it
//   remap    maps three read-only pages of a file, shrinks the mapping to one page in place and
//            prints "remapped <start> <new end> <old end>"
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

int remap() {
  long page = sysconf(_SC_PAGESIZE);
  char path[] = "remap-XXXXXX"; // in the working directory, which the test made for the run
  int fd = mkstemp(path);
  unlink(path);
  if (fd < 0 || ftruncate(fd, 3 * page) != 0)
    return 2;
  void *p = mmap(nullptr, 3 * page, PROT_READ, MAP_PRIVATE, fd, 0);
  if (p == MAP_FAILED || mremap(p, 3 * page, page, 0) != p)
    return 2;
  std::printf("remapped %p %p %p\n", p, static_cast<char *>(p) + page,
              static_cast<char *>(p) + 3 * page);
  return 0;
}

} // namespace

int main(int argc, char **argv) {
  const char *action = argc > 1 ? argv[1] : "";
  if (!std::strcmp(action, "exit") && argc > 2)
    return std::atoi(argv[2]);
  if (!std::strcmp(action, "kill"))
    raise(SIGKILL);
  if (!std::strcmp(action, "segv")) {
    int *volatile nowhere = nullptr; // hidden from the compiler, so the store really faults
    *nowhere = 1;
  }
  if (!std::strcmp(action, "trap"))
    raise(SIGTRAP);
  if (!std::strcmp(action, "wait")) {
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;)
      pause();
  }
  if (!std::strcmp(action, "hold")) {
    std::printf("holding %d\n", static_cast<int>(getpid()));
    std::fflush(stdout);
    for (;;)
      pause();
  }
  if (!std::strcmp(action, "remap"))
    return remap();
  return 100;
}
