// Checks that the kernel the AArch64 forking-mode tests run on lets a parent trace its child the way
// the monitor does: PTRACE_TRACEME and a stop signal, system-call stops, and the registers through
// PTRACE_GETREGSET with the call number in x8. Under qemu-user PTRACE_TRACEME already fails, which is
// why those tests run in a VM; when they fail there, this tells a broken VM from a broken monitor.
// Built for AArch64 only.
#include <elf.h>
#include <signal.h>
#include <stdio.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum { kChildExit = 7, kNoTraceMe = 10, kMaxStops = 200 };

static int fail(const char *what) {
  fprintf(stderr, "ptrace probe: FAILED: %s\n", what);
  return 1;
}

int main(void) {
  // A child that stops without a tracer would hang this parent for ever.
  alarm(20);
  pid_t pid = fork();
  if (pid < 0)
    return fail("fork");
  if (pid == 0) {
    if (ptrace(PTRACE_TRACEME, 0, NULL, NULL) != 0)
      _exit(kNoTraceMe);
    kill(getpid(), SIGSTOP);
    syscall(SYS_getppid);
    _exit(kChildExit);
  }

  int status;
  if (waitpid(pid, &status, 0) != pid)
    return fail("waitpid for the first stop");
  if (WIFEXITED(status) && WEXITSTATUS(status) == kNoTraceMe)
    return fail("PTRACE_TRACEME in the child");
  if (!WIFSTOPPED(status) || WSTOPSIG(status) != SIGSTOP)
    return fail("the child's first stop is not its SIGSTOP");
  if (ptrace(PTRACE_SETOPTIONS, pid, NULL, (void *)PTRACE_O_TRACESYSGOOD) != 0)
    return fail("PTRACE_SETOPTIONS");

  struct timespec start, end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  int stops = 0, getppidStops = 0;
  int signal = 0; // the SIGSTOP is suppressed, so the child goes on
  for (;;) {
    if (ptrace(PTRACE_SYSCALL, pid, NULL, (void *)(long)signal) != 0)
      return fail("PTRACE_SYSCALL");
    if (waitpid(pid, &status, 0) != pid)
      return fail("waitpid");
    if (WIFEXITED(status) || WIFSIGNALED(status))
      break;
    signal = 0;
    if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
      signal = WSTOPSIG(status);
      continue;
    }
    if (++stops > kMaxStops)
      return fail("too many system-call stops");
    struct user_regs_struct regs;
    struct iovec iov = {&regs, sizeof regs};
    if (ptrace(PTRACE_GETREGSET, pid, (void *)NT_PRSTATUS, &iov) != 0)
      return fail("PTRACE_GETREGSET NT_PRSTATUS");
    if (iov.iov_len != sizeof regs)
      return fail("PTRACE_GETREGSET returned a short register set");
    if (regs.regs[8] == SYS_getppid)
      ++getppidStops;
  }
  clock_gettime(CLOCK_MONOTONIC, &end);

  if (!WIFEXITED(status) || WEXITSTATUS(status) != kChildExit)
    return fail("the child did not exit with its own status");
  // Entry and exit of the one getppid call.
  if (getppidStops != 2)
    return fail("x8 did not show getppid at its two system-call stops");
  double us = ((end.tv_sec - start.tv_sec) * 1e9 + (end.tv_nsec - start.tv_nsec)) / 1e3;
  printf("ptrace probe: ok, %d system-call stops, %.0f us per stop\n", stops, us / stops);
  return 0;
}
