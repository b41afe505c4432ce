# The two entry points: `make demo` runs the main job on the example program, `make test` builds
# both targets and runs every test. Both install what is missing first.
JOBS      ?= $(shell nproc)
NATIVE    := build/x86_64
CROSS     := build/aarch64
CMAKE_GEN := -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

.PHONY: deps native cross build test test-native test-cross demo bench clean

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

test-native: native
	ctest --test-dir $(NATIVE) -j $(JOBS) --output-on-failure --no-tests=error

test-cross: cross
	ctest --test-dir $(CROSS) -j $(JOBS) --output-on-failure --no-tests=error

test: deps
	@$(MAKE) --no-print-directory build
	@$(MAKE) --no-print-directory test-native
	@$(MAKE) --no-print-directory test-cross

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
