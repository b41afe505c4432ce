#include "display/dump_hook.h"

#include "display/views/call_tree_text.h"
#include "display/views/type_views.h"
#include "display/views/value_views.h"
#include "recorder/memory/write_history.h"
#include "recorder/runtime_state.h"
#include "recorder/threads/runtime_mark.h"
#include "recorder/threads/thread_state.h"
#include "store/base.h"
#include "store/shared_record.h"
#include "tolvan/link_module.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

// The export mark goes on the first declaration in this file: clang takes no asm label on a
// function after its first use.
extern "C" void tolvan_dump(uint32_t budget, ...) TOLVAN_EXPORT("tolvan_dump");

namespace tolvan {

using llvm::json::Object;
using llvm::json::Value;

namespace {

uint64_t addressOf(const Value &pointer) {
  const Object *object = pointer.getAsObject();
  return unsignedOfJson(object ? object->get("address") : nullptr);
}

// Whether the pointee cannot be shown at this budget. Builtin values, pointers and arrays are
// shown at any budget: only a record costs a level.
bool isHidden(const TypeDesc *layout, uint32_t budget) {
  return isIncompleteType(layout) || (layout->kind == TypeKind::Record && budget == 0);
}

// The frame that the handler pushed for the running call of the hook, or null when the call got
// none. Then the thread's current frame is another call's (the ignored function's, the caller's),
// and the pack that PackAddress names may belong to yet another one, so neither is read; every
// test here reads only the frame record and the call's records.
const TFrame *ownFrame() {
  if (!sharedRecord)
    return nullptr;
  SharedRecord &r = *sharedRecord;
  uint32_t index = runtimeThreadState.currentFrame;
  if (index == kNoIndex || index >= r.frames.countRelaxed())
    return nullptr;
  const TFrame &frame = r.frame(index);
  const CallExpr *call = frame.callExpr;
  if (!call || !call->callee ||
      call->callee->function != reinterpret_cast<CodePointer>(&tolvan_dump))
    return nullptr;
  // The hook's own frame is open while it runs, and its pack is the one the handler has just
  // handed to the pack routines.
  if (frame.endMoment != kNoMoment ||
      uint64_t{frame.valueOffset} + call->valueSize > r.valueBytes.countRelaxed() ||
      r.valueBytes.element(frame.valueOffset) != PackAddress)
    return nullptr;
  const FunctionDecl *decl = call->callee->decl;
  if (!decl || !decl->type || decl->type->kind != TypeKind::Function)
    return nullptr;
  return &frame;
}

void writeValueLine(llvm::raw_ostream &os, ValueCursor &c, const ParamType &entry, uint64_t moment,
                    uint32_t budget) {
  Value named = namedValueToJSON(c, "", entry.type, entry.passKind);
  const Value &v = *named.getAsObject()->get("value");
  const TypeDesc *type = entry.type;
  if (entry.passKind == ArgPassKind::Indirect || entry.passKind == ArgPassKind::IndirectAliased)
    printDumpPointer(os, type, v, moment, budget == UINT32_MAX ? budget : budget + 1);
  else if (type && type->kind == TypeKind::Pointer)
    printDumpPointer(os, reinterpret_cast<const PointerTypeDesc *>(type)->pointee, v, moment,
                     budget);
  else
    printValueText(os, v, moment, budget);
  os << '\n';
}

// The lines of one call of the hook, or nothing when it has no frame of its own.
std::string dumpText(uint32_t budget) {
  std::string text;
  const TFrame *frame = ownFrame();
  if (!frame)
    return text;
  const CallExpr &call = *frame->callExpr;
  uint8_t *pack = PackAddress;
  ValueCursor c{pack, pack + call.valueSize};
  uint64_t moment = nextMoment();
  const auto &type = *reinterpret_cast<const FunctionTypeDesc *>(call.callee->decl->type);

  llvm::raw_string_ostream os(text);
  // The first entry is the budget, which the hook has as its own argument; its bytes are read
  // and dropped so that the cursor stands on the first value to show.
  if (type.paramCount != 0 && type.params)
    namedValueToJSON(c, "", type.params[0].type, type.params[0].passKind);
  for (uint64_t i = 1; i < type.paramCount && type.params; ++i)
    writeValueLine(os, c, type.params[i], moment, budget);
  for (uint64_t i = 0; i < call.extraArgCount && call.extraArgs; ++i)
    writeValueLine(os, c, call.extraArgs[i], moment, budget);
  os.flush();
  return text;
}

// Writes all of `text` to standard output after what the program's own stdio holds, so that the
// lines stand where the program made the call.
void writeOut(const std::string &text) {
  static std::recursive_mutex outputLock; // recursive: a signal handler may dump while we write
  std::lock_guard<std::recursive_mutex> guard(outputLock);
  std::fflush(stdout);
  for (size_t done = 0; done < text.size();) {
    ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return;
    done += static_cast<size_t>(n);
  }
}

} // namespace

void printDumpPointer(llvm::raw_ostream &os, const TypeDesc *pointee, const Value &value,
                      uint64_t moment, uint32_t budget) {
  uint64_t address = addressOf(value);
  if (address == 0) {
    os << "0x0";
    return;
  }
  const TypeDesc *layout = layoutType(pointee);
  if (!layout || isHidden(layout, budget)) {
    os << '*';
    return;
  }
  uint64_t size = pointee->sizeBits / 8;
  Value shown = nullptr;
  if (layout->kind == TypeKind::Function) {
    // A function value is the function that begins at the reading position, which must then be
    // the address itself; nothing is read there.
    const auto *at = reinterpret_cast<const uint8_t *>(address);
    ValueCursor c{at, at + size};
    shown = valueToJSON(c, pointee);
  } else {
    // The program's pointer may be dangling or made up: its bytes are copied by a read that
    // answers failure instead of faulting.
    std::vector<uint8_t> bytes(size);
    if (address + size < address || !copyOwnMemory(bytes.data(), address, size)) {
      os << '*';
      return;
    }
    ValueCursor c{bytes.data(), bytes.data() + size};
    shown = valueToJSON(c, pointee);
  }
  os << '&';
  printValueText(os, shown, moment, budget == 0 ? 0 : budget - 1);
}

} // namespace tolvan

extern "C" {

void tolvan_dump(uint32_t budget, ...) {
  // A process forked from the recorded one prints nothing of the record.
  if (tolvan::runtimeState && tolvan::runtimeState->currentState() == tolvan::Detached)
    return;
  // The text is read under the record's locks: a signal handler's dump that interrupts it on this
  // thread, or one that interrupts the library, prints nothing.
  tolvan::RuntimeMark mark;
  if (!mark.taken())
    return;
  int savedErrno = errno; // printing must not change what the program sees
  std::string text = tolvan::dumpText(budget);
  if (!text.empty())
    tolvan::writeOut(text);
  errno = savedErrno;
}

int tolvan_debug(void) TOLVAN_EXPORT("tolvan_debug");
int tolvan_debug(void) { return 0; }

} // extern "C"
