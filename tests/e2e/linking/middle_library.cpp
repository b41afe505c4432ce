// A library that is not instrumented but depends on an instrumented one: a lookup through its
// handle finds the other library's record.
#include "report.h"

__attribute__((visibility("default"))) void reportThroughMiddle() { reportLibrary(); }
