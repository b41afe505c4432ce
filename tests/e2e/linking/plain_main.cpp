// A program that is not instrumented, using an instrumented library.
#include "report.h"

int main() {
  reportLibrary();
  return 0;
}
