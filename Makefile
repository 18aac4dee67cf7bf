# Thin wrappers: everything real lives in scripts/setup.sh and CMakeLists.txt.
PYTHON := .venv/bin/python
JOBS ?= $(shell nproc)
BUILD_DIR ?= build
CMAKE = .venv/bin/cmake
# ccache keys on paths relative to the checkout, so fresh clones reuse each other's objects.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := true
CMAKE_ARGS = -G Ninja -DPython_EXECUTABLE=$(abspath $(PYTHON))

.PHONY: setup build test test-cpp test-python demo bench asan fuzz clean

setup:
	@bash scripts/setup.sh

$(BUILD_DIR)/build.ninja:
	$(CMAKE) -S . -B $(BUILD_DIR) $(CMAKE_ARGS) -DCMAKE_BUILD_TYPE=Release -DLUMENWARP_BENCH=OFF

build: setup $(BUILD_DIR)/build.ninja
	$(CMAKE) --build $(BUILD_DIR) -j $(JOBS)

test-cpp: build
	cd $(BUILD_DIR) && $(abspath .venv/bin/ctest) --output-on-failure -j $(JOBS)

test-python: build
	LUMENWARP_BUILD_DIR=$(abspath $(BUILD_DIR)) $(PYTHON) -m pytest tests -q

test: test-cpp test-python

demo: build
	PYTHONPATH=$(abspath $(BUILD_DIR)) $(PYTHON) examples/demo.py

bench: setup
	$(CMAKE) -S . -B build-bench $(CMAKE_ARGS) -DCMAKE_BUILD_TYPE=Bench -DLUMENWARP_TESTS=OFF
	$(CMAKE) --build build-bench -j $(JOBS)
	./build-bench/lumenwarp_bench --benchmark_min_time=0.2
	if [ -f bench/compare.py ]; then $(PYTHON) bench/compare.py --build-dir build-bench; fi

asan: setup
	$(CMAKE) -S . -B build-asan $(CMAKE_ARGS) -DCMAKE_BUILD_TYPE=Release -DLUMENWARP_SANITIZE=ON \
	    -DLUMENWARP_MODULE=OFF -DLUMENWARP_BENCH=OFF
	$(CMAKE) --build build-asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 ./build-asan/lumenwarp_tests

# Runs each libFuzzer target of fuzz/ (or those named in FUZZ_TARGETS) for FUZZ_SECONDS (default 600);
# installs clang and its libFuzzer runtime first when they are missing (needed for this target only).
fuzz:
	bash scripts/fuzz.sh $(or $(FUZZ_SECONDS),600) $(FUZZ_TARGETS)

clean:
	rm -rf build build-bench build-asan build-fuzz
