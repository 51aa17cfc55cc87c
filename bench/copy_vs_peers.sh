#!/usr/bin/env bash
# Wall time of a verified copy job (SHA-256), which makes every file it
# claims durable, against the engine as it was before this durability work
# (OLD_COMMIT, built side by side from its own source folder), and
# against the ways an investigator would otherwise copy, verify and make
# the copy durable:
#   cp_sync_hash          cp, sync, then two hash passes: the source, and
#                         the copy read past the cache (L: openssl over dd
#                         iflag=direct; S: hashdeep over both trees)
#   rsync_fsync_hashdeep  rsync --fsync, then hashdeep over both trees
#                         (only where this rsync has --fsync)
#   dc3dd_sync            dc3dd (hashing while it copies), then sync (L only:
#                         it copies one file per run)
# Datasets are made on the spot from a fixed seed:
#   L       one random file of L_MIB MiB (default 2048)
#   S       S_FILES files of 1-64 KiB in about S_FILES / 100 folders (default 20000)
#   S_FUSE  S copied into a FUSE mount (bindfs) of a folder under BENCH_DIR,
#           against cp_sync_hash (goal: within 1.2 times) and
#           rsync_fsync_hashdeep (goal: ahead) into the same mount: a FUSE
#           destination never hears of a volume sync, so ours flushes each
#           file and folder itself there, as rsync --fsync flushes each
#           file, while cp's sync flushes nothing through the mount
#   EXFAT_MOVE  a move of MOVE_FILES files like S's (default 2000) within one
#           exFAT drive served through FUSE (exfat-fuse on a loop device
#           over an image; needs root), against mv then sync: a FAT
#           driver's rename is two writes a power cut can split, so ours
#           copies, syncs and verifies each file and then removes its
#           source there; the ratio is what that costs over a rename (no
#           goal). The sources are put on the drive before every run.
# Other settings:
#   DATASETS    the datasets to run, of L S S_FUSE EXFAT_MOVE (default all)
#   RUNS        runs per measurement; the median is printed (default 3)
#   SEED        seed of the datasets (default 1)
#   BENCH_DIR   where datasets, copies and the old engine go (default
#               build/bench-copy; not a tmpfs)
#   OLD_COMMIT  the engine compared with (default c4c134e, the engine before
#               files were made durable file by file on drives that a
#               volume sync does not reach)
# The caches of source and destination are evicted before every run. One
# line per comparison: dataset, what ours is compared with, the median
# seconds of both and ratio=<ours/theirs> (lower is better) with its goal;
# then, per dataset, our peak RSS and the bytes our process made the
# storage read, which must be at least the bytes copied (the verification
# read the drive, not the cache).
set -euo pipefail
cd "$(dirname "$0")/.."

L_MIB=${L_MIB:-2048}
S_FILES=${S_FILES:-20000}
RUNS=${RUNS:-3}
SEED=${SEED:-1}
BENCH_DIR=${BENCH_DIR:-build/bench-copy}
OLD_COMMIT=${OLD_COMMIT:-c4c134e}
DATASETS=${DATASETS:-L S S_FUSE EXFAT_MOVE}
MOVE_FILES=${MOVE_FILES:-2000}

selected() { [[ " $DATASETS " == *" $1 "* ]]; }

tools=(vmtouch dc3dd hashdeep rsync openssl python3 cmake ninja git)
selected S_FUSE && tools+=(bindfs fusermount3 mountpoint)
selected EXFAT_MOVE && tools+=(mkfs.exfat mount.exfat-fuse losetup umount)
# shellcheck source=SCRIPTDIR/copy_engines.sh
source bench/copy_engines.sh
require_tools "${tools[@]}"
prepare_bench_dir
bench=$(build_ours)

# The old engine; only L and S compare with it.
old_bench=$(old_bench_path)
if selected L || selected S; then
  build_old
fi

# shellcheck source=SCRIPTDIR/copy_datasets.sh
source bench/copy_datasets.sh

# Folders evicted before every run besides source and destination: the
# backing folder of a FUSE destination, whose reads would otherwise come
# from the cache below the mount.
also_evict=()

# Seconds of one run of a shell command, with source and destination
# evicted first; the destination is emptied before.
seconds_of() {
  local src=$1 dst=$2 cmd=$3
  rm -rf "$dst"; mkdir -p "$dst"; sync
  evict "$src" "$dst" "${also_evict[@]}"
  local t0=$EPOCHREALTIME
  # Called inside $(...): a failure ends the whole script, not the subshell.
  bash -c "$cmd" >/dev/null 2>&1 || { echo "failed: $cmd" >&2; kill -TERM $$; exit 1; }
  local t1=$EPOCHREALTIME
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }'
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }

# Median seconds of RUNS runs of one command.
measure() {
  local src=$1 dst=$2 cmd=$3 times=()
  for _ in $(seq "$RUNS"); do times+=("$(seconds_of "$src" "$dst" "$cmd")"); done
  median "${times[@]}"
}

# Our run once more for its figures: "files= verified= read_bytes= peak_rss_kib=".
our_figures() {
  local src=$1 dst=$2
  rm -rf "$dst"; mkdir -p "$dst"; sync
  evict "$src" "$dst"
  "$bench" sha256 "$dst" "$src"
}

# The byte count as a whole number: mawk prints a sum past 2^31 in
# exponent form (2.14748e+09), which the shell cannot compare.
bytes_of() { find "$1" -type f -printf '%s\n' | awk '{ s += $1 } END { printf "%.0f\n", s }'; }

# One comparison line: dataset, the other's name, both medians, the ratio
# and its goal (a bound, after "<=" unless given as "< bound").
compare() {
  local name=$1 other=$2 ours=$3 theirs=$4 goal=$5
  [[ $goal == "<"* ]] || goal="<= $goal"
  echo "$name sha256 vs $other: ours=${ours}s $other=${theirs}s ratio=$(ratio "$ours" "$theirs") (goal $goal)"
}

figures_line() {
  local name=$1 figures=$2 bytes=$3
  local read_bytes rss line
  read_bytes=$(sed -E 's/.*read_bytes=([0-9]+).*/\1/' <<<"$figures")
  rss=$(sed -E 's/.*peak_rss_kib=([0-9]+).*/\1/' <<<"$figures")
  line="$name sha256 ours: peak_rss=$((rss / 1024))MiB read_bytes=$read_bytes copied_bytes=$bytes"
  [ "$read_bytes" -ge "$bytes" ] || line+=" (READ LESS THAN COPIED)"
  echo "$line"
}

# One dataset: ours against the old engine (whose ratio has the goal
# `goal`), then against each peer, given as "name=command" (goal: ahead).
run_dataset() {
  local name=$1 src=$2 dst=$3 goal=$4 ours peer
  shift 4
  ours=$(measure "$src" "$dst" "$bench sha256 $dst $src")
  compare "$name" old_engine "$ours" "$(measure "$src" "$dst" "$old_bench sha256 $dst $src")" "$goal"
  for peer in "$@"; do
    compare "$name" "${peer%%=*}" "$ours" "$(measure "$src" "$dst" "${peer#*=}")" 1
  done
  figures_line "$name" "$(our_figures "$src" "$dst")" "$(bytes_of "$src")"
}

has_rsync_fsync=false
rsync --help 2>/dev/null | grep -q -- '--fsync' && has_rsync_fsync=true

echo "L: ${L_MIB} MiB, S: ${S_FILES} files; median of $RUNS runs, caches evicted; $(nproc) processors;" \
  "old engine: $(git rev-parse --short=12 "$OLD_COMMIT^{commit}"); datasets: $DATASETS"

if selected L; then
  L=$(make_l)
  src=$L/src/big.bin dst=$L/dst
  peers=("cp_sync_hash=cp $src $dst/ && sync && openssl dgst -sha256 $src &&
    dd if=$dst/big.bin iflag=direct bs=4M status=none | openssl dgst -sha256"
    "dc3dd_sync=dc3dd if=$src hof=$dst/big.bin hash=sha256 && sync")
  $has_rsync_fsync && peers+=("rsync_fsync_hashdeep=rsync --fsync $src $dst/ && hashdeep -c sha256 $src &&
    hashdeep -c sha256 $dst/big.bin")
  run_dataset L "$src" "$dst" 1.05 "${peers[@]}"
fi

if selected S; then
  S=$(make_s)
  src=$S/src/tree dst=$S/dst
  peers=("cp_sync_hash=cp -a $src $dst/ && sync && hashdeep -r -c sha256 $src && hashdeep -r -c sha256 $dst/tree")
  $has_rsync_fsync && peers+=("rsync_fsync_hashdeep=rsync -a --fsync $src $dst/ && hashdeep -r -c sha256 $src &&
    hashdeep -r -c sha256 $dst/tree")
  run_dataset S "$src" "$dst" 1.15 "${peers[@]}"
fi

# S into a FUSE mount of a folder on the same disk. bindfs without -d: its
# debug log would cost more than the copy. The peer's sync reaches the
# backing folder's volume, which holds the copy's bytes once cp has returned.
if selected S_FUSE; then
  S=$(make_s)
  fuse_backing=$BENCH_DIR/fuse-backing fuse_mnt=$BENCH_DIR/fuse-mnt
  mkdir -p "$fuse_backing" "$fuse_mnt"
  ! mountpoint -q "$fuse_mnt" || fusermount3 -u "$fuse_mnt"
  bindfs "$fuse_backing" "$fuse_mnt"
  trap 'fusermount3 -u "$fuse_mnt" 2>/dev/null || true' EXIT
  also_evict=("$fuse_backing")
  src=$S/src/tree dst=$fuse_mnt/dst
  ours=$(measure "$src" "$dst" "$bench sha256 $dst $src")
  theirs=$(measure "$src" "$dst" "cp -a $src $dst/ && sync && hashdeep -r -c sha256 $src &&
    hashdeep -r -c sha256 $dst/tree")
  compare S_FUSE cp_sync_hash "$ours" "$theirs" 1.2
  if $has_rsync_fsync; then
    theirs=$(measure "$src" "$dst" "rsync -a --fsync $src $dst/ && hashdeep -r -c sha256 $src &&
      hashdeep -r -c sha256 $dst/tree")
    compare S_FUSE rsync_fsync_hashdeep "$ours" "$theirs" "< 1.00"
  fi
  rm -rf "$dst"
fi

# A move within an exFAT drive through FUSE. Each run starts from the
# sources copied onto the drive and synced, the drive's and the image's
# caches evicted; what is timed is the move alone.
if selected EXFAT_MOVE; then
  if [ "$(id -u)" != 0 ]; then
    echo "EXFAT_MOVE skipped: a loop device needs root" >&2
  else
    M=$(S_FILES=$MOVE_FILES make_s)
    ex_img=$BENCH_DIR/exfat.img ex_mnt=$BENCH_DIR/exfat-mnt
    mkdir -p "$ex_mnt"
    ! mountpoint -q "$ex_mnt" || umount "$ex_mnt"
    rm -f "$ex_img"; truncate -s 1G "$ex_img"
    mkfs.exfat "$ex_img" >/dev/null
    ex_loop=$(losetup --find --show "$ex_img")
    mount.exfat-fuse "$ex_loop" "$ex_mnt" 2>/dev/null
    # The FUSE mount of S_FUSE, when it ran, goes at the exit too.
    trap 'fusermount3 -u "${fuse_mnt:-}" 2>/dev/null || true; umount "$ex_mnt" 2>/dev/null || true
      losetup -d "$ex_loop" 2>/dev/null || true' EXIT
    move_seconds() {
      local cmd=$1
      rm -rf "$ex_mnt/src" "$ex_mnt/dst"; mkdir -p "$ex_mnt/src" "$ex_mnt/dst"
      cp -a "$M/src/tree" "$ex_mnt/src/"; sync
      evict "$ex_mnt" "$ex_img" "$M/src"
      local t0=$EPOCHREALTIME
      bash -c "$cmd" >/dev/null 2>&1 || { echo "failed: $cmd" >&2; kill -TERM $$; exit 1; }
      local t1=$EPOCHREALTIME
      awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }'
    }
    move_measure() {
      local cmd=$1 times=()
      for _ in $(seq "$RUNS"); do times+=("$(move_seconds "$cmd")"); done
      median "${times[@]}"
    }
    ours=$(move_measure "$bench --move sha256 $ex_mnt/dst $ex_mnt/src/tree")
    theirs=$(move_measure "mv $ex_mnt/src/tree $ex_mnt/dst/ && sync")
    echo "EXFAT_MOVE sha256 move of $MOVE_FILES files vs mv_sync: ours=${ours}s mv_sync=${theirs}s" \
      "ratio=$(ratio "$ours" "$theirs") (no goal: the cost of copying instead of renaming)"
    rm -rf "$ex_mnt/src" "$ex_mnt/dst"
  fi
fi
