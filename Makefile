# make run      - install what is missing, build the programs it starts, open the console on the simulated demo fleet
# make demo-cli - the same fleet driven by a round of fleetdesk-cli
# make test  - install what is missing, build, run every test
# make asan / make tsan - the same tests under ASan+UBSan / ThreadSanitizer
# make fuzz - the libFuzzer targets, run over their seeds
# make package - the Debian packages fleetdesk, tolvane and fleetsim in build/packages
PRESET ?= default
BUILD_DIR := $(if $(filter default,$(PRESET)),build,build-$(PRESET))
JOBS ?= $(shell nproc)

.PHONY: all setup configure build test package run demo-cli asan tsan fuzz fuzz-long bench clean format

all: build

setup:
	@bash scripts/setup.sh

configure: setup
	@if [ ! -f $(BUILD_DIR)/build.ninja ]; then cmake --preset $(PRESET) >/dev/null; fi

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	@ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS) $(CTEST_ARGS)

package: build
	@cmake --build $(BUILD_DIR) --target package

# Only the programs the demo starts (the tests and benchmarks are make test's).
RUN_PROGRAMS := fleetdesk fleetdesk-cli fleetsim

run: setup
	@RUN_PROGRAMS="$(RUN_PROGRAMS)" JOBS=$(JOBS) bash scripts/run.sh $(BUILD_DIR) $(PRESET)

demo-cli: build
	@bash scripts/demo_cli.sh $(BUILD_DIR)

# The sanitizer runs: the whole suite, window tests included, with the
# suppression files of tests/sanitizers (toolkit libraries only). Programs
# that tests start write their reports under BUILD_DIR/sanitizer-reports; a
# report there fails the test that started the program.
asan:
	@rm -rf build-asan/sanitizer-reports
	@$(MAKE) --no-print-directory test PRESET=asan

tsan:
	@rm -rf build-tsan/sanitizer-reports
	@$(MAKE) --no-print-directory test PRESET=tsan

# The libFuzzer targets, then each of them over its seed corpus.
fuzz: setup
	@cmake --preset fuzz >/dev/null && cmake --build build-fuzz -j $(JOBS)
	@if [ -x scripts/fuzz_regression.sh ]; then scripts/fuzz_regression.sh build-fuzz; fi

bench: build
	@bash scripts/bench.sh $(BUILD_DIR)

format:
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	@rm -rf build build-asan build-tsan build-fuzz

# make fuzz-long [FUZZ_MINUTES=N] - every fuzz target for N minutes (default 10)
FUZZ_MINUTES ?= 10
fuzz-long: fuzz
	@bash scripts/fuzz_long.sh build-fuzz $(FUZZ_MINUTES)
