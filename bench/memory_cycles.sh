#!/usr/bin/env bash
# Whether the application's memory stays bounded over a long day of runs:
# CYCLES cycles, in one process, of a verified copy (SHA-256) of FILES small
# files started through the dispatcher, stopped once STOP_AFTER files have
# their status line (0: each run finishes), its copied files deleted as
# "Delete All Copied Files" does, and the job list read again (app_cycles).
# The resident set is read after each cycle, once every task has ended.
# Settings:
#   CYCLES      cycles (default 20; at least 3)
#   FILES       files of 0-1 KiB, 100 per folder (default 20000)
#   STOP_AFTER  status lines before the stop (default FILES / 2; 0: finish)
#   SEED        seed of the dataset (default 1)
#   BENCH_DIR   where the dataset and the copies go (default build/bench-memory)
#   PEER        1 (default): the same cycles again, in a process of their own,
#               with the allocator's thresholds left at their defaults (as
#               before the application fixed them); 0: not
# Prints one line per cycle (cycle, files of the run, its status, files
# deleted, seconds of the run, rss_kib, the anonymous part, the heap in use,
# the allocator's arenas), then ratio=<RSS after the last cycle / after
# cycle 3> (goal <= 1.10) with both and the growth per cycle; for the peer
# the same, and peer_ratio=<our RSS after the last cycle / the peer's>.
set -euo pipefail
cd "$(dirname "$0")/.."

CYCLES=${CYCLES:-20}
FILES=${FILES:-20000}
STOP_AFTER=${STOP_AFTER:-$((FILES / 2))}
SEED=${SEED:-1}
BENCH_DIR=${BENCH_DIR:-build/bench-memory}
PEER=${PEER:-1}

[ "$CYCLES" -ge 3 ] || { echo "CYCLES must be at least 3" >&2; exit 1; }
command -v python3 >/dev/null || { echo "missing python3: run scripts/install-deps" >&2; exit 1; }
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVESK_BUILD_BENCH=ON -DVESK_BUILD_TESTS=OFF >&2
cmake --build build/release -j 3 --target app_cycles >&2
bench=$PWD/build/release/bench/app_cycles
mkdir -p "$BENCH_DIR"
BENCH_DIR=$(cd "$BENCH_DIR" && pwd)
export APPDATA=$BENCH_DIR/appdata

# The dataset: FILES files of 0-1 KiB (sizes and bytes from the seed), 100
# per folder. Made once per count and seed.
data=$BENCH_DIR/small-$FILES-$SEED
if [ ! -f "$data/done" ]; then
  echo "making the dataset in $data" >&2
  rm -rf "$data"; mkdir -p "$data/src"
  python3 -c '
import os, random, sys
root, count, seed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(seed)
for i in range(count):
    folder = os.path.join(root, "d%04d" % (i // 100))
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "f%06d.bin" % i), "wb") as f:
        f.write(rng.randbytes(rng.randint(0, 1024)))
' "$data/src" "$FILES" "$SEED"
  sync; touch "$data/done"
fi
dst=$BENCH_DIR/dst
rm -rf "$dst"; mkdir -p "$dst"

field() { sed -E "s/.*(^| )$1=([^ ]+).*/\\2/" <<<"$2"; }

echo "$CYCLES cycles of $FILES files, stopped after $STOP_AFTER status lines (0: finished); $(nproc) processors"
# One process of CYCLES cycles (`defaults` for the peer); prints its lines
# and its summary, and leaves the RSS after the last cycle in `last`.
cycles() {
  local label=$1; shift
  local rss=() line
  rm -rf "$dst"; mkdir -p "$dst"
  while read -r line; do
    echo "$label $line"
    rss+=("$(field rss_kib "$line")")
  done < <("$bench" "$CYCLES" "$STOP_AFTER" "$dst" "$data/src" "$@")
  [ "${#rss[@]}" -eq "$CYCLES" ] || { echo "app_cycles stopped after ${#rss[@]} cycles" >&2; exit 1; }
  local third=${rss[2]}
  last=${rss[$((CYCLES - 1))]}
  echo "$label ratio=$(awk -v a="$last" -v b="$third" 'BEGIN { printf "%.3f", a / b }') (goal <= 1.10)" \
    "rss_cycle3=$((third / 1024))MiB rss_cycle$CYCLES=$((last / 1024))MiB" \
    "growth_per_cycle=$(awk -v a="$last" -v b="$third" -v n="$((CYCLES - 3))" 'BEGIN { printf "%.0f", (a - b) / n }')KiB"
}
cycles vesk
ours=$last
if [ "$PEER" = 1 ]; then
  cycles defaults defaults
  echo "peer_ratio=$(awk -v a="$ours" -v b="$last" 'BEGIN { printf "%.3f", a / b }') (RSS after cycle $CYCLES, ours / the allocator's defaults)"
fi
rm -rf "$dst"
