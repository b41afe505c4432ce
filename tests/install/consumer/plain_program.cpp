// Made with pkg-config's flags alone: it names nothing of the library, which is loaded anyway, as
// an instrumented program's is.
#include <tolvan/interface.h>

#include <cstdio>

int main() {
  std::printf("plain program\n");
  return 0;
}
