//===- display/server/rebuild_route.cpp - POST /rebuild -------------------------------------===//
#include "display/server/rebuild_route.h"

#include "display/server/routes.h"
#include "display/server/server.h"
#include "store/shared_record.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace tolvan::server {

namespace {

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Safe between fork and exec: no stdio lock, no allocation.
void writeAll(int fd, const char *text, size_t length) {
  while (length > 0) {
    ssize_t n = write(fd, text, length);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return;
    text += n;
    length -= static_cast<size_t>(n);
  }
}

void writeText(int fd, const char *text) { writeAll(fd, text, std::strlen(text)); }

// perror's line, without perror's stdio lock and locale look-up.
[[noreturn]] void failChild(const char *what) {
  int error = errno;
  writeText(STDERR_FILENO, what);
  writeText(STDERR_FILENO, ": ");
  const char *description = strerrordesc_np(error);
  writeText(STDERR_FILENO, description ? description : "Unknown error");
  writeText(STDERR_FILENO, "\n");
  _exit(1);
}

/// Only a peer on the loopback address may run the build commands, "external" or not.
bool fromLocalMachine(const HttpRequest &request) { return request.peerAddress == "127.0.0.1"; }

/// Set while a rebuild runs; two lists run side by side would build over each other. Constant
/// initialised, so usable before the library's initialisers have run.
constinit std::atomic<bool> rebuildRunning{false};

/// The slow half of the route, on the server's thread for slow work.
int runBuildCommands(HttpResponse &response) {
  int status = replyJson(response, {200, llvm::json::Object{{"success", true}}});
  for (const std::string &command : sharedRecord->config.buildCommands)
    if (runBuildCommand(command.data(), command.size()) != 0) {
      status = replyJson(response, {400, llvm::json::Object{{"success", false}}});
      break;
    }
  rebuildRunning.store(false, std::memory_order_release);
  return status;
}

} // namespace

void printArguments(char **argv) {
  for (char **arg = argv; *arg; ++arg) {
    writeText(STDOUT_FILENO, *arg);
    writeText(STDOUT_FILENO, " ");
  }
  writeText(STDOUT_FILENO, "\n");
}

void runInDirectory(const char *directory, char **argv) {
  if (chdir(directory) != 0)
    failChild("chdir error");
  writeText(STDOUT_FILENO, directory);
  writeText(STDOUT_FILENO, ": ");
  printArguments(argv);
  if (!argv[0])
    _exit(1);
  execvp(argv[0], argv);
  failChild("execvp failed");
}

int runBuildCommand(const char *text, uint64_t length) {
  const char *end = text + length;
  const char *colon = length ? static_cast<const char *>(std::memchr(text, ':', length)) : nullptr;
  if (!colon) {
    std::fputs("build command format error: ", stdout);
    std::fwrite(text, 1, length, stdout);
    std::fputs("\n", stdout);
    std::fflush(stdout);
    return 1;
  }
  std::string directory(text, colon);
  std::vector<std::string> arguments;
  for (const char *p = colon + 1; p < end;) {
    while (p < end && isBlank(*p))
      ++p;
    const char *start = p;
    while (p < end && !isBlank(*p))
      ++p;
    if (p > start)
      arguments.emplace_back(start, p);
  }
  std::vector<char *> argv;
  for (std::string &argument : arguments)
    argv.push_back(argument.data());
  argv.push_back(nullptr);

  // What is still buffered would otherwise come out after the child's lines.
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = fork();
  if (pid < 0)
    return 1;
  if (pid == 0)
    runInDirectory(directory.c_str(), argv.data());
  int status = 0;
  pid_t waited;
  do
    waited = waitpid(pid, &status, 0);
  while (waited < 0 && errno == EINTR);
  if (waited != pid || !WIFEXITED(status))
    return 1;
  return WEXITSTATUS(status);
}

int rebuild(const HttpRequest &request, HttpResponse &response) {
  if (!fromLocalMachine(request)) {
    response.status = 403;
    return 403;
  }
  // The middleware lets a request without "Authorization" pass; running commands needs the
  // token, which only the viewer has (from the launch message, which no other origin can read).
  if (!isRunToken(request.header("Authorization")))
    return replyJson(response, {503, "AuthError"});
  if (rebuildRunning.exchange(true, std::memory_order_acquire))
    return replyJson(response, {409, llvm::json::Object{{"success", false},
                                                        {"message", "rebuild already running"}}});
  response.slowWork = runBuildCommands;
  return 0;
}

} // namespace tolvan::server
