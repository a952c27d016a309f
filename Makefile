# Build, run and test. scripts/setup.sh must have run once (the README's commands do it).
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: setup configure build run test bench models

setup:
	bash scripts/setup.sh

configure:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

# Everything: the programs, the tests, the benchmarks and their fixtures.
build: configure
	cmake --build $(BUILD) -j $(JOBS)

# Only what the window needs (the desktop program, the packed service and the stand-in pack), after
# the display is checked; the rest is built by `make build` or `make test`.
run:
	@bash scripts/run-app.sh --check-display
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS) --target app
	bash scripts/run-app.sh $(BUILD)

test: build
	bash scripts/run-tests.sh $(BUILD)

# The embedding benchmarks need the BERT-base-shaped graph and the caption benchmark the
# Florence-2-base-shaped graphs (~350 MB each, generated once); the window's benchmark needs a
# display (a virtual one when DISPLAY is unset).
bench: build
	cmake --build $(BUILD) --target bench_model bench_vision_model
	@if [ -n "$$DISPLAY" ]; then $(BUILD)/bench/bench; \
	else xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- $(BUILD)/bench/bench; fi

# Model archives for development. With real model folders: `make models MODELS="/path/bge /path/florence"`
# (or ID=FOLDER entries) packs them into resources/models/<id>.tar.zst, the development resource path.
# Without: builds the stand-in pack from the tiny generated test models into $(BUILD)/stand-in-resources.
MODELS ?=
models:
	bash scripts/make-models.sh --stand-in $(BUILD)/stand-in-resources $(MODELS)
