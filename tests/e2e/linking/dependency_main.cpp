// A program that is not instrumented, using the instrumented library only through a library that
// is not instrumented either.
void reportThroughMiddle();

int main() {
  reportThroughMiddle();
  return 0;
}
