# Vesk: the two commands of the README.
#   make test   install what is missing, build, run every test
#   make run    install what is missing, build, start the application
# Build folders: build/asan (tests under ASan+UBSan), build/tsan (concurrency
# tests under TSan), build/release (running and benchmarks).

JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -DVESK_WERROR=ON
CTEST_FLAGS ?= --output-on-failure --no-tests=error -j $(JOBS)

.PHONY: all deps build test test-asan test-tsan release bench run clean

all: build

deps:
	@scripts/install-deps

build/asan/build.ninja: | deps
	cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Asan $(CMAKE_FLAGS)

build/tsan/build.ninja: | deps
	cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Tsan $(CMAKE_FLAGS)

build/release/build.ninja: | deps
	cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVESK_BUILD_BENCH=ON $(CMAKE_FLAGS)

build: deps build/asan/build.ninja
	cmake --build build/asan -j $(JOBS)

test-asan: build
	ctest --test-dir build/asan $(CTEST_FLAGS)

test-tsan: deps build/tsan/build.ninja
	cmake --build build/tsan -j $(JOBS) --target concurrency_tests
	ctest --test-dir build/tsan -L concurrency $(CTEST_FLAGS)

test: test-asan test-tsan

release: deps build/release/build.ninja
	cmake --build build/release -j $(JOBS)

bench: release

run: release
	@echo "The desktop application is not built yet; the engine library is in build/release." >&2

clean:
	rm -rf build
