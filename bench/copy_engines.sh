# shellcheck shell=bash
# The copy benchmarks' two engines, sourced by copy_vs_peers.sh and
# syscalls_per_file.sh: this tree's copy_bench in build/release, and the
# copy_bench of OLD_COMMIT from its own copy of the sources, exported once
# per commit under BENCH_DIR. The caller sets OLD_COMMIT and BENCH_DIR
# before calling these, and calls prepare_bench_dir first.

# Fails naming the first of the tools given that is missing.
require_tools() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "missing $tool: run scripts/install-deps" >&2; exit 1; }
  done
}

# Makes BENCH_DIR, an absolute path from now on, and the jobs' folder
# (APPDATA) in it.
prepare_bench_dir() {
  mkdir -p "$BENCH_DIR"
  BENCH_DIR=$(cd "$BENCH_DIR" && pwd)
  export APPDATA=$BENCH_DIR/appdata
}

# Only the benchmark program is built, optimised, for both engines, with
# warnings left as warnings as `make release` leaves them (g++ 12 at -O3
# reports false maybe-uninitialized cases in library templates).
build_bench() {
  local src=$1 build=$2
  # shellcheck disable=SC2086
  [ -f "$build/build.ninja" ] ||
    cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVESK_BUILD_BENCH=ON -DVESK_BUILD_TESTS=OFF \
      ${CMAKE_FLAGS:-} -DVESK_WERROR=OFF >&2
  cmake --build "$build" --target copy_bench >&2
}

# Builds this tree's copy_bench; prints its path.
build_ours() {
  build_bench "$PWD" "$PWD/build/release"
  echo "$PWD/build/release/bench/copy_bench"
}

# The path OLD_COMMIT's copy_bench has once built.
old_bench_path() {
  local old_sha
  old_sha=$(git rev-parse --verify "$OLD_COMMIT^{commit}")
  echo "$BENCH_DIR/old-engine-${old_sha:0:12}/build/bench/copy_bench"
}

# Exports OLD_COMMIT's sources (once) and builds its copy_bench.
build_old() {
  local old_sha old_dir
  old_sha=$(git rev-parse --verify "$OLD_COMMIT^{commit}")
  old_dir=$BENCH_DIR/old-engine-${old_sha:0:12}
  if [ ! -f "$old_dir/src/.exported" ]; then
    rm -rf "$old_dir/src"; mkdir -p "$old_dir/src"
    git archive "$old_sha" | tar -x -C "$old_dir/src"
    touch "$old_dir/src/.exported"
  fi
  build_bench "$old_dir/src" "$old_dir/build"
}
