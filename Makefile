# `make run` and `make test` set up everything they need on a fresh Debian 12 machine.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# `make install` puts the program here (below DESTDIR when given); `make uninstall` takes it away.
PREFIX ?= /usr/local

.PHONY: all bootstrap configure build run test bench fuzz clean install uninstall package update-package

all: build

bootstrap:
	scripts/bootstrap

configure: bootstrap
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/tolm

test: build
	scripts/run-tests $(BUILD)

bench: build
	scripts/run-bench $(BUILD)

install: build
	scripts/install $(BUILD) $(PREFIX)

uninstall:
	scripts/uninstall $(PREFIX)

# The Debian package, in $(BUILD).
package: build
	cmake --build $(BUILD) --target package

# The update package that a per-user install updates itself from, in $(BUILD).
update-package: build
	scripts/update-package $(BUILD)

# libFuzzer over every parser of outside input, in a build of its own with clang, each target
# for FUZZ_SECONDS; not part of `make test` (which replays the seeds, label fuzz-replay).
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
fuzz: bootstrap
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 \
	  -DTOLM_FUZZ=ON -DTOLM_BUILD_TESTS=OFF -DTOLM_BUILD_BENCH=OFF -DTOLM_VULKAN=OFF $(CMAKE_FLAGS)
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target tolm_fuzz_targets
	scripts/run-fuzz $(FUZZ_BUILD) $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD) $(FUZZ_BUILD)
