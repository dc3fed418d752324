# Thin wrapper over CMake presets. `make test PRESET=asan` runs the tests
# under AddressSanitizer and UndefinedBehaviorSanitizer; PRESET=tsan under
# ThreadSanitizer. In CI (CI=true) the default build treats warnings as errors.
PRESET ?= $(if $(filter true 1,$(CI)),ci,default)
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all deps configure build test bench fuzz demo clean

all: build

deps:
	@scripts/deps.sh

configure: deps
	@cmake --preset $(PRESET) >/dev/null

build: configure
	@cmake --build --preset $(PRESET) -j $(JOBS)

test: build
	@ctest --preset $(if $(filter ci,$(PRESET)),strict,$(PRESET)) -j $(JOBS)

bench: deps
	@cmake --preset default >/dev/null
	@cmake --build --preset default -j $(JOBS)
	@scripts/bench.sh

fuzz: deps
	@scripts/fuzz.sh

demo: deps
	@cmake --preset default >/dev/null
	@cmake --build --preset default -j $(JOBS)
	@scripts/demo.sh

clean:
	rm -rf build build-asan build-tsan build-fuzz
