//===- bench/dump_bench.cpp - The call-tree text of recordings of a million calls and more --===//
//
// What "Dump" costs the parent once the child has ended. Two recordings:
//
// - 10^6 frames below the root, in 100,000 rounds of ten calls each, as a loop of a program
//   would make them, written to the null sink so that only the building of the text counts:
//
//   run(i)                                  void, one int
//     add(i, 1) => ..., add(i, 2) => ...    ints
//     move(&Point {x=.., y=..}, 1)          a pointer followed into recorded memory
//       add(1, 2) => 3
//     length(&"....") => ..                 text read from recorded memory
//     *->norm() => ..                       a method, double result
//       tick()
//     tick()
//     add(i, 3) => ...
//
//   Identifiers would be sealed in the monitoring parent that runs "Dump"; the Plain variant is
//   the form of the processes without a monitor.
//
// - the tree of fib(n), int fib(int n) { return n < 2 ? n : fib(n - 1) + fib(n - 2); }, written
//   to a file as "Dump" with an "output" file writes it: 1.66 M frames for fib(29), 7.05 M for
//   fib(32).
//
// Reported: frames per second ("frames/s"), and the process's memory: its peak resident size
// ("peak_MiB", VmHWM), the part of it that is the shared record's pages ("record_MiB", RssShmem:
// the records are the only shared mappings, and their pages are all touched while they are built
// here, so the figure does not move during the dump), their difference ("beyond_record_MiB"),
// and the growth of the peak during the dump alone ("dump_growth_MiB": the peak is reset through
// /proc/self/clear_refs before the dump and compared with the resident size at that point).
//
//===----------------------------------------------------------------------------------------===//
#include "bench/bench_decls.h"
#include "display/views/call_tree_text.h"
#include "display/views/identifiers.h"
#include "recorder/calls/frame_tree.h"
#include "recorder/calls/module_linking.h"
#include "recorder/memory/memory_blocks.h"
#include "recorder/memory/write_history.h"
#include "recorder/runtime_state.h"
#include "recorder/threads/thread_state.h"
#include "startup/runtime.h"
#include "store/shared_record.h"
#include "tests/support/recording_record.h"

#include "llvm/Support/FileSystem.h"
#include "llvm/Support/raw_ostream.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

using namespace tolvan;
using namespace tolvan::bench;

namespace {

constexpr PointerTypeDesc charPointer{{TypeKind::Pointer, 64}, &charType.header};

enum Function { Run, Add, Move, Length, Norm, Tick, FunctionCount };

constexpr uint32_t kRounds = 100000;
constexpr uint32_t kFramesPerRound = 10;

struct DumpRecording {
  FieldDecl fields[2];
  const FieldDecl *fieldList[2];
  RecordDecl pointDecl;
  RecordTypeDesc pointType;
  PointerTypeDesc pointPointer;
  ClassRef pointClass;
  ParamType params[FunctionCount][3];
  FunctionTypeDesc types[FunctionCount];
  LocalVarDecl paramDecls[3];
  const LocalVarDecl *paramLists[FunctionCount][2];
  FuncBox boxes[FunctionCount];
  FunctionDecl decls[FunctionCount];
  LinkModule module;
  CallExpr calls[FunctionCount];
  struct {
    int32_t x, y;
    char text[24];
  } memory;
  uint8_t handleKey[32];
  SharedRecord *record;

  void declare(Function f, const char *name, const TypeDesc *ret, ArgPassKind retPass,
               std::vector<const TypeDesc *> args, std::vector<int> names) {
    for (size_t i = 0; i < args.size(); ++i)
      params[f][i] = ParamType{args[i], ArgPassKind::Direct, {}};
    types[f] = FunctionTypeDesc{{TypeKind::Function, 0}, ret, retPass, {}, params[f], args.size()};
    decls[f] = FunctionDecl{};
    decls[f].header = named(DeclKind::FunctionDecl, name);
    decls[f].type = &types[f].header;
    decls[f].box = &boxes[f];
    for (size_t i = 0; i < names.size(); ++i)
      paramLists[f][i] = &paramDecls[names[i]];
    decls[f].params = paramLists[f];
    decls[f].paramCount = names.size();
    boxes[f] = FuncBox{};
    boxes[f].module = &module;
    boxes[f].decl = &decls[f];
    boxes[f].address = 0x1000 + 0x10 * f;
  }

  void build() {
    initRuntime(R"({"mode":"Debug","version":3001002})");
    runtimeState->setState(Recording);
    runtimeThreadState.currentFrame = 0;

    fields[0] = FieldDecl{named(DeclKind::FieldDecl, "x"), &intType.header, 0, 32};
    fields[1] = FieldDecl{named(DeclKind::FieldDecl, "y"), &intType.header, 32, 32};
    fieldList[0] = &fields[0];
    fieldList[1] = &fields[1];
    pointDecl = RecordDecl{named(DeclKind::RecordDecl, "Point"), TagKind::Struct, 0, fieldList, 2};
    pointType = RecordTypeDesc{{TypeKind::Record, 64}, &pointDecl};
    pointPointer = PointerTypeDesc{{TypeKind::Pointer, 64}, &pointType.header};
    pointClass = ClassRef{0, &pointType.header, &pointDecl};
    static const char *paramNames[3] = {"a", "b", "p"};
    for (int i = 0; i < 3; ++i)
      paramDecls[i] = LocalVarDecl{named(DeclKind::LocalVarDecl, paramNames[i]), 0, 1};

    const TypeDesc *i32 = &intType.header;
    declare(Run, "run", &voidType.header, ArgPassKind::Ignore, {i32}, {0});
    declare(Add, "add", i32, ArgPassKind::Direct, {i32, i32}, {0, 1});
    declare(Move, "move", &voidType.header, ArgPassKind::Ignore, {&pointPointer.header, i32},
            {2, 0});
    declare(Length, "length", &longType.header, ArgPassKind::Direct, {&charPointer.header}, {2});
    declare(Norm, "norm", &doubleType.header, ArgPassKind::Direct, {&pointPointer.header}, {});
    decls[Norm].classRef = &pointClass;
    declare(Tick, "tick", &voidType.header, ArgPassKind::Ignore, {}, {});
    module = LinkModule{};
    module.version = 3001002;
    module.funcBoxes = boxes;
    module.funcBoxesEnd = boxes + FunctionCount;
    chainModule(&module, "loop");
    indexChainedModules();
    for (int f = 0; f < FunctionCount; ++f) {
      calls[f] = CallExpr{};
      calls[f].caller = &boxes[Run];
      calls[f].callee = &boxes[f];
    }

    uint64_t start = reinterpret_cast<uint64_t>(&memory);
    registerBlock(start, start + sizeof memory, Heap);
    memory.x = 3;
    memory.y = 4;
    std::strcpy(memory.text, "a recorded name");
    writeMemory(start, sizeof memory, nextMoment());

    uint64_t point = start, text = start + offsetof(decltype(memory), text);
    for (uint32_t i = 0; i < kRounds; ++i) {
      int n = static_cast<int>(i);
      uint32_t run = call(Run, {word(0, 0), word(n, 4)});
      leaf(Add, {word(n + 1, 4), word(n, 4), word(1, 4)});
      leaf(Add, {word(n + 2, 4), word(n, 4), word(2, 4)});
      uint32_t move = call(Move, {word(point, 8), word(1, 4)});
      leaf(Add, {word(3, 4), word(1, 4), word(2, 4)});
      closeFramesUpTo(move);
      leaf(Length, {word(15, 8), word(text, 8)});
      double norm = 5.0;
      uint64_t normBits;
      std::memcpy(&normBits, &norm, 8);
      uint32_t method = call(Norm, {word(normBits, 8), word(point, 8)});
      leaf(Tick, {});
      closeFramesUpTo(method);
      leaf(Tick, {});
      leaf(Add, {word(n + 3, 4), word(n, 4), word(3, 4)});
      closeFramesUpTo(run);
    }
    readKey(handleKey);
    record = sharedRecord;
  }

  struct Word {
    uint64_t value;
    uint32_t bytes;
  };
  static Word word(uint64_t value, uint32_t bytes) { return {value, bytes}; }
  static Word word(int value, uint32_t bytes) { return {static_cast<uint32_t>(value), bytes}; }

  // Pushes a frame of `f` whose pack holds `values` back to back.
  uint32_t call(Function f, std::initializer_list<Word> values) {
    uint32_t size = 0;
    for (const Word &w : values)
      size += w.bytes;
    calls[f].valueSize = size;
    uint32_t frame = pushFrame(&calls[f]);
    auto *pack = static_cast<uint8_t *>(sharedRecord->valueBytes.allocate(size ? size : 1));
    for (const Word &w : values) {
      std::memcpy(pack, &w.value, w.bytes);
      pack += w.bytes;
    }
    sharedRecord->frame(frame).valueOffset = sharedRecord->valueBytes.indexOf(pack - size);
    return frame;
  }
  void leaf(Function f, std::initializer_list<Word> values) { closeFramesUpTo(call(f, values)); }

  static void readKey(uint8_t (&key)[32]) {
    std::ifstream random("/dev/urandom", std::ios::binary);
    random.read(reinterpret_cast<char *>(key), sizeof key);
  }
};

DumpRecording &recording() {
  static DumpRecording *r = [] {
    auto *rec = new DumpRecording;
    rec->build();
    return rec;
  }();
  return *r;
}

// fib(n)'s calls, each frame's pack holding its result and then its argument.
struct FibRecording {
  ParamType param{&intType.header, ArgPassKind::Direct, {}};
  FunctionTypeDesc type{{TypeKind::Function, 0}, &intType.header, ArgPassKind::Direct, {}, &param, 1};
  LocalVarDecl n{named(DeclKind::LocalVarDecl, "n"), 0, 1};
  const LocalVarDecl *params[1] = {&n};
  FuncBox box{};
  FunctionDecl decl{};
  CallExpr call{};
  LinkModule module{};
  SharedRecord *record;
  uint32_t top;

  explicit FibRecording(int argument) {
    record = test::newRecordingRecord();
    record->config.memoryLimit = -1;
    runtimeThreadState.currentFrame = 0;
    decl.header = named(DeclKind::FunctionDecl, "fib");
    decl.type = &type.header;
    decl.box = &box;
    decl.params = params;
    decl.paramCount = 1;
    box.decl = &decl;
    box.module = &module;
    box.address = 0x2000;
    module.version = 3001002;
    module.funcBoxes = &box;
    module.funcBoxesEnd = &box + 1;
    chainModule(&module, "fib");
    indexChainedModules();
    call.callee = &box;
    call.caller = &box;
    call.valueSize = 8;
    top = record->frames.count;
    fib(argument);
  }

  int32_t fib(int32_t argument) {
    uint32_t frame = pushFrame(&call);
    auto *pack = static_cast<int32_t *>(record->valueBytes.allocate(8));
    record->frame(frame).valueOffset = record->valueBytes.indexOf(pack);
    pack[1] = argument;
    pack[0] = argument < 2 ? argument : fib(argument - 1) + fib(argument - 2);
    closeFramesUpTo(frame);
    return pack[0];
  }
};

// A field of /proc/self/status in KiB.
uint64_t statusKiB(const char *field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  size_t n = std::strlen(field);
  while (std::getline(status, line))
    if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':')
      return std::stoull(line.substr(n + 1));
  return 0;
}

void resetPeak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

// Runs `dumpOnce` for every iteration and reports the rate of `frames` and the memory figures.
template <typename Dump> void measure(benchmark::State &state, uint64_t frames, Dump dumpOnce) {
  resetPeak();
  uint64_t before = statusKiB("VmRSS");
  for (auto _ : state)
    dumpOnce();
  uint64_t peak = statusKiB("VmHWM");
  uint64_t record = statusKiB("RssShmem");
  state.counters["frames/s"] =
      benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["peak_MiB"] = static_cast<double>(peak) / 1024;
  state.counters["record_MiB"] = static_cast<double>(record) / 1024;
  state.counters["beyond_record_MiB"] = static_cast<double>(peak - record) / 1024;
  state.counters["dump_growth_MiB"] = static_cast<double>(peak - before) / 1024;
}

void dump(benchmark::State &state, bool sealed) {
  DumpRecording &r = recording();
  sharedRecord = r.record;
  setHandleKey(sealed ? r.handleKey : nullptr);
  measure(state, sharedRecord->frames.countRelaxed() - 1,
          [] { printCallTree(llvm::nulls(), 0, 0); });
  setHandleKey(nullptr);
}

void BM_DumpMillionFramesSealed(benchmark::State &state) { dump(state, true); }
BENCHMARK(BM_DumpMillionFramesSealed)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_DumpMillionFramesPlain(benchmark::State &state) { dump(state, false); }
BENCHMARK(BM_DumpMillionFramesPlain)->Unit(benchmark::kMillisecond)->Iterations(1);

// The fib tree into a file, which is removed afterwards.
void BM_DumpFibToFile(benchmark::State &state) {
  static std::map<int64_t, FibRecording *> recordings;
  FibRecording *&fib = recordings[state.range(0)];
  if (!fib)
    fib = new FibRecording(static_cast<int>(state.range(0)));
  sharedRecord = fib->record;
  static const uint8_t key[32] = {7};
  setHandleKey(key);
  llvm::SmallString<128> path;
  if (llvm::sys::fs::createTemporaryFile("tolvan-dump-bench", "txt", path)) {
    state.SkipWithError("no temporary file");
    return;
  }
  measure(state, fib->record->frames.countRelaxed() - fib->top, [&] {
    std::error_code error;
    llvm::raw_fd_ostream file(path, error, llvm::sys::fs::OF_None);
    printCallTree(file, fib->top, 0);
  });
  llvm::sys::fs::remove(path);
  setHandleKey(nullptr);
}
BENCHMARK(BM_DumpFibToFile)->Arg(29)->Arg(32)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

BENCHMARK_MAIN();
