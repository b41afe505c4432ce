//===- bench/call_gate_bench.cpp - What an instrumented call costs, per recording state ------===//
//
// The same two-argument call made directly and through the gate in each state: recorded with its
// frame and a 12-byte pack, frameless (a box without Recorded), Idle and MemoryOff.
//
//===----------------------------------------------------------------------------------------===//
#include "recorder/calls/call_gate.h"
#include "recorder/calls/module_linking.h"
#include "recorder/runtime_state.h"
#include "recorder/threads/thread_start.h"
#include "recorder/threads/thread_state.h"
#include "startup/runtime.h"
#include "store/shared_record.h"

#include <benchmark/benchmark.h>

#include <cstring>

using namespace tolvan;

namespace {

__attribute__((noinline)) int add(int a, int b) { return a + b; }
void packArgs(int a, int b) {
  std::memcpy(PackAddress + 4, &a, 4);
  std::memcpy(PackAddress + 8, &b, 4);
}
void packResult(uint64_t word0, uint64_t, double, double) {
  int r = static_cast<int>(word0);
  std::memcpy(PackAddress, &r, 4);
}

FuncBox boxes[2];
LinkModule module;
// The compiler's record of each call site; it names its callee, as for every direct call.
CallExpr sites[2];

void setUp() {
  static bool done = false;
  if (done)
    return;
  done = true;
  initRuntime(R"({"mode":"Debug","version":3001002})");
  auto fn = reinterpret_cast<CodePointer>(&add);
  for (FuncBox &b : boxes)
    b = FuncBox{.module = &module, .function = fn, .address = reinterpret_cast<uint64_t>(fn),
                .flags = FuncBox::Recorded | FuncBox::Instrumented, .valueSize = 12,
                .packArgs = reinterpret_cast<CodePointer>(&packArgs),
                .packResult = reinterpret_cast<CodePointer>(&packResult)};
  boxes[1].flags = FuncBox::Instrumented;
  for (int i = 0; i < 2; ++i)
    sites[i] = CallExpr{.callee = &boxes[i], .valueSize = 12, .packArgs = boxes[i].packArgs,
                        .packResult = boxes[i].packResult};
  module = LinkModule{.version = 3001002, .funcBoxes = boxes, .funcBoxesEnd = boxes + 2};
  chainModule(&module, "bench");
  indexChainedModules();
  runtimeState->setState(Recording);
  startMainThread(nullptr, nullptr);
}

// Long runs would fill the frame pool; the recording is emptied again with the clock stopped.
void recycleRecording(benchmark::State &state) {
  SharedRecord &r = *sharedRecord;
  if (r.frames.count < (1u << 20))
    return;
  state.PauseTiming();
  r.frames.count = 2;
  r.valueBytes.count = 4;
  r.frame(0).lastChild = 1;
  funcInfoToSlot(&boxes[0]).lastFrame = kNoIndex;
  state.ResumeTiming();
}

void BM_Direct(benchmark::State &state) {
  auto *volatile fn = &add;
  for (auto _ : state)
    benchmark::DoNotOptimize(fn(1, 2));
}
BENCHMARK(BM_Direct);

void runThroughGate(benchmark::State &state, RecordingState recording, int box) {
  setUp();
  runtimeState->setState(recording);
  auto gate = reinterpret_cast<int (*)(int, int)>(&callFrameEntry);
  for (auto _ : state) {
    CurFuncBox = &boxes[box];
    CurCallExpr = &sites[box];
    benchmark::DoNotOptimize(gate(1, 2));
    recycleRecording(state);
  }
  runtimeState->setState(Recording);
}

void BM_GateRecordedFrame(benchmark::State &state) { runThroughGate(state, Recording, 0); }
void BM_GateFrameless(benchmark::State &state) { runThroughGate(state, Recording, 1); }
void BM_GateIdle(benchmark::State &state) { runThroughGate(state, Idle, 0); }
void BM_GateMemoryOff(benchmark::State &state) { runThroughGate(state, MemoryOff, 0); }
BENCHMARK(BM_GateRecordedFrame);
BENCHMARK(BM_GateFrameless);
BENCHMARK(BM_GateIdle);
BENCHMARK(BM_GateMemoryOff);

} // namespace

BENCHMARK_MAIN();
