# Two entry points: `make run` builds the program and starts it headless, `make test` builds and
# runs every test. Both install missing Debian packages first. CI (.ci/run) adds `make tsan-test`
# (the threaded parts' tests under ThreadSanitizer) and `make fuzz` (every fuzz target for a
# bounded time), and times each step on its own through the single-step targets at the end.
SANITIZE ?=
JOBS ?= $(shell nproc)
BUILD_TYPE ?= RelWithDebInfo
ifeq ($(strip $(SANITIZE)),)
BUILD_DIR ?= build
else
BUILD_DIR ?= build-$(subst $(comma),-,$(SANITIZE))
endif
comma := ,
ARGS ?= --headless

.PHONY: deps configure build test run clean tsan-test fuzz ctest tsan-build tsan-run fuzz-build fuzz-run

deps:
	@bash scripts/install-deps.sh

# RelWithDebInfo is -O3 with debug info (the program as it is run and benchmarked), or -O1 with
# line tables in a sanitizer build (CMakeLists.txt says why).
configure: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DAL_SANITIZE=$(SANITIZE)

# Everything: the program, the tests, and (outside sanitizer builds) the benchmarks and tools.
build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

# The tests on a dummy JACK server play in real time, after the others and a few at a time; a
# loaded machine can make one miss its cycles, so each of them that fails gets a second run, and
# fails only if that fails too (scripts/run-tests.sh).
test: build
	@$(MAKE) --no-print-directory ctest

# The program and what it needs, not the tests and benchmarks.
run: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target auralith
	$(BUILD_DIR)/auralith $(ARGS)

# The rings, scheduler, gateway, loader, recorder, transports and the JACK device run on several
# threads; their tests (OSC networking and bridge programs whole, the engine host's and MIDI
# programs in part, then the program itself on JACK dummy servers: see scripts/tsan-test.sh) run
# under ThreadSanitizer and fail on any report.
TSAN_DIR ?= build-thread
TSAN_PROGRAMS := osc_net_tests bridge_tests host_tests midi_tests
# What the JACK stress starts, and with TSAN_JACK_E2E=1 the end-to-end tests on JACK dummy servers
# (by hand: on two cores they add some 5 minutes to CI, where the stress already runs the program
# through the same servers' losses, stops, restarts, port changes and signals).
TSAN_JACK_E2E ?= 0
TSAN_JACK_PROGRAMS := auralith $(if $(filter 1,$(TSAN_JACK_E2E)),e2e_tests)
export TSAN_JACK_E2E
tsan-test: tsan-build
	@$(MAKE) --no-print-directory tsan-run

# Each fuzz target for FUZZ_SECONDS, built with clang (scripts/fuzz.sh says more).
FUZZ_SECONDS ?= 45
fuzz:
	JOBS=$(JOBS) bash scripts/fuzz.sh --seconds $(FUZZ_SECONDS)

# Single steps, without the steps before them (CI times each on its own).
ctest:
	bash scripts/run-tests.sh $(BUILD_DIR) $(JOBS)

tsan-build: deps
	cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DAL_SANITIZE=thread
	cmake --build $(TSAN_DIR) -j $(JOBS) --target $(TSAN_PROGRAMS) $(TSAN_JACK_PROGRAMS)

tsan-run:
	bash scripts/tsan-test.sh $(TSAN_DIR) $(TSAN_PROGRAMS)

fuzz-build:
	JOBS=$(JOBS) bash scripts/fuzz.sh --build-only

fuzz-run:
	JOBS=$(JOBS) bash scripts/fuzz.sh --no-build --seconds $(FUZZ_SECONDS)

clean:
	rm -rf build build-*
