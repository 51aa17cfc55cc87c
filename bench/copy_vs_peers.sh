#!/usr/bin/env bash
# Wall time of a verified copy job against the ways an investigator would
# otherwise copy and verify: the manual procedure with the fastest hash
# tools (cp, hash the source, hash the copy read past the cache with
# dd iflag=direct), dc3dd (hashing while it copies, then the output), rsync followed by hashdeep over both trees, and
# plain cp as the floor. Datasets are made on the spot from a fixed seed:
#   L  one random file of L_MIB MiB (default 4096)
#   S  S_FILES files of 1-64 KiB in about S_FILES / 100 folders (default 20000)
# Other settings:
#   RUNS       runs per measurement; the median is printed (default 3)
#   SEED       seed of the datasets (default 1)
#   BENCH_DIR  where datasets and copies go (default build/bench-copy; not a tmpfs)
# The caches of source and destination are evicted before every run. Each
# line: dataset, algorithm, median seconds of ours and of each peer, and
# ratio=<ours/peer> (lower is better); then our peak RSS and the bytes our
# process made the storage read, which must be at least the bytes copied
# (the verification read the drive, not the cache). dc3dd and hashdeep
# know no BLAKE3, so their columns are SHA-256 only; the manual procedure
# and dc3dd copy one file each, so they run on L only, rsync + hashdeep on
# S only.
set -euo pipefail
cd "$(dirname "$0")/.."

L_MIB=${L_MIB:-4096}
S_FILES=${S_FILES:-20000}
RUNS=${RUNS:-3}
SEED=${SEED:-1}
BENCH_DIR=${BENCH_DIR:-build/bench-copy}

for tool in vmtouch dc3dd hashdeep rsync b3sum openssl python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool: run scripts/install-deps" >&2; exit 1; }
done
make release >&2
bench=$PWD/build/release/bench/copy_bench
mkdir -p "$BENCH_DIR"
BENCH_DIR=$(cd "$BENCH_DIR" && pwd)
export APPDATA=$BENCH_DIR/appdata

# shellcheck source=SCRIPTDIR/copy_datasets.sh
source bench/copy_datasets.sh

# Seconds of one run of a shell command, with source and destination
# evicted first; the destination is emptied before.
seconds_of() {
  local src=$1 dst=$2 cmd=$3
  rm -rf "$dst"; mkdir -p "$dst"; sync
  evict "$src" "$dst"
  local t0=$EPOCHREALTIME
  # Called inside $(...): a failure ends the whole script, not the subshell.
  bash -c "$cmd" >/dev/null 2>&1 || { echo "failed: $cmd" >&2; kill -TERM $$; exit 1; }
  local t1=$EPOCHREALTIME
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }'
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

# Median seconds of RUNS runs of one command.
measure() {
  local src=$1 dst=$2 cmd=$3 times=()
  for _ in $(seq "$RUNS"); do times+=("$(seconds_of "$src" "$dst" "$cmd")"); done
  median "${times[@]}"
}

# Our run once more for its figures: "files= verified= read_bytes= peak_rss_kib=".
our_figures() {
  local algo=$1 src=$2 dst=$3
  rm -rf "$dst"; mkdir -p "$dst"; sync
  evict "$src" "$dst"
  "$bench" "$algo" "$dst" "$src"
}

bytes_of() { find "$1" -type f -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }'; }

report() {
  local name=$1 algo=$2 ours=$3 figures=$4 bytes=$5; shift 5
  local line="$name $algo ours=${ours}s"
  while [ $# -gt 0 ]; do
    line+=" $1=${2}s ratio_$1=$(ratio "$ours" "$2")"
    shift 2
  done
  local read_bytes rss
  read_bytes=$(sed -E 's/.*read_bytes=([0-9]+).*/\1/' <<<"$figures")
  rss=$(sed -E 's/.*peak_rss_kib=([0-9]+).*/\1/' <<<"$figures")
  line+=" peak_rss=$((rss / 1024))MiB read_bytes=$read_bytes copied_bytes=$bytes"
  [ "$read_bytes" -ge "$bytes" ] || line+=" (READ LESS THAN COPIED)"
  echo "$line"
}

L=$(make_l)
S=$(make_s)
echo "L: ${L_MIB} MiB, S: ${S_FILES} files; median of $RUNS runs, caches evicted; $(nproc) processors"

src=$L/src/big.bin dst=$L/dst bytes=$(bytes_of "$src")
for algo in sha256 blake3; do
  tool="openssl dgst -sha256"
  [ "$algo" = blake3 ] && tool="b3sum --no-names"
  ours=$(measure "$src" "$dst" "$bench $algo $dst $src")
  manual=$(measure "$src" "$dst" "cp $src $dst/ && $tool $src && dd if=$dst/big.bin iflag=direct bs=4M status=none | $tool")
  cp_only=$(measure "$src" "$dst" "cp $src $dst/")
  figures=$(our_figures "$algo" "$src" "$dst")
  if [ "$algo" = sha256 ]; then
    dc3dd=$(measure "$src" "$dst" "dc3dd if=$src hof=$dst/big.bin hash=sha256")
    report L "$algo" "$ours" "$figures" "$bytes" manual "$manual" dc3dd "$dc3dd" cp "$cp_only"
  else
    report L "$algo" "$ours" "$figures" "$bytes" manual "$manual" cp "$cp_only"
  fi
done

src=$S/src/tree dst=$S/dst bytes=$(bytes_of "$src")
for algo in sha256 blake3; do
  ours=$(measure "$src" "$dst" "$bench $algo $dst $src")
  cp_a=$(measure "$src" "$dst" "cp -a $src $dst/")
  figures=$(our_figures "$algo" "$src" "$dst")
  if [ "$algo" = sha256 ]; then
    rsync_hd=$(measure "$src" "$dst" "rsync -a $src $dst/ && hashdeep -r -c sha256 $src && hashdeep -r -c sha256 $dst/tree")
    report S "$algo" "$ours" "$figures" "$bytes" rsync_hashdeep "$rsync_hd" cp_a "$cp_a"
  else
    report S "$algo" "$ours" "$figures" "$bytes" cp_a "$cp_a"
  fi
done
