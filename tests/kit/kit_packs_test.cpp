// Value packs and call shapes against the compiler's own calls: the pack routines are called
// exactly as the gate calls them (packArgs with the callee's arguments, packResult with the
// registers a real callee returned in), and the stack bytes of a call are compared with where
// the compiler puts the callee's stack-passed parameters.
#include "kit/kit.h"

#include <gtest/gtest.h>

#include <cstring>

namespace packs {
struct Point {
  int x, y;
};
struct TwoLongs {
  long a, b;
};
struct TwoDoubles {
  double a, b;
};
struct LongAndDouble {
  long a;
  double b;
};
struct TwoFloats {
  float a, b;
};
struct Big {
  long a, b, c, d;
};
// Not trivially copyable: passed and returned through memory on both targets.
struct Tracked {
  long v[2];
  ~Tracked() {}
};
enum class Colour : int { Red = 1, Green = 2 };
} // namespace packs

using namespace packs;

TOLVAN_KIT_RECORD(packs::Point, x, y);
TOLVAN_KIT_RECORD(packs::TwoLongs, a, b);
TOLVAN_KIT_RECORD(packs::TwoDoubles, a, b);
TOLVAN_KIT_RECORD(packs::LongAndDouble, a, b);
TOLVAN_KIT_RECORD(packs::TwoFloats, a, b);
TOLVAN_KIT_RECORD(packs::Big, a, b, c, d);
TOLVAN_KIT_RECORD(packs::Tracked, v);
TOLVAN_KIT_ENUM(packs::Colour, Red, Green);

static void mixed(char, double, Point, int &, long double) {}
static Big bigFrom(int seed) { return {seed, 0, 0, 0}; }
static Tracked trackedFrom(int seed) { return {{seed, seed}}; }

int someInt = 5;
static int negative() { return -7; }
static char highChar() { return '\x80'; }
static bool yes() { return true; }
static double half() { return 0.5; }
static float threeHalves() { return 1.5f; }
static unsigned long long allOnes() { return ~0ull; }
static Point point() { return {3, -4}; }
static TwoLongs twoLongs() { return {-1, 0x123456789}; }
static TwoDoubles twoDoubles() { return {1.5, -2.25}; }
static LongAndDouble longAndDouble() { return {7, 0.125}; }
static TwoFloats twoFloats() { return {1.5f, 2.5f}; }
static Colour green() { return Colour::Green; }
static const char *text() { return "text"; }
static int &intRef() { return someInt; }
static void nothing() {}

TOLVAN_KIT_FUNCTION(mixed, 0);
TOLVAN_KIT_FUNCTION(bigFrom, 0);
TOLVAN_KIT_FUNCTION(trackedFrom, 0);
TOLVAN_KIT_FUNCTION(negative, 0);
TOLVAN_KIT_FUNCTION(highChar, 0);
TOLVAN_KIT_FUNCTION(yes, 0);
TOLVAN_KIT_FUNCTION(half, 0);
TOLVAN_KIT_FUNCTION(threeHalves, 0);
TOLVAN_KIT_FUNCTION(allOnes, 0);
TOLVAN_KIT_FUNCTION(point, 0);
TOLVAN_KIT_FUNCTION(twoLongs, 0);
TOLVAN_KIT_FUNCTION(twoDoubles, 0);
TOLVAN_KIT_FUNCTION(longAndDouble, 0);
TOLVAN_KIT_FUNCTION(twoFloats, 0);
TOLVAN_KIT_FUNCTION(green, 0);
TOLVAN_KIT_FUNCTION(text, 0);
TOLVAN_KIT_FUNCTION(intRef, 0);
TOLVAN_KIT_FUNCTION(nothing, 0);

namespace {

using tolvan::FuncBox;

struct Pack {
  alignas(16) uint8_t bytes[128];
  Pack() {
    std::memset(bytes, 0xAA, sizeof bytes);
    tolvan_PackAddress = bytes;
  }
  template <class T> T at(size_t offset) const {
    T value;
    std::memcpy(&value, bytes + offset, sizeof value);
    return value;
  }
};

TEST(KitPacks, ArgumentsBackToBack) {
  Pack pack;
  int target = 0;
  reinterpret_cast<decltype(&mixed)>(TOLVAN_KIT_BOX(mixed).packArgs)('c', 2.5, Point{7, 8}, target,
                                                                      3.0L);
  EXPECT_EQ(TOLVAN_KIT_BOX(mixed).valueSize, 1u + 8 + 8 + 8 + 16);
  EXPECT_EQ(pack.at<char>(0), 'c');
  EXPECT_EQ(pack.at<double>(1), 2.5);
  EXPECT_EQ(pack.at<int>(9 + 4), 8);
  EXPECT_EQ(pack.at<int *>(17), &target); // a reference is packed as its address
  EXPECT_EQ(pack.at<long double>(25), 3.0L);
  EXPECT_EQ(pack.bytes[41], 0xAA);
}

TEST(KitPacks, IndirectResultAddressFirst) {
  {
    // The caller must build a Tracked where it lives, so the address is known exactly.
    Pack pack;
    auto packArgs = reinterpret_cast<Tracked (*)(int)>(TOLVAN_KIT_BOX(trackedFrom).packArgs);
    Tracked result = packArgs(5);
    EXPECT_EQ(pack.at<Tracked *>(0), &result);
    EXPECT_EQ(pack.at<int>(8), 5);
    EXPECT_EQ(TOLVAN_KIT_BOX(trackedFrom).valueSize, 12u);
  }
  {
    // A misjudged indirect result would shift the argument registers on x86_64.
    Pack pack;
    auto packArgs = reinterpret_cast<Big (*)(int)>(TOLVAN_KIT_BOX(bigFrom).packArgs);
    [[maybe_unused]] Big result = packArgs(6);
    EXPECT_NE(pack.at<uint64_t>(0), 0u);
    EXPECT_EQ(pack.at<int>(8), 6);
  }
  // Nothing more is written after the call.
  Pack pack;
  tolvan::kit::ResultRegisters registers = {};
  tolvan::kit::abi::callResultRoutine(TOLVAN_KIT_BOX(bigFrom).packResult, registers);
  EXPECT_EQ(pack.at<uint64_t>(0), 0xAAAAAAAAAAAAAAAAull);
}

// Runs `function` for real, hands its result registers to its box's result routine and compares
// the pack with the value the function returns.
template <class R> void expectResultPacked(const FuncBox &box, R (*function)()) {
  tolvan::kit::ResultRegisters registers = {};
  tolvan::kit::tolvan_kit_captureResults(reinterpret_cast<void (*)()>(function), &registers);
  Pack pack;
  tolvan::kit::abi::callResultRoutine(box.packResult, registers);
  ASSERT_EQ(box.valueSize, sizeof(R));
  R expected = function();
  EXPECT_EQ(std::memcmp(pack.bytes, &expected, sizeof(R)), 0) << box.decl->header.name;
  EXPECT_EQ(pack.bytes[sizeof(R)], 0xAA) << box.decl->header.name;
}

TEST(KitPacks, ResultsRebuiltFromRegisters) {
  expectResultPacked(TOLVAN_KIT_BOX(negative), &negative);
  expectResultPacked(TOLVAN_KIT_BOX(highChar), &highChar);
  expectResultPacked(TOLVAN_KIT_BOX(yes), &yes);
  expectResultPacked(TOLVAN_KIT_BOX(half), &half);
  expectResultPacked(TOLVAN_KIT_BOX(threeHalves), &threeHalves);
  expectResultPacked(TOLVAN_KIT_BOX(allOnes), &allOnes);
  expectResultPacked(TOLVAN_KIT_BOX(point), &point);
  expectResultPacked(TOLVAN_KIT_BOX(twoLongs), &twoLongs);
  expectResultPacked(TOLVAN_KIT_BOX(twoDoubles), &twoDoubles);
  expectResultPacked(TOLVAN_KIT_BOX(longAndDouble), &longAndDouble);
  expectResultPacked(TOLVAN_KIT_BOX(twoFloats), &twoFloats);
  expectResultPacked(TOLVAN_KIT_BOX(green), &green);
  expectResultPacked(TOLVAN_KIT_BOX(text), &text);
}

TEST(KitPacks, ReferenceAndVoidResults) {
  tolvan::kit::ResultRegisters registers = {};
  tolvan::kit::tolvan_kit_captureResults(reinterpret_cast<void (*)()>(&intRef), &registers);
  Pack pack;
  tolvan::kit::abi::callResultRoutine(TOLVAN_KIT_BOX(intRef).packResult, registers);
  EXPECT_EQ(pack.at<int *>(0), &someInt);
  EXPECT_EQ(TOLVAN_KIT_BOX(intRef).valueSize, 8u);

  Pack empty;
  tolvan::kit::abi::callResultRoutine(TOLVAN_KIT_BOX(nothing).packResult, registers);
  EXPECT_EQ(empty.bytes[0], 0xAA);
  EXPECT_EQ(TOLVAN_KIT_BOX(nothing).valueSize, 0u);
}

// Where the compiler put a callee's stack-passed parameters: each lies at or above the call's
// stack pointer (the frame's CFA), at its offset in the stack argument area. A callee may copy a
// parameter narrower than 8 bytes out of its slot, so every case ends with an 8-byte one. noipa
// keeps the compiler from specialising the probes for their arguments.
uint32_t stackEnd;
template <class... P> uint32_t endOfStackParams(const void *cfa, const P &...params) {
  uintptr_t base = reinterpret_cast<uintptr_t>(cfa);
  uintptr_t end = 0;
  auto note = [&](const auto &param) {
    uintptr_t at = reinterpret_cast<uintptr_t>(&param);
    if (at >= base && at - base + sizeof param > end)
      end = at - base + sizeof param;
  };
  (note(params), ...);
  return static_cast<uint32_t>((end + 7) / 8 * 8);
}
template <class... P> __attribute__((noipa)) void probe(P... params) {
  stackEnd = endOfStackParams(__builtin_dwarf_cfa(), params...);
}
template <class... P> __attribute__((noipa)) Big probeWithBigResult(P... params) {
  stackEnd = endOfStackParams(__builtin_dwarf_cfa(), params...);
  return {};
}

template <class... P> void expectStackBytes(const char *what) {
  probe<P...>(P{}...);
  EXPECT_EQ((tolvan::kit::CallShape<void, P...>::stackArgBytes), stackEnd) << what;
}

TEST(KitShapes, StackArgumentBytesAsTheCompilerPlacesThem) {
  // Records passed by address are left out: the probe would see the caller's copy.
  expectStackBytes<long, long, long, long, long, long, long, long, long>("9 longs");
  expectStackBytes<long, long, long, long, long, long, long, long, long, long>("10 longs");
  expectStackBytes<double, double, double, double, double, double, double, double, double>("9 doubles");
  expectStackBytes<float, float, float, float, float, float, float, float, float, double>(
      "9 floats, double");
  expectStackBytes<long, long, long, long, long, long, long, TwoLongs>("7 longs, a pair");
  expectStackBytes<long, long, long, long, long, long, long, long, TwoLongs, int, long>(
      "8 longs, a pair, int, long");
  expectStackBytes<long, long, long, long, long, long, int, long double>("6 longs, int, long double");
  expectStackBytes<long, long, long, long, long, long, long, long, int, __int128>(
      "8 longs, int, __int128");
  expectStackBytes<long, long, long, long, long, long, long, __int128, long>("7 longs, __int128, long");
  expectStackBytes<double, double, double, double, double, double, double, TwoDoubles>("7 doubles, a pair");
  expectStackBytes<double, double, double, double, double, double, double, TwoDoubles, double>(
      "7 doubles, a pair, double");
  expectStackBytes<long double, long double, long double, long double, long double, long double,
                   long double, long double, long double>("9 long doubles");
  expectStackBytes<long, long, long, long, long, long, long, long, char, char, long>(
      "8 longs, 2 chars, long");
  expectStackBytes<LongAndDouble, LongAndDouble, LongAndDouble, LongAndDouble, LongAndDouble,
                   LongAndDouble, LongAndDouble, LongAndDouble, LongAndDouble>("9 long-and-doubles");
  expectStackBytes<TwoFloats, TwoFloats, TwoFloats, TwoFloats, TwoFloats, TwoFloats, TwoFloats,
                   TwoFloats, TwoFloats>("9 float pairs");
  expectStackBytes<Point, Point, Point, Point, Point, Point, Point, Point, Point>("9 points");
  expectStackBytes<Colour, bool, char, short, int, long, unsigned, double, float, Colour, bool,
                   char, short, int, long>("mixed scalars");

  // An indirect result's address takes the first argument register on x86_64 only.
  probeWithBigResult(1L, 2L, 3L, 4L, 5L, 6L);
  EXPECT_EQ((tolvan::kit::CallShape<Big, long, long, long, long, long, long>::stackArgBytes), stackEnd);
  probeWithBigResult(1L, 2L, 3L, 4L, 5L, 6L, 7L, 8L);
  EXPECT_EQ((tolvan::kit::CallShape<Big, long, long, long, long, long, long, long, long>::stackArgBytes),
            stackEnd);
}

} // namespace
