# The two entry points on a fresh Debian 12 machine:
#   make run    build the image around a kernel ELF (the probe by default,
#               KERNEL=path for another) and run it, printing what it saw
#   make test   build and run every test
BUILD ?= build
KERNEL ?=
JOBS ?= $(shell nproc)
# Handed to the shell through the environment, so that any path works
# (spaces, quotes) where make's own path functions would split it.
export BUILD KERNEL

.PHONY: all deps configure build run test clean

all: build

deps:
	@scripts/install-deps

configure: deps
	@kernel=; if [ -n "$$KERNEL" ]; then kernel=$$(realpath -m -- "$$KERNEL"); fi; \
	cmake -S . -B "$$BUILD" -G Ninja -DTAVIK_KERNEL_ELF="$$kernel" >/dev/null

build: configure
	@ninja -C "$$BUILD"

# Boots the image under QEMU through SeaBIOS's own loader (-kernel, which
# runs the 16-bit setup program), through GRUB and through UEFI firmware
# (OVMF, which starts it as a UEFI application), printing the serial output
# (the probe's report) of each, then loads the self-test modules in the
# module host.
run: build
	@ninja -C "$$BUILD" run_bios
	@ninja -C "$$BUILD" run_grub
	@ninja -C "$$BUILD" run_uefi
	@ninja -C "$$BUILD" run_modules

test: build
	@ctest --test-dir "$$BUILD" -j$(JOBS) --output-on-failure

clean:
	rm -rf "$$BUILD/CMakeFiles" "$$BUILD/build.ninja"
