# `make run` and `make test` set up everything they need on a fresh Debian 12 machine.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all bootstrap configure build run test bench clean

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

clean:
	rm -rf $(BUILD)
