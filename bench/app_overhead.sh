#!/usr/bin/env bash
# What the application's back end costs on top of the engine: the same
# verified copy job (SHA-256) run once through the engine alone and once
# through the dispatcher's run_forensic_copy with a shell that counts the
# events (app_bench), on the copy benchmark's datasets:
#   L  one random file of L_MIB MiB (default 1024)
#   S  S_FILES files of 1-64 KiB in about S_FILES / 100 folders (default 20000)
# Other settings:
#   RUNS       runs per measurement; the median is printed (default 3)
#   SEED       seed of the datasets (default 1)
#   BENCH_DIR  where datasets and copies go (default build/bench-copy; not a tmpfs)
# The caches of source and destination are evicted before every run, and
# the two ways alternate so that drift hits both. Each line: dataset, median
# seconds of each way, ratio=<app/engine> (goal <= 1.03), events per second
# through the back end, the most copy-progress-batch and copy-work events
# seen within any 100 ms (goal <= 2 each), and the peak RSS of each way
# with the difference (goal <= 10 MiB).
set -euo pipefail
cd "$(dirname "$0")/.."

L_MIB=${L_MIB:-1024}
S_FILES=${S_FILES:-20000}
RUNS=${RUNS:-3}
SEED=${SEED:-1}
BENCH_DIR=${BENCH_DIR:-build/bench-copy}

for tool in vmtouch openssl python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool: run scripts/install-deps" >&2; exit 1; }
done
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVESK_BUILD_BENCH=ON -DVESK_BUILD_TESTS=OFF >&2
cmake --build build/release -j 3 --target app_bench >&2
bench=$PWD/build/release/bench/app_bench
mkdir -p "$BENCH_DIR"
BENCH_DIR=$(cd "$BENCH_DIR" && pwd)
export APPDATA=$BENCH_DIR/appdata

# shellcheck source=SCRIPTDIR/copy_datasets.sh
source bench/copy_datasets.sh

# One run of `mode` with the caches evicted; prints app_bench's line.
run_once() {
  local mode=$1 src=$2 dst=$3
  rm -rf "$dst"; mkdir -p "$dst"; sync
  evict "$src" "$dst"
  "$bench" "$mode" sha256 "$dst" "$src" || { echo "failed: $mode $src" >&2; exit 1; }
}

field() { sed -E "s/.*(^| )$1=([^ ]+).*/\\2/" <<<"$2"; }
maximum() { printf '%s\n' "$@" | sort -g | tail -1; }

measure() {
  local name=$1 src=$2 dst=$3
  local engine_s=() app_s=() engine_rss=() app_rss=() rates=() batches=() works=()
  for _ in $(seq "$RUNS"); do
    local e a
    e=$(run_once engine "$src" "$dst")
    a=$(run_once app "$src" "$dst")
    engine_s+=("$(field seconds "$e")")
    engine_rss+=("$(field peak_rss_kib "$e")")
    app_s+=("$(field seconds "$a")")
    app_rss+=("$(field peak_rss_kib "$a")")
    rates+=("$(awk -v n="$(field events "$a")" -v s="$(field seconds "$a")" 'BEGIN { printf "%.1f", n / s }')")
    batches+=("$(field max_batches_per_100ms "$a")")
    works+=("$(field max_works_per_100ms "$a")")
  done
  local es as er ar
  es=$(median "${engine_s[@]}"); as=$(median "${app_s[@]}")
  er=$(median "${engine_rss[@]}"); ar=$(median "${app_rss[@]}")
  echo "$name engine=${es}s app=${as}s ratio=$(awk -v a="$as" -v b="$es" 'BEGIN { printf "%.3f", a / b }')" \
    "events_per_s=$(median "${rates[@]}") max_batches_per_100ms=$(maximum "${batches[@]}")" \
    "max_works_per_100ms=$(maximum "${works[@]}") peak_rss_engine=$((er / 1024))MiB peak_rss_app=$((ar / 1024))MiB" \
    "rss_diff=$(((ar - er) / 1024))MiB"
}

L=$(make_l)
S=$(make_s)
echo "L: ${L_MIB} MiB, S: ${S_FILES} files; median of $RUNS runs, caches evicted; $(nproc) processors"
measure L "$L/src/big.bin" "$L/dst"
measure S "$S/src/tree" "$S/dst"
