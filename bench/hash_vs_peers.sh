#!/usr/bin/env bash
# Throughput of the engine's whole-file digests against peer tools, warm
# (file in the page cache; hash_file) and cold (file evicted first;
# hash_file_unbuffered against the peer reading the evicted file).
#   SIZE_MIB   size of the random test file (default 2048)
#   REPS       runs per measurement, the best kept (default 3)
#   BENCH_DIR  where the test file goes (default build/bench; must not be a tmpfs)
# Prints one line per algorithm and cache state with our MiB/s, the fastest
# peer's, and ratio=<ours/peer>; for BLAKE3 also the ratios against b3sum
# with one thread and with its default threads.
set -euo pipefail
cd "$(dirname "$0")/.."

SIZE_MIB=${SIZE_MIB:-2048}
REPS=${REPS:-3}
BENCH_DIR=${BENCH_DIR:-build/bench}

# Only the benchmark's own target: it needs nothing else of the release build.
make build/release/build.ninja >&2
cmake --build build/release --target hash_bench >&2
bench=build/release/bench/hash_bench
mkdir -p "$BENCH_DIR"
file="$BENCH_DIR/random-${SIZE_MIB}MiB.bin"
if [ ! -f "$file" ] || [ "$(stat -c %s "$file")" -ne $((SIZE_MIB * 1048576)) ]; then
  echo "writing $file" >&2
  head -c $((SIZE_MIB * 1048576)) /dev/urandom >"$file.tmp"
  mv "$file.tmp" "$file"
  sync "$file"
fi

evict() { vmtouch -q -e "$file"; }
load() { vmtouch -q -t "$file"; }

# Seconds taken by a command, its output discarded.
seconds_of() {
  local t0=$EPOCHREALTIME
  "$@" >/dev/null
  local t1=$EPOCHREALTIME
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f", b - a }'
}

# MiB/s of one run of a command, from the given cache state.
rate_of() {
  local state=$1; shift
  if [ "$state" = cold ]; then evict; else load; fi
  local s
  s=$(seconds_of "$@")
  awk -v m="$SIZE_MIB" -v s="$s" 'BEGIN { printf "%.1f", m / s }'
}
max() { awk -v a="$1" -v b="$2" 'BEGIN { print (b > a) ? b : a }'; }

# The storage of a shared machine varies from run to run: the contenders
# take turns, REPS rounds, and each keeps its best.
# Usage: compare <state> <name>=<command> ... ; sets best[<name>].
declare -A best
compare() {
  local state=$1; shift
  local spec name
  for spec in "$@"; do best[${spec%%=*}]=0; done
  for _ in $(seq "$REPS"); do
    for spec in "$@"; do
      name=${spec%%=*}
      # shellcheck disable=SC2086
      best[$name]=$(max "${best[$name]}" "$(rate_of "$state" ${spec#*=})")
    done
  done
}

# Our digest must agree with the peers' before any figure counts.
check() {
  local ours peer
  ours=$("$bench" cached "$1" "$file" | cut -d' ' -f1)
  peer=$($2 | grep -oE '[0-9a-f]{32,64}' | head -n1)
  [ "$ours" = "$peer" ] || { echo "digest mismatch for $1: $ours vs $peer" >&2; exit 1; }
}
load
check sha256 "openssl dgst -sha256 -r $file"
check md5 "openssl dgst -md5 -r $file"
check blake3 "b3sum --no-names $file"

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

echo "file: $file (${SIZE_MIB} MiB), best of $REPS; MiB/s"
for state in warm cold; do
  mode=cached
  [ "$state" = cold ] && mode=unbuffered
  for algo in sha256 md5; do
    compare "$state" "ours=$bench $mode $algo $file" "peer=openssl dgst -$algo $file"
    echo "$algo $state ours=${best[ours]} peer(openssl dgst -$algo)=${best[peer]} ratio=$(ratio "${best[ours]}" "${best[peer]}")"
  done
  compare "$state" "ours=$bench $mode blake3 $file" "one=b3sum --num-threads 1 $file" "many=b3sum $file"
  fastest=$(max "${best[one]}" "${best[many]}")
  echo "blake3 $state ours=${best[ours]} peer(b3sum fastest)=$fastest ratio=$(ratio "${best[ours]}" "$fastest")" \
    "b3sum_1t=${best[one]} ratio_1t=$(ratio "${best[ours]}" "${best[one]}")" \
    "b3sum_mt=${best[many]} ratio_mt=$(ratio "${best[ours]}" "${best[many]}")"
done
