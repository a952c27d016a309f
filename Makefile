# Build, run and test. scripts/setup.sh must have run once (the README's commands do it).
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: setup build run test bench

setup:
	bash scripts/setup.sh

build:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/corvane/corvane --server

test: build
	bash scripts/run-tests.sh $(BUILD)

# The embedding benchmarks need the BERT-base-shaped graph (~350 MB, generated once).
bench: build
	cmake --build $(BUILD) --target bench_model
	$(BUILD)/bench/bench
