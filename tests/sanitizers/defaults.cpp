//===- tests/sanitizers/defaults.cpp - How the checking builds' programs report ----------------===//
//
// Linked into every test program of a sanitizer build, so that a report fails the test however
// the program is started (by ctest, by a test that runs it, or by hand): the first report ends
// the process with status 86, which no test expects of a program. The environment's own
// *SAN_OPTIONS still apply on top.
//
//===----------------------------------------------------------------------------------------===//
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

extern "C" {

const char *__asan_default_options() {
  // A failed allocation gives null, as the C library's does and as the wrappers' tests expect.
  return "halt_on_error=1:exitcode=86:allocator_may_return_null=1";
}

const char *__ubsan_default_options() { return "halt_on_error=1:exitcode=86:print_stacktrace=1"; }

const char *__lsan_default_options() { return "exitcode=86:suppressions=" TOLVAN_LSAN_SUPPRESSIONS; }

// LeakSanitizer's check at exit stops the process's threads with ptrace, which a process traced by
// the monitor cannot do: the check would fail the run instead of checking. So a recorded child
// under the monitor ends without it; AddressSanitizer and UndefinedBehaviorSanitizer still watch
// it all the way.
int __lsan_is_turned_off() {
  char status[4096];
  int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return 0;
  ssize_t n = read(fd, status, sizeof status - 1);
  close(fd);
  status[n > 0 ? n : 0] = '\0';
  const char *tracer = std::strstr(status, "TracerPid:");
  return tracer && std::strtol(tracer + 10, nullptr, 10) != 0;
}

const char *__tsan_default_options() {
  return "halt_on_error=1:exitcode=86:allocator_may_return_null=1";
}

} // extern "C"
