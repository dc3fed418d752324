# Thin wrapper over CMake presets. `make test PRESET=asan` runs the tests
# under AddressSanitizer and UndefinedBehaviorSanitizer; PRESET=tsan under
# ThreadSanitizer. In CI (CI=true) the default build treats warnings as errors.
PRESET ?= $(if $(filter true 1,$(CI)),ci,default)
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

PREFIX ?= /usr/local
DESTDIR ?=

.PHONY: all deps configure build test bench fuzz demo clean install deb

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

# The install tree under $(DESTDIR)$(PREFIX) (see docs/OPERATING.md).
install: build
	@DESTDIR="$(DESTDIR)" cmake --install build --prefix "$(PREFIX)"

# The Debian package, build/package/quar_VERSION_ARCH.deb (installed in /usr).
deb: build
	@cd build && cpack -G DEB >/dev/null
	@ls build/package/*.deb

clean:
	rm -rf build build-asan build-tsan build-fuzz
