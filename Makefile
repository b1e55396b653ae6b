# The two entry points on a fresh Debian 12 machine:
#   make run    build the image around a kernel ELF (the probe by default,
#               KERNEL=path for another) and run it, printing what it saw
#   make test   build and run every test
BUILD ?= build
KERNEL ?=
JOBS ?= $(shell nproc)

.PHONY: all deps configure build run test clean

all: build

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja >/dev/null

build: configure
	@ninja -C $(BUILD)

run: build
	@$(BUILD)/testing/unpack_run $(if $(KERNEL),$(KERNEL),$(BUILD)/testing/probe/probe.elf)
	@if ninja -C $(BUILD) -t targets all | grep -q '^run_modules:'; then ninja -C $(BUILD) run_modules; fi

test: build
	@ctest --test-dir $(BUILD) -j$(JOBS) --output-on-failure

clean:
	rm -rf $(BUILD)/CMakeFiles $(BUILD)/build.ninja
