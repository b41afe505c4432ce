// The checksum and repair passes over alive blocks, alone and around calls through the gate.
#include "recorder/memory/block_checksums.h"

#include "crc32c.h"
#include "recorder/calls/call_gate.h"
#include "recorder/calls/module_linking.h"
#include "recorder/memory/memory_blocks.h"
#include "recorder/memory/write_history.h"
#include "recorder/runtime_state.h"
#include "recorder/threads/thread_start.h"
#include "recorder/threads/thread_state.h"
#include "startup/runtime.h"
#include "store/shared_record.h"

#include "tests/support/recording_record.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>
#include <utility>
#include <vector>

using namespace tolvan;

namespace {

// CRC-32C one bit at a time: the reflected Castagnoli polynomial, state used as it is.
uint32_t bitwiseCrc32c(uint32_t crc, const uint8_t *bytes, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    crc ^= bytes[i];
    for (int bit = 0; bit < 8; ++bit)
      crc = (crc >> 1) ^ (0x82F63B78u & (0u - (crc & 1)));
  }
  return crc;
}

TEST(Crc32cStep, MatchesTheCastagnoliCrcWithoutInversion) {
  const char *check = "123456789";
  ASSERT_EQ(~bitwiseCrc32c(~0u, reinterpret_cast<const uint8_t *>(check), 9), 0xe3069283u);
  EXPECT_EQ(crc32cStep(0x12345678, 0xdeadbeefcafebabe), 0x77820b81u);
  const std::pair<uint32_t, uint64_t> steps[] = {
      {0, 0}, {0, 1}, {~0u, 0x3837363534333231}, {0x80000000, 0x8000000000000000}, {0xffffffff, ~0ull}};
  for (auto [crc, word] : steps) {
    uint8_t bytes[8];
    std::memcpy(bytes, &word, 8); // both targets are little-endian: the low byte goes first
    EXPECT_EQ(crc32cStep(crc, word), bitwiseCrc32c(crc, bytes, 8)) << std::hex << crc << " " << word;
  }
}

uint64_t join(uint32_t c0, uint32_t c1, uint32_t c2, uint32_t c3) {
  return uint64_t{crc32cStep(c0, c1)} << 32 | crc32cStep(c2, c3);
}

TEST(WordsChecksum, LanesTakeQuartersAndTheTailGoesToTheFirstLanes) {
  uint64_t w[9];
  for (int i = 0; i < 9; ++i)
    w[i] = 0x0101010101010101ull * (i + 1) + 0x1000;
  auto s = [](uint32_t c, uint64_t x) { return crc32cStep(c, x); };
  EXPECT_EQ(wordsChecksum(w, 0), 0u);
  uint64_t abc = 0x636261;
  EXPECT_EQ(wordsChecksum(&abc, 1), 0x0228B8FE00000000ull);
  EXPECT_EQ(wordsChecksum(w, 3), join(s(0, w[0]), s(0, w[1]), s(0, w[2]), 0));
  EXPECT_EQ(wordsChecksum(w, 4), join(s(0, w[0]), s(0, w[1]), s(0, w[2]), s(0, w[3])));
  EXPECT_EQ(wordsChecksum(w, 9), join(s(s(s(0, w[0]), w[1]), w[8]), s(s(0, w[2]), w[3]),
                                      s(s(0, w[4]), w[5]), s(s(0, w[6]), w[7])));
}

// Boxes for the calls through the gate: an uninstrumented routine that writes registered memory
// behind the recorder's back and calls back into an instrumented function, as a sorting routine
// calls its comparison function.
enum BoxId { OutsideBox, CallbackBox, BoxCount };
FuncBox boxes[BoxCount];
FunctionDecl decls[BoxCount];
LinkModule testModule;

alignas(64) uint64_t area[8];
struct Seen {
  uint8_t beforeCallback, inCallback, afterCallback;
} seen;
bool callBack;

template <typename Fn, typename... Args> auto throughGate(BoxId id, Args... args) {
  CurFuncBox = &boxes[id];
  CurCallExpr = nullptr;
  return reinterpret_cast<Fn *>(&callFrameEntry)(args...);
}

void callback() { seen.inCallback = sharedRecord->checksumsTaken; }

void outside() {
  seen.beforeCallback = sharedRecord->checksumsTaken;
  area[1] = 111;
  if (callBack)
    throughGate<void()>(CallbackBox);
  seen.afterCallback = sharedRecord->checksumsTaken;
  area[2] = 222;
}

CodePointer code(auto *f) { return reinterpret_cast<CodePointer>(f); }

// A started recording thread (its shadow stack is a registered block) and a block over `area`
// whose words all have one entry.
class BlockChecksums : public ::testing::Test {
protected:
  void SetUp() override { start(R"({"mode":"Debug","version":3001002})"); }

  void start(const char *config) {
    initRuntime(config);
    runtimeThreadState.currentFrame = 0;
    runtimeThreadState.shadowStackTop = kShadowStackEmpty;
    const char *names[BoxCount] = {"outside", "callback"};
    CodePointer functions[BoxCount] = {code(&outside), code(&callback)};
    for (int i = 0; i < BoxCount; ++i) {
      decls[i] = FunctionDecl{};
      decls[i].header.kind = DeclKind::FunctionDecl;
      decls[i].mangleName = names[i];
      decls[i].box = &boxes[i];
      decls[i].nameHash = nameHash(names[i], std::strlen(names[i]));
      boxes[i] = FuncBox{.module = &testModule,
                         .function = functions[i],
                         .address = reinterpret_cast<uint64_t>(functions[i]),
                         .decl = &decls[i],
                         .flags = FuncBox::Recorded | FuncBox::Instrumented};
    }
    boxes[OutsideBox].flags = 0;
    testModule = LinkModule{.version = 3001002, .funcBoxes = boxes, .funcBoxesEnd = boxes + BoxCount};
    chainModule(&testModule, "test");
    indexChainedModules();
    runtimeState->setState(Recording);
    startMainThread(nullptr, nullptr);
    for (int i = 0; i < 8; ++i)
      area[i] = 0x1111 * (i + 1);
    registerBlock(at(0), at(64), Heap);
    writeMemory(at(0), 64, nextMoment());
  }

  static uint64_t at(unsigned offset) { return reinterpret_cast<uint64_t>(area) + offset; }
  MemoryBlock alive(uint64_t start) { return sharedRecord->liveBlocks.find(start)->record; }
  const HistoryEntry *newest(uint64_t blockStart, uint64_t word) {
    uint32_t n = *shadowWordOf(alive(blockStart), word);
    return n ? reinterpret_cast<const HistoryEntry *>(sharedRecord->history.element(n)) : nullptr;
  }
  uint32_t entryCount() { return test::historyEntriesUsed(); }
};

TEST_F(BlockChecksums, RepairRecordsTheWordsOfChangedBlocksOnly) {
  struct Case {
    const char *name;
    unsigned start, end;  // the block over area, registered without entries when not `written`
    bool written;
    unsigned changedByte; // 64 changes nothing
    uint8_t value;
    std::vector<unsigned> recorded; // word offsets that get an entry at the repair moment
  };
  const Case cases[] = {
      {"one word of a written block", 0, 64, true, 24, 0x5a, {24}},
      {"nothing changed", 0, 64, true, 64, 0, {}},
      {"never written: every word", 0, 24, false, 9, 0x5a, {0, 8, 16}},
      {"unaligned: last word past the end", 3, 29, true, 30, 0x5a, {24}},
      {"unaligned: first word before the start", 3, 29, true, 1, 0x5a, {0}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    uint64_t start = at(c.start);
    if (c.start != 0) {
      retireBlock(at(0));
      registerBlock(start, at(c.end), Heap);
      if (c.written)
        writeMemory(start, c.end - c.start, nextMoment());
    } else if (!c.written) {
      retireBlock(at(0));
      registerBlock(start, at(c.end), Heap);
    }
    computeBlockChecksums();
    EXPECT_EQ(sharedRecord->checksumsTaken, 1);
    if (c.changedByte < 64)
      reinterpret_cast<uint8_t *>(area)[c.changedByte] = c.value;
    uint32_t before = entryCount();
    uint64_t m = nextMoment();
    repairChangedBlocks(m);
    EXPECT_EQ(sharedRecord->checksumsTaken, 0);
    EXPECT_EQ(entryCount() - before, c.recorded.size());
    for (unsigned word : c.recorded) {
      const HistoryEntry *e = newest(start, at(word));
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->moment, m);
      EXPECT_EQ(e->value, area[word / 8]);
    }
  }
}

TEST_F(BlockChecksums, ChecksumIsThatOfTheCoveredWords) {
  // Large blocks are read a slice at a time; their checksum is still that of the whole range.
  std::vector<uint64_t> big(70003);
  for (size_t i = 0; i < big.size(); ++i)
    big[i] = i * 0x9E3779B97F4A7C15ull;
  for (uint64_t words : {2047u, 2048u, 2049u, 4099u, 70003u}) {
    uint64_t start = reinterpret_cast<uint64_t>(big.data()) + (big.size() - words) * 8;
    registerBlock(start, start + words * 8, Heap);
  }
  computeBlockChecksums();
  EXPECT_EQ(alive(at(0)).checksum, wordsChecksum(area, 8));
  for (uint64_t words : {2047u, 2048u, 2049u, 4099u, 70003u}) {
    const uint64_t *first = big.data() + (big.size() - words);
    EXPECT_EQ(alive(reinterpret_cast<uint64_t>(first)).checksum, wordsChecksum(first, words)) << words;
  }
  // The thread's own shadow stack counts only its used part, which is empty here.
  uint64_t stack = reinterpret_cast<uint64_t>(runtimeThreadState.shadowStackBase);
  EXPECT_EQ(alive(stack).checksum, 0u);
}

TEST_F(BlockChecksums, ShadowStacksCountOnlyTheCallingThreadsUsedPart) {
  uint64_t stack = reinterpret_cast<uint64_t>(runtimeThreadState.shadowStackBase);
  auto *words = reinterpret_cast<uint64_t *>(stack);
  constexpr uint32_t kUsed = kStackBytes - 16;
  runtimeThreadState.shadowStackTop = kUsed;
  // Another thread's shadow stack, as this thread sees it: a ShadowStack block it does not own.
  alignas(8) static uint64_t otherStack[4];
  uint64_t other = reinterpret_cast<uint64_t>(otherStack);
  registerBlock(other, other + sizeof otherStack, ShadowStack);

  computeBlockChecksums();
  EXPECT_EQ(alive(stack).checksum, wordsChecksum(words + kUsed / 8, 2));
  words[kUsed / 8 - 1] = 7; // below the top: not in use
  otherStack[0] = 7;
  uint32_t before = entryCount();
  repairChangedBlocks(nextMoment());
  EXPECT_EQ(entryCount(), before);

  computeBlockChecksums();
  words[kUsed / 8 + 1] = 9;
  uint64_t m = nextMoment();
  repairChangedBlocks(m);
  // Both used words had no entry yet, so the first repair records both.
  EXPECT_EQ(entryCount() - before, 2u);
  EXPECT_EQ(newest(stack, stack + kUsed + 8)->moment, m);
  EXPECT_EQ(newest(other, other), nullptr);
  runtimeThreadState.shadowStackTop = kShadowStackEmpty;
}

class BlockChecksumsDisabled : public BlockChecksums,
                               public ::testing::WithParamInterface<const char *> {
protected:
  void SetUp() override { start(GetParam()); }
};

TEST_P(BlockChecksumsDisabled, NeitherPassDoesAnything) {
  computeBlockChecksums();
  EXPECT_EQ(sharedRecord->checksumsTaken, 0);
  EXPECT_EQ(alive(at(0)).checksum, 0u);
  area[0] = 5;
  uint32_t before = entryCount();
  sharedRecord->checksumsTaken = 1;
  repairChangedBlocks(nextMoment());
  EXPECT_EQ(sharedRecord->checksumsTaken, 1);
  EXPECT_EQ(entryCount(), before);
}

INSTANTIATE_TEST_SUITE_P(Configs, BlockChecksumsDisabled,
                         ::testing::Values(R"({"mode":"Debug","version":3001002,"disable-repair":true})",
                                           R"({"mode":"Debug","version":3001002,"disable-memory":true})"));

TEST_F(BlockChecksums, BlocksThatGoBetweenThePassesAreNotRead) {
  long page = sysconf(_SC_PAGESIZE);
  auto *mapped = static_cast<uint64_t *>(
      mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(mapped, MAP_FAILED);
  uint64_t first = reinterpret_cast<uint64_t>(mapped);
  // One block wholly in the page that goes, one that runs from the kept page into it.
  registerBlock(first + page, first + page + 64, Heap);
  registerBlock(first + page - 64, first + page + 8, Heap);
  computeBlockChecksums();
  area[4] = 1;      // a retired block is not repaired
  retireBlock(at(0));
  mapped[page / 8 - 1] = 3;
  ASSERT_EQ(munmap(mapped + page / 8, page), 0); // gone without being retired
  uint32_t before = entryCount();
  repairChangedBlocks(nextMoment());
  EXPECT_EQ(entryCount(), before);
  EXPECT_EQ(sharedRecord->checksumsTaken, 0);
  // Taking checksums over memory that is gone does not fault either.
  computeBlockChecksums();
  EXPECT_EQ(alive(first + page).checksum, 0u);
  munmap(mapped, page);
}

TEST_F(BlockChecksums, UninstrumentedCallIsBracketedAndItsWritesRecordedAfterIt) {
  callBack = false;
  seen = {};
  uint32_t before = entryCount();
  uint64_t callMoment = nextMoment();
  throughGate<void()>(OutsideBox);
  EXPECT_EQ(seen.beforeCallback, 1);
  EXPECT_EQ(sharedRecord->checksumsTaken, 0);
  EXPECT_EQ(entryCount() - before, 2u);
  for (unsigned word : {8u, 16u}) {
    EXPECT_GT(newest(at(0), at(word))->moment, callMoment);
    EXPECT_EQ(newest(at(0), at(word))->value, area[word / 8]);
  }
  EXPECT_EQ(newest(at(0), at(8))->moment, newest(at(0), at(16))->moment);
}

TEST_F(BlockChecksums, CallbackFromUninstrumentedCodeSplitsItsWritesAtTheCallback) {
  callBack = true;
  seen = {};
  throughGate<void()>(OutsideBox);
  EXPECT_EQ(seen.beforeCallback, 1);
  EXPECT_EQ(seen.inCallback, 0);
  EXPECT_EQ(seen.afterCallback, 1);
  EXPECT_EQ(sharedRecord->checksumsTaken, 0);
  // The callback's frame: the only one pushed after the root and the constructors' frame.
  ASSERT_EQ(sharedRecord->frames.count, 3u);
  const TFrame &frame = sharedRecord->frame(2);
  EXPECT_EQ(frame.callExpr->callee, &boxes[CallbackBox]);
  EXPECT_LT(newest(at(0), at(8))->moment, frame.startMoment);
  EXPECT_GT(newest(at(0), at(16))->moment, frame.endMoment);
  EXPECT_EQ(newest(at(0), at(0))->value, 0x1111u);
}

} // namespace
