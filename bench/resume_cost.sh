#!/usr/bin/env bash
# The cost of resuming a job of FILES small files (20,000 by default) whose
# files are all done, on FUSE destinations, where the drive cannot confirm
# the job's folder: bindfs over the local drive, and an exFAT image served
# by exfat-fuse. resume_bench runs each job's first session and then times
# its resume, for this tree and for OLD_COMMIT (699fa6d by default), each
# on a fresh mount. Prints per drive and engine the first session's and the
# resume's milliseconds, then per drive "ratio=" (this tree's resume over
# OLD_COMMIT's) and "first_ratio=" (the same of the first sessions).
# Needs root (loop devices, FUSE mounts). HASHING=sha256 or nohash;
# BENCH_DIR is kept between runs (the old engine is built once).
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/copy_engines.sh
. bench/copy_engines.sh

OLD_COMMIT=${OLD_COMMIT:-699fa6d}
BENCH_DIR=${BENCH_DIR:-/tmp/vesk-resume-bench}
FILES=${FILES:-20000}
HASHING=${HASHING:-sha256}
require_tools bindfs mkfs.exfat mount.exfat-fuse losetup umount mkfifo
prepare_bench_dir

# Builds resume_bench from the tree at $1 into $2; the old tree gets this
# tree's program, which uses only what both engines have.
build_resume_bench() {
  local src=$1 build=$2
  # shellcheck disable=SC2086
  [ -f "$build/build.ninja" ] ||
    cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVESK_BUILD_BENCH=ON -DVESK_BUILD_TESTS=OFF \
      ${CMAKE_FLAGS:-} -DVESK_WERROR=OFF >&2
  cmake --build "$build" --target resume_bench >&2
}

ours=$PWD/build/release/bench/resume_bench
build_resume_bench "$PWD" "$PWD/build/release"
old_sha=$(git rev-parse --verify "$OLD_COMMIT^{commit}")
old_dir=$BENCH_DIR/old-engine-${old_sha:0:12}
if [ ! -f "$old_dir/src/.exported" ]; then
  rm -rf "$old_dir/src"; mkdir -p "$old_dir/src"
  git archive "$old_sha" | tar -x -C "$old_dir/src"
  touch "$old_dir/src/.exported"
fi
if ! grep -q resume_bench "$old_dir/src/bench/CMakeLists.txt"; then
  cp bench/resume_bench.cc "$old_dir/src/bench/"
  printf 'add_executable(resume_bench resume_bench.cc)\ntarget_link_libraries(resume_bench PRIVATE vesk_copier)\n' \
    >>"$old_dir/src/bench/CMakeLists.txt"
fi
build_resume_bench "$old_dir/src" "$old_dir/build"
old=$old_dir/build/bench/resume_bench

# The source: FILES files of 1 to 4 KiB in folders of 200, and a FIFO,
# which fails in every session so that the job stays unfinished.
src=$BENCH_DIR/src/case
if [ ! -f "$BENCH_DIR/src/.made-$FILES" ]; then
  rm -rf "$BENCH_DIR/src"; mkdir -p "$src"
  for ((i = 0; i < FILES; i++)); do
    dir=$src/d$((i / 200))
    [ -d "$dir" ] || mkdir "$dir"
    head -c $((1024 + (i * 37) % 3072)) /dev/urandom >"$dir/f$i.bin"
  done
  mkfifo "$src/zz.fifo"
  touch "$BENCH_DIR/src/.made-$FILES"
fi

mnt=$BENCH_DIR/mnt
loop=
cleanup() {
  mountpoint -q "$mnt" && umount "$mnt"
  [ -n "$loop" ] && losetup -d "$loop" 2>/dev/null
  loop=
}
trap cleanup EXIT

# Mounts a fresh destination drive of kind $1 at $mnt.
fresh_drive() {
  cleanup
  rm -rf "$BENCH_DIR/backing" "$BENCH_DIR/exfat.img" "$mnt"
  mkdir -p "$mnt"
  case $1 in
    bindfs)
      mkdir -p "$BENCH_DIR/backing"
      bindfs "$BENCH_DIR/backing" "$mnt"
      ;;
    exfat)
      truncate -s 512M "$BENCH_DIR/exfat.img"
      mkfs.exfat -c 4K "$BENCH_DIR/exfat.img" >/dev/null
      loop=$(losetup -f --show "$BENCH_DIR/exfat.img")
      mount.exfat-fuse "$loop" "$mnt" 2>/dev/null
      ;;
  esac
}

# Runs engine $2 on drive $1; prints its "first_ms=N resume_ms=N".
run_one() {
  local line
  fresh_drive "$1"
  rm -rf "$APPDATA"
  line=$("$2" "$HASHING" "$mnt/dst" "$src" | grep '^files=' | tail -1)
  echo "$line" | sed 's/.*\(first_ms=[0-9]* resume_ms=[0-9]*\)/\1/'
}

value() { echo "$1" | sed "s/.*$2=\([0-9]*\).*/\1/"; }

for drive in bindfs exfat; do
  o=$(run_one "$drive" "$old")
  n=$(run_one "$drive" "$ours")
  echo "drive=$drive hashing=$HASHING files=$FILES old: $o"
  echo "drive=$drive hashing=$HASHING files=$FILES new: $n"
  awk -v d="$drive" -v on="$(value "$o" resume_ms)" -v nn="$(value "$n" resume_ms)" \
      -v of="$(value "$o" first_ms)" -v nf="$(value "$n" first_ms)" \
      'BEGIN { printf "drive=%s ratio=%.2f first_ratio=%.2f\n", d, nn / on, nf / of }'
done
