# `make run` and `make test` set up everything they need on a fresh Debian 12 machine.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all bootstrap configure build run test bench fuzz clean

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

# libFuzzer over the Word reader, in a build of its own with clang; not part of `make test`.
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
fuzz: bootstrap
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 \
	  -DTOLM_FUZZ=ON -DTOLM_BUILD_TESTS=OFF -DTOLM_BUILD_BENCH=OFF -DTOLM_VULKAN=OFF $(CMAKE_FLAGS)
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target docx_fuzz make_docx_seeds
	$(FUZZ_BUILD)/fuzz/make_docx_seeds $(FUZZ_BUILD)/fuzz/seeds
	mkdir -p $(FUZZ_BUILD)/fuzz/corpus
	$(FUZZ_BUILD)/fuzz/docx_fuzz -max_total_time=$(FUZZ_SECONDS) -timeout=10 \
	  $(FUZZ_BUILD)/fuzz/corpus $(FUZZ_BUILD)/fuzz/seeds

clean:
	rm -rf $(BUILD) $(FUZZ_BUILD)
