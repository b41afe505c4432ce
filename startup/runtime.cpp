#include "startup/runtime.h"

#include "display/dump_hook.h"
#include "display/end_of_run.h"
#include "display/server/server.h"
#include "recorder/calls/builtin_functions.h"
#include "recorder/calls/module_linking.h"
#include "recorder/runtime_log.h"
#include "recorder/runtime_state.h"
#include "recorder/threads/thread_start.h"
#include "recorder/wrappers/wrappers.h"
#include "startup/forked_child.h"
#include "startup/forked_run.h"
#include "store/config.h"
#include "store/shared_record.h"

#include "llvm/ADT/SmallString.h"
#include "llvm/Support/FileSystem.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tolvan {

void applyConfiguration(const char *text) {
  RuntimeConfig &config = sharedRecord->config;
  if (!text || !*text) {
    config.disableMemory = true;
    config.disableRepair = true;
    return;
  }
  std::vector<std::string> unknownKeys;
  auto parsed = parseConfig(text, std::strlen(text), &unknownKeys);
  // Standard output keeps the one line that scripts read; the details go to standard error.
  for (const std::string &key : unknownKeys)
    std::fprintf(stderr, "tolvan: configuration key \"%s\" is not known and was ignored\n",
                 key.c_str());
  if (!parsed) {
    std::fprintf(stderr, "tolvan: bad configuration: %s\n",
                 llvm::toString(parsed.takeError()).c_str());
    exitWithMessage("argument error\n");
  }
  config = std::move(*parsed);
  destroyConfig(*parsed);
  if (config.mode == RunMode::Pure)
    config.disableMemory = true;
  if (config.disableMemory)
    config.disableRepair = true;

  if (!config.projectDir.empty()) {
    llvm::SmallString<256> real;
    if (!llvm::sys::fs::is_directory(config.projectDir) ||
        llvm::sys::fs::real_path(config.projectDir, real))
      exitWithMessage("project-dir is not a directory\n");
    config.projectDir.assign(real.data(), real.size());
  }
  checkDumpTarget();
}

// The root frame is frame 0, the "Process" frame; its 4 value bytes receive the child's exit
// status in the forking modes.
static void createRootFrame() {
  SharedRecord &r = *sharedRecord;
  auto *root = static_cast<TFrame *>(r.frames.allocate(1));
  TOLVAN_CHECK_OP(r.frames.indexOf(root), ==, 0);
  root->callExpr = &builtinFunctions[BuiltinProcess].callExpr;
  root->parent = root->prevSibling = root->lastChild = root->prevSameFunction = kNoIndex;
  root->startMoment = 0;
  root->endMoment = kNoMoment;
  r.slot(BuiltinProcess) = FunctionSlot{nullptr, 0, 1, 0};
  root->valueOffset = r.valueBytes.indexOf(r.valueBytes.allocate(4));
}

static void fillIgnoredNames() {
  NameHashSet &names = runtimeState->ignoredNames;
  for (const std::string &name : sharedRecord->config.ignoreFunctions) {
    SpinLockGuard guard(names.lock);
    names.insert(nameHash(name.data(), name.size()));
  }
}

// Where no second process will ever read the record, the pools that every call and write fill
// need not be shared memory; private memory gets huge pages where shared memory gets none (a
// first touch of a shared page costs microseconds).
static void keepFilledPoolsPrivate() {
  RunMode mode = sharedRecord->config.mode;
  if (mode != RunMode::Debug && mode != RunMode::Pure && mode != RunMode::ServerIndex)
    return;
  SharedRecord &r = *sharedRecord;
  r.frames.keepPrivate();
  r.valueBytes.keepPrivate();
  r.history.keepPrivate();
}

void initRuntime(const char *configText) {
  createSharedRecord();
  applyConfiguration(configText);
  sizeBudgetPools(*sharedRecord);
  keepFilledPoolsPrivate();
  createRootFrame();
  sharedRecord->checksumsTaken = 0;
  sharedRecord->history.allocate(1); // index 0 stands for "no entry"
  openDebugLogs();
  createRuntimeState();
  dumpHookFunction = reinterpret_cast<CodePointer>(&tolvan_dump);
  fillIgnoredNames();
}

void runtimeConstructor(int argc, char **argv, char **envp) {
  initRuntime(std::getenv("tolvan_config"));
  // Read once, for this process alone: a program that this one starts (system, popen, exec)
  // runs as it would without the library, where the same configuration would start a second
  // recording writing the same "output".
  unsetenv("tolvan_config");
  RunMode mode = sharedRecord->config.mode;
  linkModules();
  registerCallTargets();
  if (!sharedRecord->config.disableMemory)
    registerModuleGlobals();

  // Where the program's own process records, a thread fills the pools' pages beside it ("Pure"
  // fills next to nothing: no values, no history, frames only for the dump hook). Here and not in
  // initRuntime, which also builds runtimes without a program, in processes that then fork: a
  // thread of the library's there is one that their children's leak checks trip over.
  if (mode == RunMode::Debug)
    startPopulatingAhead(*sharedRecord);

  switch (mode) {
  case RunMode::Debug:
    runtimeState->setState(Recording);
    detachForkedChildren();
    startMainThread(argv, envp);
    return;
  case RunMode::Pure:
    runtimeState->setState(MemoryOff);
    runtimeState->memoryOverMoment.store(0, std::memory_order_relaxed);
    detachForkedChildren();
    startMainThread(argv, envp);
    return;
  case RunMode::ServerIndex:
    runtimeState->setState(Idle);
    server::runServer();
    // The program must not run after the server: its first thread has no call context, so its
    // first call through the gate would fault. Ending here is the orderly way out.
    std::fflush(stdout);
    std::exit(0);
  case RunMode::Server:
  case RunMode::Interact:
  case RunMode::Dump:
  case RunMode::Summary:
    forkRecording(argc, argv, envp); // returns in the child only
    return;
  default:
    exitWithMessage("tolvan: mode \"%s\" is not available yet\n", runModeName(mode));
  }
}

} // namespace tolvan
