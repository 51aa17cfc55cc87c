#!/usr/bin/env bash
# How the engine scales with the number of files: verified SHA-256 copies of
# many tiny files against cp -a and rsync followed by hashdeep over both
# trees, and the journal of a kept job of many files replayed, opened and
# listed among other jobs. Datasets are made once from a fixed seed and kept
# (files of 0-1 KiB):
#   10k, 100k, 1m  10,000, 100,000 or 1,000,000 files, 100 per folder and
#                  100 folders per group folder
#   flat           20,000 files in one folder
#   deep           20,000 files spread along a chain of 300 nested folders
#   journal        a kept job of JOURNAL_FILES files (its journal written
#                  through the job store by journal_bench) among OTHER_JOBS
#                  kept jobs of OTHER_FILES files each
# Settings:
#   SIZES          which of the above to run (default "10k 100k 1m flat deep journal")
#   RUNS           runs per measurement; the median time is printed (default 3)
#   SEED           seed of the datasets (default 1)
#   BENCH_DIR      where datasets, copies and journals go (default build/bench-scale;
#                  not a tmpfs); 1m needs about 4 GB and a million inodes per tree
#   JOURNAL_FILES  files of the big job (default 1000000)
#   OTHER_JOBS     other kept jobs (default 200)
#   OTHER_FILES    files of each other job (default 100)
# Caches of source and destination (of the jobs folder for the journal) are
# evicted before every run, and every copy is removed after its run. Each
# copy line: the seconds and files/s of ours and of each peer, with
# ratio_<peer>=<ours/peer seconds> (lower is better), and our peak RSS in
# bytes and per file against the goal of 64 MiB + 1.5 KiB per file (for the
# deep tree, plus each file's source and destination path bytes, the only
# growth with depth allowed); the deep
# tree's line adds the goal ratio_cp_a <= 1.5, and a line after it its mean
# path length (and, after flat, the flat tree's and how much more peak RSS per
# file the deep tree took). Then the spread of our time per
# file over 10k, 100k and 1m (goal: within 20 %), and the journal lines:
# replay_journal and open_job (goal <= 3 s each; each after one untimed
# replay, whose seconds are printed too) and list_jobs, first and
# last of three listings in a row (goal <= 1 s each), then list_jobs once
# more with the big job's journal cut short by a crash (no session end, half
# a last line; no goal, but its counts must be right as with every listing).
set -euo pipefail
cd "$(dirname "$0")/.."

SIZES=${SIZES:-10k 100k 1m flat deep journal}
RUNS=${RUNS:-3}
SEED=${SEED:-1}
BENCH_DIR=${BENCH_DIR:-build/bench-scale}
JOURNAL_FILES=${JOURNAL_FILES:-1000000}
OTHER_JOBS=${OTHER_JOBS:-200}
OTHER_FILES=${OTHER_FILES:-100}
LISTINGS=3

for tool in vmtouch hashdeep rsync openssl python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool: run scripts/install-deps" >&2; exit 1; }
done
for size in $SIZES; do
  case $size in 10k | 100k | 1m | flat | deep | journal) ;; *) echo "unknown size $size" >&2; exit 1 ;; esac
done
# Only the two benchmark targets: nothing else of the release build is needed.
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVESK_BUILD_BENCH=ON -DVESK_BUILD_TESTS=OFF >&2
cmake --build build/release -j 3 --target copy_bench journal_bench >&2
copy_bench=$PWD/build/release/bench/copy_bench
journal_bench=$PWD/build/release/bench/journal_bench
mkdir -p "$BENCH_DIR"
BENCH_DIR=$(cd "$BENCH_DIR" && pwd)
if [ "$(stat -f -c %T "$BENCH_DIR")" = tmpfs ]; then
  echo "$BENCH_DIR is a tmpfs: the copies would never reach a drive" >&2
  exit 1
fi
export APPDATA=$BENCH_DIR/appdata

# shellcheck source=SCRIPTDIR/copy_datasets.sh
source bench/copy_datasets.sh

# Writes `count` files of 0-1 KiB (sizes from the seed, bytes from the
# stream on standard input) under `root` in one of the layouts above.
generator='
import os, random, sys
root, layout, count, seed = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
rng = random.Random(seed)
data = sys.stdin.buffer
if layout == "deep":
    chain = [root]
    for level in range(300):
        chain.append(os.path.join(chain[-1], "d%03d" % level))
    def folder_of(i):
        return chain[1 + i * 300 // count]
elif layout == "flat":
    def folder_of(i):
        return root
else:
    def folder_of(i):
        folder = i // 100
        return os.path.join(root, "g%03d" % (folder // 100), "d%05d" % folder)
made = set()
for i in range(count):
    folder = folder_of(i)
    if folder not in made:
        os.makedirs(folder, exist_ok=True)
        made.add(folder)
    fd = os.open(os.path.join(folder, "f%07d.bin" % i), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
    size = rng.randint(0, 1024)
    block = data.read(size)
    if len(block) != size:
        sys.exit("the byte stream ended early")
    while block:
        block = block[os.write(fd, block):]
    os.close(fd)
'

# Fails unless the file system of BENCH_DIR has room for `trees` trees of
# `count` tiny files (a 4 KiB block and an inode each) besides what is there.
need_room() {
  local count=$1 trees=$2 bytes inodes
  bytes=$(df --output=avail -B1 "$BENCH_DIR" | tail -1)
  inodes=$(df --output=iavail "$BENCH_DIR" | tail -1)
  if [ "$bytes" -lt $((count * 4096 * trees + 1073741824)) ] || [ "$inodes" -lt $((count * trees * 102 / 100)) ]; then
    echo "not enough room in $BENCH_DIR for $trees trees of $count files: $bytes bytes and $inodes inodes free" >&2
    exit 1
  fi
}

# The dataset of a layout and count, made once per seed; sets `dataset` to
# its folder (the tree is src/tree).
make_tree() {
  local layout=$1 count=$2
  dataset=$BENCH_DIR/$layout-$count-$SEED
  if [ ! -f "$dataset/done" ]; then
    need_room "$count" 2
    echo "making $count files ($layout) in $dataset" >&2
    rm -rf "$dataset"; mkdir -p "$dataset/src/tree"
    local t0=$EPOCHREALTIME
    # The generator stops reading when it has enough: the stream's broken
    # pipe is its normal end.
    { stream || true; } | python3 -c "$generator" "$dataset/src/tree" "$layout" "$count" "$SEED"
    sync; touch "$dataset/done"
    echo "made in $(awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.0f", b - a }') s" >&2
  else
    need_room "$count" 1
  fi
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
per_second() { awk -v n="$1" -v s="$2" 'BEGIN { printf "%.0f", n / s }'; }
mib() { awk -v b="$1" 'BEGIN { printf "%.1f", b / 1048576 }'; }
at_most() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a <= b) }' && echo met || echo "NOT MET"; }
field() { sed -E "s/.*(^| )$1=([^ ]+).*/\\2/" <<<"$2"; }
# The larger of `bytes` and the peak_rss_kib of a benchmark's line, in bytes.
larger_rss() { local kib; kib=$(field peak_rss_kib "$2"); echo $((kib * 1024 > $1 ? kib * 1024 : $1)); }

# One run of a shell command from source to an emptied destination, both
# evicted first; the copy is removed afterwards. Sets `seconds`; the
# command's standard output goes to `out`.
run() {
  local src=$1 dst=$2 out=$3 cmd=$4
  rm -rf "$dst"; mkdir -p "$dst"; sync
  evict "$src" "$dst"
  local t0=$EPOCHREALTIME
  bash -c "$cmd" >"$out" 2>"$BENCH_DIR/stderr" || { echo "failed: $cmd" >&2; cat "$BENCH_DIR/stderr" >&2; exit 1; }
  local t1=$EPOCHREALTIME
  seconds=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')
  rm -rf "$dst"
}

declare -A per_file_us rss_of
# Our copy and the peers' on one dataset, taking turns RUNS times so that
# drift hits all of them; prints the dataset's line.
measure() {
  local name=$1 src=$2 files=$3 extra=${4:-}
  local dst=$BENCH_DIR/dst ours=() cp_a=() rsync_hd=() rss=0 figures
  for _ in $(seq "$RUNS"); do
    run "$src" "$dst" "$BENCH_DIR/ours.out" "$copy_bench sha256 $dst $src"
    ours+=("$seconds")
    figures=$(cat "$BENCH_DIR/ours.out")
    if [ "$(field files "$figures")" != "$files" ] || [ "$(field verified "$figures")" != "$files" ]; then
      echo "$name: our copy reported $figures for $files files" >&2
      exit 1
    fi
    rss=$(larger_rss "$rss" "$figures")
    run "$src" "$dst" /dev/null "cp -a $src $dst/"
    cp_a+=("$seconds")
    run "$src" "$dst" /dev/null "rsync -a $src $dst/ && hashdeep -r -c sha256 $src && hashdeep -r -c sha256 $dst/tree"
    rsync_hd+=("$seconds")
  done
  local o c r goal
  o=$(median "${ours[@]}") c=$(median "${cp_a[@]}") r=$(median "${rsync_hd[@]}")
  goal=$((67108864 + 1536 * files))
  # Deep paths cost their own bytes: a file's source and destination paths
  # (about as long as each other) are allowed on top, nothing more.
  local path_goal=""
  if [ "$extra" = deep ]; then
    local full=$((${#src} + 1 + $(mean_path_bytes "$src")))
    goal=$((goal + 2 * full * files))
    path_goal=" (with ${full}B of path twice per file)"
  fi
  per_file_us[$name]=$(awk -v s="$o" -v n="$files" 'BEGIN { printf "%.1f", s * 1e6 / n }')
  rss_of[$name]=$rss
  local line
  line="$name files=$files ours=${o}s ours_files_per_s=$(per_second "$files" "$o")"
  line+=" cp_a=${c}s cp_a_files_per_s=$(per_second "$files" "$c") ratio_cp_a=$(ratio "$o" "$c")"
  line+=" rsync_hashdeep=${r}s rsync_hashdeep_files_per_s=$(per_second "$files" "$r") ratio_rsync_hashdeep=$(ratio "$o" "$r")"
  line+=" peak_rss=${rss}B ($(mib "$rss") MiB) rss_per_file=$((rss / files))B"
  line+=" goal peak_rss<=$(mib "$goal")MiB${path_goal}: $(at_most "$rss" "$goal")"
  [ "$extra" = deep ] && line+="; goal ratio_cp_a<=1.5: $(at_most "$(ratio "$o" "$c")" 1.5)"
  echo "$line"
}

# The mean path length in bytes of the files of a tree, from the tree's folder.
mean_path_bytes() { find "$1" -type f -printf '%P\n' | awk '{ s += length($0) } END { printf "%.0f", s / NR }'; }

echo "sizes: $SIZES; median of $RUNS runs, caches evicted; $(nproc) processors; datasets in $BENCH_DIR"
for size in $SIZES; do
  case $size in
    10k) make_tree spread 10000; measure 10k "$dataset/src/tree" 10000 ;;
    100k) make_tree spread 100000; measure 100k "$dataset/src/tree" 100000 ;;
    1m) make_tree spread 1000000; measure 1m "$dataset/src/tree" 1000000 ;;
    flat) make_tree flat 20000; measure flat "$dataset/src/tree" 20000 ;;
    deep)
      make_tree deep 20000
      measure deep "$dataset/src/tree" 20000 deep
      line="deep mean_path_bytes=$(mean_path_bytes "$dataset/src/tree")"
      if [ -n "${rss_of[flat]:-}" ]; then
        line+=" flat mean_path_bytes=$(mean_path_bytes "$BENCH_DIR/flat-20000-$SEED/src/tree")"
        line+=" peak_rss_over_flat_per_file=$(((rss_of[deep] - rss_of[flat]) / 20000))B"
      fi
      echo "$line"
      ;;
  esac
done

# Our time per file over the sizes of the same layout.
spread_sizes=()
for size in 10k 100k 1m; do [ -n "${per_file_us[$size]:-}" ] && spread_sizes+=("$size"); done
if [ "${#spread_sizes[@]}" -ge 2 ]; then
  line="time_per_file"
  values=()
  for size in "${spread_sizes[@]}"; do
    line+=" $size=${per_file_us[$size]}us"
    values+=("${per_file_us[$size]}")
  done
  spread=$(printf '%s\n' "${values[@]}" | sort -g | awk 'NR == 1 { lo = $1 } { hi = $1 } END { printf "%.1f", (hi / lo - 1) * 100 }')
  echo "$line spread=${spread}% goal spread<=20%: $(at_most "$spread" 20)"
fi

# Writes the jobs folder anew through the job store, with the big job's
# session ended or cut short by a crash; sets `id`, and `written` to
# journal_bench's line.
write_jobs() {
  rm -rf "$jobs"; mkdir -p "$jobs"
  written=$("$journal_bench" write "$jobs" "$JOURNAL_FILES" "$OTHER_JOBS" "$OTHER_FILES" "$1")
  id=$(field big "$written")
  sync
}

declare -A firsts lasts list_rss
# LISTINGS listings in a row, the first with the jobs folder evicted; keeps
# the first's and the last's seconds under `name`.
list_jobs() {
  local name=$1 listed times
  evict "$jobs"
  listed=$("$journal_bench" list "$jobs" "$id" "$JOURNAL_FILES" "$LISTINGS")
  times=$(field seconds "$listed")
  firsts[$name]+=" ${times%%,*}"
  lasts[$name]+=" ${times##*,}"
  count=$(field jobs "$listed")
  list_rss[$name]=$(larger_rss "${list_rss[$name]:-0}" "$listed")
}

# The line of the listings of `name`; the listings with the finished big
# job are held to 1 s each, those with the crashed one are not.
list_line() {
  local name=$1 first last line
  # shellcheck disable=SC2086 # the lists of seconds are split on purpose
  first=$(median ${firsts[$name]}) last=$(median ${lasts[$name]})
  line="journal list_jobs big_job=$name jobs=$count first=${first}s later=${last}s"
  line+=" peak_rss=${list_rss[$name]}B ($(mib "${list_rss[$name]}") MiB)"
  if [ "$name" = ended ]; then
    line+=" goal first<=1s: $(at_most "$first" 1) goal later<=1s: $(at_most "$last" 1)"
  else
    line+=" goal: none (the counts are checked)"
  fi
  echo "$line"
}

if [[ " $SIZES " == *" journal "* ]]; then
  need_room "$JOURNAL_FILES" 1
  jobs=$BENCH_DIR/journal/jobs
  writes=() warmups=() replays=() opens=() replay_rss=0 open_rss=0 count=0
  for _ in $(seq "$RUNS"); do
    write_jobs ended
    writes+=("$(field seconds "$written")")
    bytes=$(field journal_bytes "$written")
    list_jobs ended
    # One replay first, untimed but printed: on a virtual machine the first
    # process after a fresh write of the journal pays for the host backing
    # guest pages that were never used (about 1.5 s more of kernel time
    # here, whatever program runs first). The timed runs read the journal
    # from the drive all the same.
    evict "$jobs"
    warmed=$("$journal_bench" replay "$jobs/$id.jsonl")
    warmups+=("$(field seconds "$warmed")")
    evict "$jobs"
    replayed=$("$journal_bench" replay "$jobs/$id.jsonl")
    replays+=("$(field seconds "$replayed")")
    replay_rss=$(larger_rss "$replay_rss" "$replayed")
    evict "$jobs"
    opened=$("$journal_bench" open "$jobs" "$id" "$JOURNAL_FILES")
    opens+=("$(field seconds "$opened")")
    open_rss=$(larger_rss "$open_rss" "$opened")
    write_jobs crashed
    list_jobs crashed
  done
  rm -rf "$jobs"
  echo "journal files=$JOURNAL_FILES journal_bytes=$bytes written_in=$(median "${writes[@]}")s others=$OTHER_JOBS of $OTHER_FILES files"
  s=$(median "${replays[@]}")
  echo "journal replay_journal=${s}s peak_rss=${replay_rss}B ($(mib "$replay_rss") MiB) rss_per_file=$((replay_rss / JOURNAL_FILES))B goal replay<=3s: $(at_most "$s" 3) (first process after the write, untimed: $(median "${warmups[@]}")s)"
  s=$(median "${opens[@]}")
  echo "journal open_job=${s}s peak_rss=${open_rss}B ($(mib "$open_rss") MiB) rss_per_file=$((open_rss / JOURNAL_FILES))B goal open<=3s: $(at_most "$s" 3)"
  list_line ended
  list_line crashed
fi
