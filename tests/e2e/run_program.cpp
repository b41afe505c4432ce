#include "run_program.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace tolvan::e2e {

LaunchedProgram launchProgram(const std::string &name, const RunOptions &options) {
  const char *emulator = std::getenv("TOLVAN_E2E_EMULATOR");
  if (!emulator)
    emulator = TOLVAN_E2E_EMULATOR;
  std::vector<std::string> argv;
  if (*emulator)
    argv.push_back(emulator);
  argv.push_back(std::string(TOLVAN_E2E_PROGRAM_DIR) + "/" + name);
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  std::string ownDir = options.workDir.empty() ? makeTempDir() : std::string();
  const std::string &workDir = ownDir.empty() ? options.workDir : ownDir;

  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    dup2(pipeFds[1], 1);
    if (!options.errPath.empty()) {
      int err = open(options.errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (err < 0)
        _exit(126);
      dup2(err, 2);
    }
    if (chdir(workDir.c_str()) != 0)
      _exit(126);
    if (options.config)
      setenv("tolvan_config", options.config->c_str(), 1);
    else
      unsetenv("tolvan_config");
    // A hung program must not hang the suite.
    alarm(options.timeoutSeconds);
    std::vector<char *> cargv;
    for (auto &a : argv)
      cargv.push_back(a.data());
    cargv.push_back(nullptr);
    execvp(cargv[0], cargv.data());
    _exit(127);
  }
  setpgid(pid, pid); // here too, so that the group exists whichever of the two runs first
  close(pipeFds[1]);
  return {pid, pipeFds[0], ownDir};
}

void removeOwnDir(const LaunchedProgram &program) {
  if (!program.ownDir.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(program.ownDir, ignored);
  }
}

void collectStatus(pid_t pid, RunResult &result) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status))
    result.exitStatus = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    result.termSignal = WTERMSIG(status);
}

RunResult runProgram(const std::string &name, const RunOptions &options) {
  LaunchedProgram program = launchProgram(name, options);
  RunResult result;
  char buffer[4096];
  for (;;) {
    ssize_t n = read(program.out, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    result.out.append(buffer, static_cast<size_t>(n));
  }
  close(program.out);
  collectStatus(program.pid, result);
  removeOwnDir(program);
  return result;
}

std::string makeTempDir() {
  const char *base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/tolvan-e2e-XXXXXX";
  if (!mkdtemp(pattern.data()))
    throw std::runtime_error("mkdtemp failed");
  return pattern;
}

std::optional<std::string> readFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

} // namespace tolvan::e2e
