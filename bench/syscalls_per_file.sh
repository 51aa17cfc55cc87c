#!/usr/bin/env bash
# The system calls a verified copy (SHA-256) spends per file on opening and
# looking up files and folders (openat and statx, counted with strace -f -c),
# against the engine of OLD_COMMIT, built side by side as copy_vs_peers.sh
# builds it: the engine before every write of a run went from its held
# destination. Two trees of the S dataset's kind are copied, of S_FILES and
# of twice as many files in as many folders, so that the second line per
# engine is the cost of one more file alone, whatever the folders cost:
#   syscalls engine=<ours|old> files=N openat=N statx=N per_file=<(openat+statx)/N>
#   syscalls marginal ours=<per added file> old=<per added file> diff=<ours-old> goal diff<=2: met|missed
# With MOVE=1 each engine moves a fresh copy of each tree instead (within
# the volume of BENCH_DIR), so that the lines are the cost of a move.
# Settings: S_FILES (default 200), SEED (default 1), BENCH_DIR (default
# build/bench-copy; not a tmpfs), OLD_COMMIT (default 52645ed), MOVE
# (default 0).
set -euo pipefail
cd "$(dirname "$0")/.."

S_FILES=${S_FILES:-200}
SEED=${SEED:-1}
BENCH_DIR=${BENCH_DIR:-build/bench-copy}
OLD_COMMIT=${OLD_COMMIT:-52645ed}

# shellcheck source=SCRIPTDIR/copy_engines.sh
source bench/copy_engines.sh
require_tools strace openssl python3 cmake ninja git
prepare_bench_dir
ours=$(build_ours)
build_old
old=$(old_bench_path)

# A tree of `count` files of 1-64 KiB in S_FILES / 100 folders (at least
# one), made once per count and seed; prints its folder.
make_tree() {
  local count=$1 dir=$BENCH_DIR/syscalls-$1-$SEED
  if [ ! -f "$dir/done" ]; then
    rm -rf "$dir"; mkdir -p "$dir/src/tree"
    openssl enc -aes-128-ctr -nosalt -K "$(printf '%032x' "$SEED")" -iv 0 </dev/zero 2>/dev/null | python3 -c '
import os, random, sys
root, count, folders, seed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
rng = random.Random(seed)
data = sys.stdin.buffer
for i in range(count):
    folder = os.path.join(root, "d%03d" % (i % folders), "e%d" % (i % 3))
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "f%05d.bin" % i), "wb") as f:
        f.write(data.read(rng.randint(1024, 65536)))
' "$dir/src/tree" "$count" "$(( S_FILES / 100 > 0 ? S_FILES / 100 : 1 ))" "$SEED" || true
    sync; touch "$dir/done"
  fi
  echo "$dir"
}

# openat+statx of one verified copy (or move) of `tree` by `bench`; prints
# "openat statx".
count_calls() {
  local bench=$1 tree=$2 dst=$BENCH_DIR/syscalls-dst trace=$BENCH_DIR/syscalls.strace
  local source=$tree moved=$BENCH_DIR/syscalls-moved
  local -a how=()
  rm -rf "$dst"; mkdir -p "$dst"
  if [ "${MOVE:-0}" = 1 ]; then
    # The move takes its source away: each run moves a copy made outside the trace.
    rm -rf "$moved"; mkdir -p "$moved"; cp -a "$tree" "$moved/tree"; sync
    source=$moved/tree how=(--move)
  fi
  strace -f -c -o "$trace" "$bench" "${how[@]}" sha256 "$dst" "$source" >/dev/null
  rm -rf "$moved"
  rm -rf "$dst"
  awk '$NF == "openat" { o = $4 } $NF == "statx" { s = $4 } END { print o + 0, s + 0 }' "$trace"
}

small=$(make_tree "$S_FILES")/src/tree
large=$(make_tree $((S_FILES * 2)))/src/tree
declare -A marginal
for engine in ours old; do
  bench=${!engine}
  read -r o1 s1 < <(count_calls "$bench" "$small")
  read -r o2 s2 < <(count_calls "$bench" "$large")
  echo "syscalls engine=$engine files=$S_FILES openat=$o1 statx=$s1 per_file=$(awk -v a=$((o1 + s1)) -v n="$S_FILES" 'BEGIN { printf "%.2f", a / n }')"
  marginal[$engine]=$(awk -v a=$((o1 + s1)) -v b=$((o2 + s2)) -v n="$S_FILES" 'BEGIN { printf "%.2f", (b - a) / n }')
done
diff=$(awk -v a="${marginal[ours]}" -v b="${marginal[old]}" 'BEGIN { printf "%.2f", a - b }')
met=$(awk -v d="$diff" 'BEGIN { print (d <= 2 ? "met" : "missed") }')
echo "syscalls marginal ours=${marginal[ours]} old=${marginal[old]} diff=$diff goal diff<=2: $met"
