//===- tests/sanitizers/defaults.cpp - How the checking builds' programs report ----------------===//
//
// Linked into every test program of a sanitizer build, so that a report fails the test however
// the program is started (by ctest, by a test that runs it, or by hand): the first report ends
// the process with status 86, which no test expects of a program. The environment's own
// *SAN_OPTIONS still apply on top.
//
//===----------------------------------------------------------------------------------------===//

extern "C" {

const char *__asan_default_options() {
  // A failed allocation gives null, as the C library's does and as the wrappers' tests expect.
  return "halt_on_error=1:exitcode=86:allocator_may_return_null=1";
}

const char *__ubsan_default_options() { return "halt_on_error=1:exitcode=86:print_stacktrace=1"; }

const char *__lsan_default_options() { return "exitcode=86:suppressions=" TOLVAN_LSAN_SUPPRESSIONS; }

const char *__tsan_default_options() {
  return "halt_on_error=1:exitcode=86:allocator_may_return_null=1";
}

} // extern "C"
