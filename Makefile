# Thin wrapper over CMake presets. `make test PRESET=asan` runs the tests
# under AddressSanitizer and UndefinedBehaviorSanitizer; PRESET=tsan under
# ThreadSanitizer. In CI (CI=true) the default build treats warnings as errors.
PRESET ?= $(if $(filter true 1,$(CI)),ci,default)
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

# The packages scripts/deps.sh installs: what the target at hand needs.
DEPS ?= build
# What the demo runs.
DEMO_TARGETS = quar_program mod_sensor_pathfinder pathfinder-sim

PREFIX ?= /usr/local
DESTDIR ?=

.PHONY: all deps configure build test bench fuzz demo clean install deb

all: build

deps:
	@scripts/deps.sh $(DEPS)

configure: deps
	@cmake --preset $(PRESET) >/dev/null

build: configure
	@cmake --build --preset $(PRESET) -j $(JOBS)

test: DEPS = test
test: build
	@ctest --preset $(if $(filter ci,$(PRESET)),strict,$(PRESET)) -j $(JOBS)

bench: DEPS = test
bench: deps
	@cmake --preset default >/dev/null
	@cmake --build --preset default -j $(JOBS)
	@scripts/bench.sh

fuzz: DEPS = fuzz
fuzz: deps
	@scripts/fuzz.sh

# Builds only what the demo runs (MQTT=1: with an MQTT broker of its own, as
# DEMO_MQTT=1 in scripts/demo.sh): in a tree that make build or make test has
# set up, those targets of it; on a fresh checkout, a tree without tests.
demo: DEPS = demo
demo: deps
	@if [ -f build/CMakeCache.txt ]; then cmake build >/dev/null; else cmake --preset demo >/dev/null; fi
	@cmake --build build -j $(JOBS) --target $(DEMO_TARGETS)
	@$(if $(filter 1 yes true,$(MQTT)),DEMO_MQTT=1 ,)scripts/demo.sh

# The install tree under $(DESTDIR)$(PREFIX) (see docs/OPERATING.md).
install: build
	@DESTDIR="$(DESTDIR)" cmake --install build --prefix "$(PREFIX)"

# The Debian package, build/package/quar_VERSION_ARCH.deb (installed in /usr).
deb: DEPS = deb
deb: build
	@cd build && cpack -G DEB >/dev/null
	@ls build/package/*.deb

clean:
	rm -rf build build-asan build-tsan build-fuzz
