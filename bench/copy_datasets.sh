# shellcheck shell=bash
# The copy benchmarks' datasets and cache eviction, sourced by
# copy_vs_peers.sh and app_overhead.sh so that both measure the same bytes.
# The caller sets L_MIB, S_FILES, SEED and BENCH_DIR (an absolute path)
# before calling these.

# A deterministic byte stream of the seed: AES-CTR over zeros.
stream() { openssl enc -aes-128-ctr -nosalt -K "$(printf '%032x' "$SEED")" -iv 0 </dev/zero 2>/dev/null; }

# Dataset L: one random file of L_MIB MiB. Made once per size and seed;
# prints its folder (the data is in src/).
make_l() {
  local dir=$BENCH_DIR/L-$L_MIB-$SEED
  if [ ! -f "$dir/done" ]; then
    echo "making dataset L in $dir" >&2
    rm -rf "$dir"; mkdir -p "$dir/src"
    stream | head -c $((L_MIB * 1048576)) >"$dir/src/big.bin"
    sync; touch "$dir/done"
  fi
  echo "$dir"
}

# Dataset S: S_FILES files of 1-64 KiB in about S_FILES / 100 folders under
# src/tree. Made once per count and seed; prints its folder.
make_s() {
  local dir=$BENCH_DIR/S-$S_FILES-$SEED
  if [ ! -f "$dir/done" ]; then
    echo "making dataset S in $dir" >&2
    rm -rf "$dir"; mkdir -p "$dir/src/tree"
    stream | python3 -c '
import os, random, sys
root, count, seed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(seed)
folders = max(1, count // 100)
data = sys.stdin.buffer
for i in range(count):
    folder = os.path.join(root, "d%03d" % rng.randrange(folders), "e%d" % rng.randrange(3))
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "f%05d.bin" % i), "wb") as f:
        f.write(data.read(rng.randint(1024, 65536)))
' "$dir/src/tree" "$S_FILES" "$SEED"
    sync; touch "$dir/done"
  fi
  echo "$dir"
}

# Drops the given trees from the page cache, so the next run reads the drive.
evict() { vmtouch -q -e "$@" 2>/dev/null || true; }

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
