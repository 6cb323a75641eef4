# Two entry points: `make run` builds and starts the server headless, `make test` builds and
# runs every test. Both install missing Debian packages first. CI adds `make tsan-test` (the
# threaded parts' tests under ThreadSanitizer) and `make fuzz` (every fuzz target for a bounded
# time).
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

.PHONY: deps configure build test run clean tsan-test fuzz

deps:
	@bash scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DAL_SANITIZE=$(SANITIZE)

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

# The tests on a dummy JACK server play in real time and one at a time; a loaded machine can make
# one miss its cycles, so each of them that fails gets a second run, and fails only if that
# fails too.
test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS) --timeout 300 -LE jack
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS) --timeout 300 -L jack --repeat until-pass:2

run: build
	$(BUILD_DIR)/auralith $(ARGS)

# The rings, scheduler, gateway, loader, recorder and transports run on several threads; their
# tests (OSC networking and bridge programs whole, the engine host's program in part: see
# scripts/tsan-test.sh) run under ThreadSanitizer and fail on any report.
# Optimised lightly and with line tables only (enough for the reports' stacks): the build costs
# a third less than at -O2 -g, which matters in CI.
TSAN_DIR ?= build-thread
TSAN_PROGRAMS := osc_net_tests bridge_tests host_tests
TSAN_FLAGS ?= -O1 -g1 -DNDEBUG
tsan-test: deps
	cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DAL_SANITIZE=thread \
	  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$(TSAN_FLAGS)" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=$(TSAN_FLAGS)"
	cmake --build $(TSAN_DIR) -j $(JOBS) --target $(TSAN_PROGRAMS)
	bash scripts/tsan-test.sh $(TSAN_DIR) $(TSAN_PROGRAMS)

# Each fuzz target for FUZZ_SECONDS, built with clang (scripts/fuzz.sh says more).
FUZZ_SECONDS ?= 45
fuzz:
	JOBS=$(JOBS) bash scripts/fuzz.sh --seconds $(FUZZ_SECONDS)

clean:
	rm -rf build build-*
