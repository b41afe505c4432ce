// A program for the dump hook tests: it calls tolvan_dump through the gate with values of every
// notation, between lines of its own, and once from inside `quiet`, which the tests name in
// "ignore-functions" so that that call gets no frame of its own.
#define TOLVAN_KIT_SOURCE_PATH "dump_hook_probe.cpp"
#include "kit/kit.h"

#include <cstdio>

TOLVAN_KIT_MODULE();

using tolvan::FuncBox;

struct Point {
  int x;
  int y;
};
TOLVAN_KIT_RECORD(Point, x, y);

struct Node {
  int value;
  int *next;
};
TOLVAN_KIT_RECORD(Node, value, next);

// The hook as a program sees it that declares a char parameter: through the variadic
// declaration a char arrives promoted to int.
extern "C" void dumpChars(uint32_t budget, char c, char newline) __asm__("tolvan_dump");

TOLVAN_KIT_EXTERN_FUNCTION(tolvan_dump, FuncBox::Recorded);
TOLVAN_KIT_EXTERN_FUNCTION(dumpChars, FuncBox::Recorded);

// A record passed by value as the address of a copy (pass kind Indirect), as a compiler passes a
// large one; the kit's own records never say so. The call packs the same 8-byte address as a
// reference parameter, so the box takes its shape from this declaration and only its function
// type is made by hand.
extern "C" void dumpIndirect(uint32_t budget, const Point &point) __asm__("tolvan_dump");
constexpr tolvan::ParamType kIndirectParams[] = {
    {tolvan::kit::typeOf<uint32_t>(), tolvan::ArgPassKind::Direct, {}},
    {tolvan::kit::typeOf<Point>(), tolvan::ArgPassKind::Indirect, {}}};
constexpr tolvan::FunctionTypeDesc kIndirectType = {{tolvan::TypeKind::Function, 0},
                                                    tolvan::kit::typeOf<void>(),
                                                    tolvan::ArgPassKind::Ignore,
                                                    {},
                                                    kIndirectParams,
                                                    2};
TOLVAN_KIT_EXTERN_BOX(dumpIndirect)
constinit const tolvan::FunctionDecl indirectDecl = {
    {tolvan::DeclKind::FunctionDecl, 0, TOLVAN_KIT_HERE_(), 0, "dumpIndirect"},
    &kIndirectType.header,
    &TOLVAN_KIT_BOX(dumpIndirect),
    "dumpIndirect",
    tolvan::kit::constTextHash("dumpIndirect"),
    nullptr,
    0,
    0,
    nullptr,
    0,
    nullptr,
    0};
TOLVAN_KIT_BOX_RECORD_(main, dumpIndirect, dumpIndirect, FuncBox::Recorded, &indirectDecl,
                       reinterpret_cast<tolvan::CodePointer>(&dumpIndirect),
                       reinterpret_cast<uint64_t>(&dumpIndirect))

constexpr auto kFlags = FuncBox::Recorded | FuncBox::Instrumented;

TOLVAN_KIT_EXTERN_BOX(quiet)
// Two parameters, so that a hook that read the frame it finds as its own would print the second.
static void quiet(int n, int m) { TOLVAN_KIT_CALL(&TOLVAN_KIT_BOX(quiet), tolvan_dump, 1u, n); }
TOLVAN_KIT_FUNCTION(quiet, kFlags, "n", "m");

int main() {
  Point point{1, 2};
  int *seven = tolvan::kit::newRecorded<int>(7);
  Node *node = tolvan::kit::newRecorded<Node>(Node{1, seven});
  const int *const *toSeven = &seven;
  // Unmapped on both targets: the hook must show it without touching it.
  const int *madeUp = reinterpret_cast<const int *>(uintptr_t{16});

  std::printf("start\n");
  TOLVAN_KIT_CALL(nullptr, tolvan_dump, 1u, 5, 2.5, 'A', &point, "hi", point);
  TOLVAN_KIT_CALL(nullptr, dumpChars, 1u, 'A', '\n');
  std::printf("budget 0\n");
  TOLVAN_KIT_CALL(nullptr, tolvan_dump, 0u, &point, seven, static_cast<int *>(nullptr), toSeven);
  TOLVAN_KIT_CALL(nullptr, dumpIndirect, 0u, point);
  std::printf("budget 1\n");
  TOLVAN_KIT_CALL(nullptr, tolvan_dump, 1u, node, toSeven, madeUp);
  std::printf("budget 2\n");
  TOLVAN_KIT_CALL(nullptr, tolvan_dump, 2u, node, toSeven);
  TOLVAN_KIT_CALL(nullptr, tolvan_dump, 1u);
  std::printf("quiet\n");
  TOLVAN_KIT_CALL(nullptr, quiet, 3, 4);
  std::printf("end\n");
  tolvan::kit::deleteRecorded(node);
  tolvan::kit::deleteRecorded(seven);
  return 0;
}
