// A small program to record: it makes a shape on the heap, moves it, measures it and frees it,
// and computes a factorial by recursion.
//
// Each function carries the records that the instrumenting compiler would emit for it, made here
// by the test kit (tests/kit/kit.h): its box and declaration, the types of its values, and a
// record for every call, which goes through the library's call gate. Writes to memory are
// reported after they are made, and the heap block is reported when it comes into and goes out
// of use, as instrumented code does.
#define TOLVAN_KIT_SOURCE_PATH "examples/shapes.cpp"
#include "kit/kit.h"

#include <cstdio>

TOLVAN_KIT_MODULE();

using tolvan::FuncBox;

struct Point {
  int x;
  int y;
};
TOLVAN_KIT_RECORD(Point, x, y);

struct Shape {
  const char *name;
  Point corner;
  int sides;
  int side;
};
TOLVAN_KIT_RECORD(Shape, name, corner, sides, side);

// A global, so the name lies in memory that the recording knows.
char squareName[] = "square";
TOLVAN_KIT_GLOBAL(squareName);

constexpr auto kRecorded = FuncBox::Recorded | FuncBox::Instrumented;

static Shape *newShape(const char *name, int sides, int side) {
  return tolvan::kit::newRecorded<Shape>(Shape{name, {0, 0}, sides, side});
}
TOLVAN_KIT_FUNCTION(newShape, kRecorded, "name", "sides", "side");

static void moveTo(Shape *shape, Point corner) { tolvan::kit::store(shape->corner, corner); }
TOLVAN_KIT_FUNCTION(moveTo, kRecorded, "shape", "corner");

// A method of Shape: its first parameter is the object pointer.
static int perimeter(Shape *self) { return self->sides * self->side; }
TOLVAN_KIT_METHOD(Shape, perimeter, kRecorded);

static double area(const Shape *shape) {
  return shape->sides == 4 ? double(shape->side) * shape->side : 0.0;
}
TOLVAN_KIT_FUNCTION(area, kRecorded, "shape");

static char initial(const char *name) { return name[0]; }
TOLVAN_KIT_FUNCTION(initial, kRecorded, "name");

static void freeShape(Shape *shape) { tolvan::kit::deleteRecorded(shape); }
TOLVAN_KIT_FUNCTION(freeShape, kRecorded, "shape");

TOLVAN_KIT_EXTERN_BOX(factorial)
static long factorial(int n) {
  return n <= 1 ? 1 : n * TOLVAN_KIT_CALL(&TOLVAN_KIT_BOX(factorial), factorial, n - 1);
}
TOLVAN_KIT_FUNCTION(factorial, kRecorded, "n");

TOLVAN_KIT_FILE(shapesFile, "examples/shapes.cpp", TOLVAN_KIT_DECL(newShape),
                TOLVAN_KIT_DECL(moveTo), TOLVAN_KIT_DECL(perimeter), TOLVAN_KIT_DECL(area),
                TOLVAN_KIT_DECL(initial), TOLVAN_KIT_DECL(freeShape), TOLVAN_KIT_DECL(factorial),
                TOLVAN_KIT_DECL(squareName), tolvan::kit::recordDecl<Point>(),
                tolvan::kit::recordDecl<Shape>());

int main() {
  // main itself is entered from the C library, which is not instrumented, so its calls hang
  // right under the process's root frame.
  Shape *square = TOLVAN_KIT_CALL(nullptr, newShape, squareName, 4, 3);
  Point corner{2, 5};
  TOLVAN_KIT_CALL(nullptr, moveTo, square, corner);
  int around = TOLVAN_KIT_CALL(nullptr, perimeter, square);
  double inside = TOLVAN_KIT_CALL(nullptr, area, square);
  char first = TOLVAN_KIT_CALL(nullptr, initial, square->name);
  TOLVAN_KIT_CALL(nullptr, freeShape, square);
  long f = TOLVAN_KIT_CALL(nullptr, factorial, 5);
  std::printf("%c: perimeter %d, area %g; 5! = %ld\n", first, around, inside, f);
  return 0;
}
