# Pelko's commands: `make run` starts the application, `make test` builds everything
# (benchmarks included) and runs the whole test suite, `make test-sanitize` runs that suite
# again in a second build under AddressSanitizer and UndefinedBehaviorSanitizer, and
# `make fuzz` feeds generated input to every reader of outside input. All of them install
# what is missing first.
BUILD ?= build
SANITIZE_BUILD ?= build-sanitize
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
JOBS ?= $(shell nproc)

.PHONY: test test-sanitize fuzz run build configure setup

test: build
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS)

# A finding ends the process that made it with a report, so the test fails.
test-sanitize: setup
	cmake -S . -B $(SANITIZE_BUILD) -G Ninja -DPELKO_SANITIZE=ON
	cmake --build $(SANITIZE_BUILD) -j$(JOBS)
	cd $(SANITIZE_BUILD) && \
	  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_init_order=1 \
	  UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j$(JOBS)

# Each target runs FUZZ_SECONDS on its corpus, JOBS of them at once; every target runs even
# after a finding.
fuzz: setup
	scripts/fuzz $(FUZZ_BUILD) $(FUZZ_SECONDS) $(JOBS)

run: build
	$(BUILD)/desktop/pelko

build: configure
	cmake --build $(BUILD) -j$(JOBS)

configure: setup
	cmake -S . -B $(BUILD) -G Ninja

setup:
	scripts/setup
