// An instrumented shared library with five boxes, one of them a C library function's. Its
// version comes from the build (VERSION), so a second library built from this file is refused.
#include "report.h"

#include <cstring>

TOLVAN_KIT_MODULE();

TOLVAN_KIT_FUNCTION_AS(lib0, nth<100>, tolvan::FuncBox::Recorded);
TOLVAN_KIT_FUNCTION_AS(lib1, nth<101>, tolvan::FuncBox::Recorded);
TOLVAN_KIT_FUNCTION_AS(lib2, nth<102>, tolvan::FuncBox::Recorded);
TOLVAN_KIT_FUNCTION_AS(lib3, nth<103>, tolvan::FuncBox::Recorded);
TOLVAN_KIT_EXTERN_FUNCTION(strlen, 0);

__attribute__((visibility("default"))) const tolvan::LinkModule *libraryModule() {
  return &TOLVAN_KIT_MODULE_RECORD(main);
}

__attribute__((visibility("default"))) void reportLibrary() {
  reportModule("library", TOLVAN_KIT_MODULE_RECORD(main), TOLVAN_KIT_BOX(strlen),
               reinterpret_cast<const void *>(&strlen));
}
