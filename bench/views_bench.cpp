//===- bench/views_bench.cpp - Costs of the frame and value views ---------------------------===//
//
// What one /fetchTFrame and one /fetchPointer cost the server before the reply is written: the
// frame object of a call with a return value, an object pointer and three arguments, and the
// value of a 64-byte record rebuilt from recorded memory. Plain identifiers, as in "ServerIndex";
// the sealed form adds one AEAD seal per handle.
//
//===----------------------------------------------------------------------------------------===//
#include "bench/bench_decls.h"
#include "display/views/frame_view.h"
#include "display/views/value_views.h"
#include "recorder/calls/frame_tree.h"
#include "recorder/calls/module_linking.h"
#include "recorder/memory/memory_blocks.h"
#include "recorder/memory/write_history.h"
#include "recorder/runtime_state.h"
#include "recorder/threads/thread_state.h"
#include "startup/runtime.h"
#include "store/shared_record.h"

#include <benchmark/benchmark.h>

#include <cstring>

using namespace tolvan;
using namespace tolvan::bench;

namespace {

// A 64-byte record: eight members of mixed types, two of them bit-fields.
struct BenchRecording {
  // The descriptors refer to one another by address, here through an array of pointers beside the
  // array of fields, so a filled BenchRecording must stay where it was built. A copy's lists would
  // still point into the first object.
  FieldDecl fields[8];
  const FieldDecl *fieldList[8];
  RecordDecl recordDecl;
  RecordTypeDesc recordType;
  PointerTypeDesc classPointer;
  ParamType params[4];
  FunctionTypeDesc methodType;
  LocalVarDecl paramDecls[3];
  const LocalVarDecl *paramList[3];
  ClassRef classRef;
  FuncBox boxes[2];
  FunctionDecl decls[2];
  LinkModule module;
  CallExpr call;
  uint32_t frame;
  // The alignment puts the record's 64-bit members on 8-byte boundaries; a plain byte array after
  // the 32-bit frame index would promise none.
  alignas(8) uint8_t memory[64];
  MemoryBlock block;
  uint64_t moment;

  // Runs once per object and in this order: the runtime first, then the descriptors, the module
  // that carries them, the closed frame, and last the memory with its history.
  void build() {
    initRuntime(R"({"mode":"Debug","version":3001002})");
    runtimeState->setState(Recording);
    runtimeThreadState.currentFrame = 0;

    const TypeDesc *types[8] = {&longType.header, &intType.header,    &intType.header,
                                &intType.header,  &doubleType.header, &longType.header,
                                &longType.header, &longType.header};
    // Offsets and widths are in bits. The two bit-fields share the int at byte 12: "flags" takes
    // bits 96 to 99 and "mode" bits 100 to 111. "next" starts at byte 24 and "tag" ends at bit
    // 512, the record's full size, with gaps between the last members.
    const uint32_t offsets[8] = {0, 64, 96, 100, 128, 192, 320, 448};
    const uint32_t widths[8] = {64, 32, 4, 12, 64, 64, 64, 64};
    static const char *names[8] = {"id", "count", "flags", "mode", "ratio", "next", "prev", "tag"};
    for (int i = 0; i < 8; ++i) {
      fields[i] = FieldDecl{named(DeclKind::FieldDecl, names[i]), types[i], offsets[i], widths[i]};
      fieldList[i] = &fields[i];
    }
    recordDecl = RecordDecl{named(DeclKind::RecordDecl, "Entry"), TagKind::Struct, 0, fieldList, 8};
    recordType = RecordTypeDesc{{TypeKind::Record, 512}, &recordDecl};
    classPointer = PointerTypeDesc{{TypeKind::Pointer, 64}, &recordType.header};

    // The function type counts the object pointer as its first parameter, so it has four where the
    // declaration below names three.
    params[0] = ParamType{&classPointer.header, ArgPassKind::Direct, {}};
    params[1] = ParamType{&intType.header, ArgPassKind::Direct, {}};
    params[2] = ParamType{&doubleType.header, ArgPassKind::Direct, {}};
    // Passed indirectly, so the frame's values hold the record's 8-byte address in place of its 64
    // bytes.
    params[3] = ParamType{&recordType.header, ArgPassKind::Indirect, {}};
    methodType = FunctionTypeDesc{
        {TypeKind::Function, 0}, &longType.header, ArgPassKind::Direct, {}, params, 4};
    static const char *paramNames[3] = {"n", "scale", "entry"};
    for (int i = 0; i < 3; ++i) {
      paramDecls[i] = LocalVarDecl{named(DeclKind::LocalVarDecl, paramNames[i]), 0, 1};
      paramList[i] = &paramDecls[i];
    }
    classRef = ClassRef{0, &recordType.header, &recordDecl};

    for (int i = 0; i < 2; ++i) {
      decls[i] = FunctionDecl{};
      decls[i].header = named(DeclKind::FunctionDecl, i ? "update" : "run");
      decls[i].box = &boxes[i];
      boxes[i] = FuncBox{};
      boxes[i].module = &module;
      boxes[i].decl = &decls[i];
      boxes[i].address = 0x1000 + i;
    }
    decls[1].type = &methodType.header;
    decls[1].classRef = &classRef;
    decls[1].params = paramList;
    decls[1].paramCount = 3;
    // The module is filled in before it is chained, and chained before the index is made. The box
    // range is half open: boxes + 2 is one past the last.
    module = LinkModule{};
    module.version = 3001002;
    module.funcBoxes = boxes;
    module.funcBoxesEnd = boxes + 2;
    chainModule(&module, "bench");
    indexChainedModules();

    call = CallExpr{};
    call.caller = &boxes[0];
    call.callee = &boxes[1];
    // Return value, object pointer, n, scale and the entry's address: 36 bytes with no padding.
    // They start at 0, 8, 16, 20 and 28, so the last two are off 8-byte steps and are copied with
    // memcpy.
    call.valueSize = 8 + 8 + 4 + 8 + 8;
    frame = pushFrame(&call);
    auto *pack = static_cast<uint8_t *>(sharedRecord->valueBytes.allocate(call.valueSize));
    uint64_t words[] = {12345, reinterpret_cast<uint64_t>(memory)};
    std::memcpy(pack, words, 16);
    int n = 3;
    double scale = 0.5;
    uint64_t entry = reinterpret_cast<uint64_t>(memory);
    std::memcpy(pack + 16, &n, 4);
    std::memcpy(pack + 20, &scale, 8);
    std::memcpy(pack + 28, &entry, 8);
    sharedRecord->frame(frame).valueOffset = sharedRecord->valueBytes.indexOf(pack);
    closeFramesUpTo(frame);

    uint64_t start = reinterpret_cast<uint64_t>(memory);
    registerBlock(start, start + sizeof memory, Heap);
    for (int round = 0; round < 4; ++round) {
      // Every byte changes in every round: byte 63 is 441 + 3 = 444 in the last one, stored as
      // 188. The bytes go in first, since writeMemory is given just an address, a length and a
      // moment.
      for (size_t i = 0; i < sizeof memory; ++i)
        memory[i] = static_cast<uint8_t>(i * 7 + round);
      writeMemory(start, sizeof memory, nextMoment());
    }
    moment = nextMoment(); // rebuilt from the history's last entries, none from live memory
    // Copied after the last write, so that the copy has whatever registering and writing left in
    // the block's record.
    block = sharedRecord->liveBlocks.find(start)->record;
  }
};

BenchRecording &recording() {
  // Built on the first call and shared by both benchmarks, so the runtime is started and the
  // module chained once. It is never freed, which keeps its inner pointers valid until exit.
  static BenchRecording *r = [] {
    auto *rec = new BenchRecording;
    rec->build();
    return rec;
  }();
  return *r;
}

void BM_FrameToJSON(benchmark::State &state) {
  BenchRecording &r = recording();
  for (auto _ : state) {
    // The JSON value is also destroyed within each iteration, so the time covers building and
    // freeing it.
    llvm::json::Value v = frameToJSON(r.frame);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_FrameToJSON);

void BM_ValueAtMomentRecord64(benchmark::State &state) {
  BenchRecording &r = recording();
  // Asks for the whole record at the moment taken after the fourth write. It is made outside the
  // loop, so its cost is not timed.
  ValueRequest request{r.block, reinterpret_cast<uint64_t>(r.memory), 64, r.moment,
                       &r.recordType.header};
  for (auto _ : state) {
    llvm::json::Value v = valueAtMomentToJSON(request);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_ValueAtMomentRecord64);

} // namespace

BENCHMARK_MAIN();
