# The two entry points: `make demo` runs the main job on the example program, `make test` builds
# both targets and runs every test, on x86_64 also under the sanitizers and the fuzzers. Both
# install what is missing first. `make fuzz` fuzzes each target for FUZZ_SECONDS.
JOBS      ?= $(shell nproc)
NATIVE    := build/x86_64
CROSS     := build/aarch64
ASAN      := build/x86_64-asan
TSAN      := build/x86_64-tsan
FUZZ      := build/fuzz
CMAKE_GEN := -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
FUZZ_SECONDS ?= 300

.PHONY: deps native cross build test test-native test-cross demo bench clean \
        asan tsan fuzzers checks test-asan test-tsan test-fuzz test-checks fuzz

deps:
	@tools/install-deps.sh

$(NATIVE)/build.ninja: | deps
	cmake -S . -B $(NATIVE) $(CMAKE_GEN)

$(CROSS)/build.ninja: | deps
	cmake -S . -B $(CROSS) $(CMAKE_GEN) -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/aarch64-linux-gnu.cmake

native: deps $(NATIVE)/build.ninja
	@grep -q '^TOLVAN_TESTS:BOOL=ON' $(NATIVE)/CMakeCache.txt || cmake $(NATIVE) -DTOLVAN_TESTS=ON
	ninja -C $(NATIVE) -j $(JOBS)

cross: deps $(CROSS)/build.ninja
	ninja -C $(CROSS) -j $(JOBS)

build: native cross

# The checking builds: the x86_64 suite with AddressSanitizer and UndefinedBehaviorSanitizer, the
# threaded suites with ThreadSanitizer (only their programs are built), the fuzzers with clang.
$(ASAN)/build.ninja: | deps
	cmake -S . -B $(ASAN) $(CMAKE_GEN) -DTOLVAN_SANITIZE=address,undefined,float-cast-overflow

$(TSAN)/build.ninja: | deps
	cmake -S . -B $(TSAN) $(CMAKE_GEN) -DTOLVAN_SANITIZE=thread

$(FUZZ)/build.ninja: | deps
	cmake -S . -B $(FUZZ) $(CMAKE_GEN) -DTOLVAN_FUZZ=ON -DTOLVAN_TESTS=OFF \
	      -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14

asan: deps $(ASAN)/build.ninja
	ninja -C $(ASAN) -j $(JOBS)

tsan: deps $(TSAN)/build.ninja
	ninja -C $(TSAN) -j $(JOBS) unit_tests e2e_thread_probe

fuzzers: deps $(FUZZ)/build.ninja
	ninja -C $(FUZZ) -j $(JOBS) fuzzers

checks: asan tsan fuzzers

test-native: native
	ctest --test-dir $(NATIVE) -j $(JOBS) --output-on-failure --no-tests=error

test-cross: cross
	ctest --test-dir $(CROSS) -j $(JOBS) --output-on-failure --no-tests=error

test-asan: asan
	ctest --test-dir $(ASAN) -j $(JOBS) --output-on-failure --no-tests=error

test-tsan: tsan
	ctest --test-dir $(TSAN) -L threaded -j $(JOBS) --output-on-failure --no-tests=error

# Each fuzzer for about 20 s from its checked-in seeds, all at once.
test-fuzz: fuzzers
	ctest --test-dir $(FUZZ) -j $(JOBS) --output-on-failure --no-tests=error

test-checks: test-asan test-tsan test-fuzz

# Every build is made once. The native suite runs while the checking builds compile, and the
# AArch64 suite (mostly waiting on qemu) beside the checking suites.
test: deps
	@$(MAKE) --no-print-directory build
	@$(MAKE) --no-print-directory -j2 test-native checks
	@$(MAKE) --no-print-directory -j2 test-cross test-checks

fuzz: fuzzers
	@ls $(FUZZ)/tests/fuzz/fuzz_* | sed 's|.*/fuzz_||' | xargs -P $(JOBS) -I{} \
	  tests/fuzz/run_fuzzer.sh $(FUZZ)/tests/fuzz/fuzz_{} tests/fuzz/corpus/{} $(FUZZ)/tests/fuzz/{} $(FUZZ_SECONDS)

# The demo needs only the native library and the example: no test, no cross tool chain, no VM. A
# folder configured here without the tests gets them back at the next `make native` or `make test`.
demo:
	@tools/install-deps.sh --native-only
	@[ -f $(NATIVE)/build.ninja ] || cmake -S . -B $(NATIVE) $(CMAKE_GEN) -DTOLVAN_TESTS=OFF
	ninja -C $(NATIVE) -j $(JOBS) Tolvan shapes
	@tools/demo.sh $(NATIVE)

bench: deps
	cmake -S . -B build/bench $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DTOLVAN_BENCH=ON -DTOLVAN_TESTS=OFF
	ninja -C build/bench -j $(JOBS)
	@for b in build/bench/bench/*_bench; do echo "== $$b"; $$b --benchmark_repetitions=5 --benchmark_report_aggregates_only=true; done

clean:
	rm -rf build
