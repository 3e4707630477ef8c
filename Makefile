# Pelko's two commands: `make run` starts the application, `make test` builds everything
# (benchmarks included) and runs the whole test suite. Both install what is missing first.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: test run build configure setup

test: build
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS)

run: build
	$(BUILD)/desktop/pelko

build: configure
	cmake --build $(BUILD) -j$(JOBS)

configure: setup
	cmake -S . -B $(BUILD) -G Ninja

setup:
	scripts/setup
