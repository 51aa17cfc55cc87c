# Vesk: the two commands of the README.
#   make test   install what is missing, build, run every test
#   make run    install what is missing, build, start the application
#   make fuzz-smoke  a short fuzzing run of the ZIP, journal and Apple CSV readers (clang)
# Build folders: build/asan (tests under ASan+UBSan), build/tsan (concurrency
# tests under TSan), build/release (running and benchmarks).

JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -DVESK_WERROR=ON
CTEST_FLAGS ?= --output-on-failure --no-tests=error -j $(JOBS)

# The Node.js and npm that scripts/install-deps fetches into build/node where
# the machine's Node.js is too old for the front end (Debian 12) come first,
# for the front end's build and tests alike; elsewhere the folder is absent.
export PATH := $(CURDIR)/build/node/node_modules/.bin:$(PATH)

.PHONY: all deps ui build test test-asan test-tsan release bench run clean fuzz-smoke

all: build

deps:
	@scripts/install-deps

# The web front end: its packages (installed again only when the lock file
# changed) and its production build in ui/build, which the application embeds,
# so it is built before CMake configures a build that looks for it. Needs
# Node.js 20.19 or later with npm, which `deps` provides.
ui/node_modules/.package-lock.json: ui/package.json ui/package-lock.json | deps
	@command -v npm >/dev/null || { echo "make: npm is missing; the front end needs Node.js 20.19 or later with npm" >&2; exit 1; }
	cd ui && npm ci

ui: ui/node_modules/.package-lock.json
	cd ui && npm run build

build/asan/build.ninja: | deps ui
	cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Asan $(CMAKE_FLAGS)

build/tsan/build.ninja: | deps
	cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Tsan $(CMAKE_FLAGS)

build/fuzz/build.ninja: | deps
	cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Asan -DCMAKE_C_COMPILER=clang \
	  -DCMAKE_CXX_COMPILER=clang++ -DVESK_FUZZ=ON -DVESK_BUILD_TESTS=OFF

# The optimised build leaves warnings as warnings: g++ 12 at -O3 reports false
# maybe-uninitialized and restrict cases in library templates. The sanitizer
# builds that CI runs keep -Werror.
build/release/build.ninja: | deps ui
	cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVESK_BUILD_BENCH=ON -DVESK_BUILD_TESTS=OFF

build: deps ui build/asan/build.ninja
	cmake --build build/asan -j $(JOBS)

test-asan: build
	ctest --test-dir build/asan $(CTEST_FLAGS)

test-tsan: deps build/tsan/build.ninja
	cmake --build build/tsan -j $(JOBS) --target concurrency_tests
	ctest --test-dir build/tsan -L concurrency $(CTEST_FLAGS)

test: test-asan test-tsan

release: deps ui build/release/build.ninja
	cmake --build build/release -j $(JOBS)

bench: release

# The release application with the front end embedded; RUN_ARGS are passed to
# it (for example --destination /path).
run: deps ui build/release/build.ninja
	cmake -S . -B build/release -DVESK_UI_DIR=$(CURDIR)/ui/build
	cmake --build build/release -j $(JOBS) --target vesk
	build/release/app/shell_gtk/vesk $(RUN_ARGS)

# A short run of the fuzz targets (clang's libFuzzer) over seeds made by real
# tools; FUZZ_SECONDS is the time of all of them together.
FUZZ_SECONDS ?= 45
FUZZ_TARGETS = zip_reader_fuzz journal_reader_fuzz apple_csv_fuzz
fuzz-smoke: deps build/fuzz/build.ninja
	cmake --build build/fuzz -j $(JOBS) --target $(FUZZ_TARGETS)
	scripts/fuzz-smoke build/fuzz $(FUZZ_SECONDS)

clean:
	rm -rf build ui/build ui/.svelte-kit
