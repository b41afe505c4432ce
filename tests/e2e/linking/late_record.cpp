// A box whose address is only known once the program's own initialisers have run, as a record
// made at run time would be: the kit's check at start-up refuses the module.
#include "kit/kit.h"

#include <cstdlib>

TOLVAN_KIT_MODULE();

static int answer() { return 42; }

static uint64_t addressAtRunTime() {
  return reinterpret_cast<uint64_t>(&answer) + (std::getenv("NO_SUCH_VARIABLE") ? 1 : 0);
}

TOLVAN_KIT_ENTRY_(boxes, main) tolvan::FuncBox lateBox = {
    &TOLVAN_KIT_MODULE_RECORD(main),
    reinterpret_cast<tolvan::CodePointer>(&answer),
    addressAtRunTime(),
    nullptr,
    0,
    0,
    4,
    reinterpret_cast<tolvan::PackRoutine>(tolvan::kit::ShapeOf<int()>::packArgsEntry),
    reinterpret_cast<tolvan::PackRoutine>(tolvan::kit::ShapeOf<int()>::packResultEntry)};

int main() { return 0; }
