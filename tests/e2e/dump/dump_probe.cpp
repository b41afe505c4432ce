// A program for the call-tree text tests; its first argument says what it does:
//   calls N   makes a fixed set of calls, one for each notation of the text, and returns N
//   kill      raises SIGKILL inside a recorded call
#define TOLVAN_KIT_SOURCE_PATH "dump_probe.cpp"
#include "kit/kit.h"

#include <csignal>
#include <cstdlib>
#include <cstring>

TOLVAN_KIT_MODULE();

using tolvan::FuncBox;

struct Point {
  int x;
  int y;
};
TOLVAN_KIT_RECORD(Point, x, y);

// A list node, which points at its own kind; with a budget of one level the text shows the link
// as "*" (not followed) or "0x0".
struct Node {
  int value;
  Node *next;
};
TOLVAN_KIT_RECORD(Node, value, next);

char text[] = "text";
TOLVAN_KIT_GLOBAL(text);

constexpr auto kFlags = FuncBox::Recorded | FuncBox::Instrumented;

static int add(int a, int b) { return a + b; }
TOLVAN_KIT_FUNCTION(add, kFlags, "a", "b");

TOLVAN_KIT_EXTERN_BOX(step)
static int step(int n) { return n == 2 ? TOLVAN_KIT_CALL(&TOLVAN_KIT_BOX(step), add, n, 20) : n; }
TOLVAN_KIT_FUNCTION(step, kFlags, "n");

static void chars(char c, char newline, signed char s, bool b) {}
TOLVAN_KIT_FUNCTION(chars, kFlags, "c", "newline", "s", "b");

static double half(double d) { return d / 2; }
TOLVAN_KIT_FUNCTION(half, kFlags, "d");

static Point makePoint(int x, int y) { return {x, y}; }
TOLVAN_KIT_FUNCTION(makePoint, kFlags, "x", "y");

static int scaledX(Point *self, int by) { return self->x * by; }
TOLVAN_KIT_METHOD(Point, scaledX, kFlags, "by");

static int readInt(const int *p) { return p ? *p : -1; }
TOLVAN_KIT_FUNCTION(readInt, kFlags, "p");

static size_t length(const char *s) { return std::strlen(s); }
TOLVAN_KIT_FUNCTION(length, kFlags, "s");

static int headValue(const Node *node) { return node->value; }
TOLVAN_KIT_FUNCTION(headValue, kFlags, "node");

static void die() { raise(SIGKILL); }
TOLVAN_KIT_FUNCTION(die, kFlags);

int main(int argc, char **argv) {
  const char *action = argc > 1 ? argv[1] : "";
  if (!std::strcmp(action, "kill")) {
    TOLVAN_KIT_CALL(nullptr, add, 1, 1);
    TOLVAN_KIT_CALL(nullptr, die);
    return 100;
  }
  TOLVAN_KIT_CALL(nullptr, add, 2, 3);
  for (int n = 1; n <= 3; ++n)
    TOLVAN_KIT_CALL(nullptr, step, n);
  TOLVAN_KIT_CALL(nullptr, chars, 'A', '\n', static_cast<signed char>('A'), true);
  TOLVAN_KIT_CALL(nullptr, half, 0.2);
  Point point = TOLVAN_KIT_CALL(nullptr, makePoint, 1, 2);
  TOLVAN_KIT_CALL(nullptr, scaledX, &point, 3);

  int *seven = tolvan::kit::newRecorded<int>(7);
  TOLVAN_KIT_CALL(nullptr, readInt, seven);
  TOLVAN_KIT_CALL(nullptr, readInt, static_cast<const int *>(nullptr));
  TOLVAN_KIT_CALL(nullptr, length, text);
  Node *last = tolvan::kit::newRecorded<Node>(Node{2, nullptr});
  Node *head = tolvan::kit::newRecorded<Node>(Node{1, last});
  TOLVAN_KIT_CALL(nullptr, headValue, head);
  TOLVAN_KIT_CALL(nullptr, headValue, last);
  tolvan::kit::deleteRecorded(head);
  tolvan::kit::deleteRecorded(last);
  tolvan::kit::deleteRecorded(seven);
  return argc > 2 ? std::atoi(argv[2]) : 0;
}
