#!/usr/bin/env bash
# The whole application against the engine alone, in the real window under
# Xvfb: a verified copy of 20,000 small files through the application (from
# the click on Start to copy-complete) against the same copy by the engine
# alone (copy_bench, a job session as the application runs it), with
# ratio=<application/engine> and, for each way, where its time went (read
# from the destination's file times: before the first file, the copying,
# after the last file); the time from copy-complete to the results
# panel drawn; the time to draw 100,000 result rows handed to the page; the
# web process's peak memory and CPU time per 10,000 files; then, on the
# machine as it is and again held busy by one busy loop per processor
# (started, bounded in time and ended by the bench): the first paint from
# process start, Pause and Resume from click to drawn, and Stop from click
# to the engine holding it with the files finished and started after it.
# Each figure is printed with the range of the one-minute load average over
# its measurements; VESK_BENCH_RUNS (7: a shared disk's speed swings from
# minute to minute) and VESK_BENCH_TRIALS (5) set the numbers of runs and
# launches.
#
# Builds its own folder, build/bench-ui: optimised, with the WebDriver
# automation that the release build must not carry. Needs the front end built
# (make ui). VESK_BENCH_FILES and VESK_BENCH_ROWS change the two sizes.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/bench-ui
[ -f ui/build/index.html ] || { echo "build the front end first: make ui" >&2; exit 2; }
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE= -DCMAKE_C_FLAGS=-O2 -DCMAKE_CXX_FLAGS=-O2 \
  -DVESK_AUTOMATION=ON -DVESK_BUILD_BENCH=ON -DVESK_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j3 --target vesk copy_bench >/dev/null
export VESK_APP="$PWD/$build/app/shell_gtk/vesk"
export VESK_COPY_BENCH="$PWD/$build/bench/copy_bench"
export WEBKIT_DISABLE_DMABUF_RENDERER=1 WEBKIT_DISABLE_COMPOSITING_MODE=1 LIBGL_ALWAYS_SOFTWARE=1 NO_AT_BRIDGE=1
exec xvfb-run -a -s "-screen 0 1280x1024x24" node bench/ui_vs_engine.mjs
