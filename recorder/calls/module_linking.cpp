/*
 * Builds one chain of module records from the loaded objects and gives each function box a slot in
 * the shared record. linkModules walks the loader's list and passes each record to chainModule,
 * which assigns slot numbers; indexChainedModules then prepares the slots. A module box's slot is
 * its module's baseSlot plus its position in the table, so finding it takes no search.
 * registerModuleGlobals follows the same chain and finds nothing before linking has run.
 */
#include "recorder/calls/module_linking.h"

#include "recorder/calls/builtin_functions.h"
#include "recorder/memory/memory_blocks.h"
#include "recorder/runtime_state.h"
#include "recorder/threads/thread_state.h"
#include "store/config.h"
#include "store/shared_record.h"

#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <link.h>

namespace tolvan {

extern "C" {
void *tolvanDlsym TOLVAN_EXPORT("tolvan.dlsym") = reinterpret_cast<void *>(&dlsym);
}

namespace {

[[noreturn]] void versionMismatch(const char *path, uint64_t version) {
  char text[12];
  formatVersion(version, text);
  std::printf("%s: version mismatch, please rebuild\n", path);
  std::printf("%s\n", kLibraryBanner);
  exitWithMessage("%s: %s\n", path, text);
}

uint32_t boxCount(const LinkModule *m) { return static_cast<uint32_t>(m->funcBoxesEnd - m->funcBoxes); }

} // namespace

// The chain lives in the shared record alone; linking runs in the constructor, before any
// program thread exists, and appends at the tail.
void chainModule(LinkModule *record, const char *path) {
  if (!isAcceptedVersion(record->version))
    versionMismatch(path, record->version);
  LinkModule *tail = sharedRecord->modules;
  while (tail && tail->next)
    tail = tail->next;
  // Numbers run on without gaps: the first module starts at 3, and if it has 5 boxes the next
  // starts at 8.
  uint64_t nextSlot = tail ? tail->baseSlot + boxCount(tail) : kFirstModuleSlot;
  uint32_t count = boxCount(record);
  // The slot array is fixed; a program with more functions than it holds cannot be recorded.
  if (nextSlot + count > decltype(SharedRecord::functionSlots)::kCapacity)
    exitWithMessage("%s: too many functions to record (%llu slots needed, %u available)\n", path,
                    static_cast<unsigned long long>(nextSlot + count),
                    decltype(SharedRecord::functionSlots)::kCapacity);
  // A record must be chained only once, since one already at the tail would become its own
  // successor and the walks would never end.
  record->next = nullptr;
  record->baseSlot = nextSlot;
  if (tail)
    tail->next = record;
  else
    sharedRecord->modules = record;
}

void indexChainedModules() {
  NameHashSet &ignored = runtimeState->ignoredNames;
  for (LinkModule *m = sharedRecord->modules; m; m = m->next) {
    for (FuncBox *box = m->funcBoxes; box != m->funcBoxesEnd; ++box) {
      {
        // The inner scope releases the index lock before the lock of the ignored names is taken,
        // so the two are never held together here.
        SpinLockGuard guard(sharedRecord->funcBoxIndex.lock);
        sharedRecord->funcBoxIndex.insert(box);
      }
      FunctionSlot &slot = funcInfoToSlot(box);
      slot.lastFrame = kNoIndex;
      // Without a decl there is no name hash to look up; the box stays indexed but is not marked
      // ignored.
      if (!box->decl)
        continue;
      SpinLockGuard guard(ignored.lock);
      if (ignored.find(box->decl->nameHash) != ignored.nil)
        slot.flags |= FunctionSlot::Ignored;
    }
  }
}

void linkModules() {
  void *self = dlopen(nullptr, RTLD_NOW);
  struct link_map *map = nullptr;
  if (self && dlinfo(self, RTLD_DI_LINKMAP, &map) == 0) {
    for (struct link_map *entry = map; entry; entry = entry->l_next) {
      // The program's own entry has an empty name, and dlopen takes null for it.
      const char *path = entry->l_name ? entry->l_name : "";
      void *handle = dlopen(*path ? path : nullptr, RTLD_NOW);
      if (!handle)
        continue;
      void *symbol = dlsym(handle, "tolvan.LinkModule");
      if (!symbol)
        continue;
      // A lookup through a handle also searches the object's dependencies; only the object that
      // defines the record chains it, so each record enters the chain once, at its own place.
      Dl_info info;
      // If the program has no record but a library it depends on does, the lookup through the
      // program finds the library's; the owner differs, and the record is chained at the library's
      // entry.
      struct link_map *owner = nullptr;
      if (!dladdr1(symbol, &info, reinterpret_cast<void **>(&owner), RTLD_DL_LINKMAP) || owner != entry)
        continue;
      chainModule(static_cast<LinkModule *>(symbol), path);
    }
  }
  using InitFn = void (*)();
  // Optional, and run before indexing because that step reads each box's decl.
  if (auto init = reinterpret_cast<InitFn>(dlsym(RTLD_DEFAULT, "tolvan.InitExternFuncBoxes")))
    init();
  indexChainedModules();
}

void registerModuleGlobals() {
  for (LinkModule *m = sharedRecord->modules; m; m = m->next)
    for (uint64_t i = 0; i < m->globalCount; ++i) {
      const GlobalRange &g = m->globals[i];
      // Only the low 32 bits of the length count, so a range of 0x100000000 bytes is skipped like
      // an empty one.
      if (static_cast<uint32_t>(g.end - g.start) != 0)
        registerStaticBlock(g.start, g.end);
    }
}

FunctionSlot *sharedSlotOf(const FuncBox *box) {
  if (box->module)
    return &sharedRecord->slot(box->module->baseSlot +
                               static_cast<uint32_t>(box - box->module->funcBoxes));
  // Built-in boxes belong to no module; they are matched by address, and their id is their slot
  // number.
  for (uint32_t id = BuiltinProcess; id <= BuiltinGlobalDtors; ++id)
    if (box == &builtinFunctions[id].box)
      return &sharedRecord->slot(id);
  return nullptr;
}

FunctionSlot &funcInfoToSlot(const FuncBox *box) {
  if (FunctionSlot *slot = sharedSlotOf(box))
    return *slot;
  // Matches the calling thread's box alone; another thread's box falls through to the exit.
  if (box == &runtimeThreadState.threadBox)
    return runtimeThreadState.threadSlot;
  exitWithMessage("have not funcRuntimeInfo\n");
}

} // namespace tolvan
