#!/usr/bin/env bash
# Whether the application's memory stays bounded over a long day of runs in
# its real window under Xvfb, driven through WebKitWebDriver: CYCLES cycles,
# in one launch, of a verified copy of FILES small files → Stop once the
# destination holds STOP_AFTER files → "Delete All Copied Files" → the window idle
# until its processes spend no CPU time. Prints, after each cycle, the
# resident set of the application's process (`vesk`: the shell and WebKit's
# UI process) and of its web processes, then ratio=<vesk's RSS after the last
# cycle / after cycle 3> (goal <= 1.10) and web_ratio= for the web processes,
# and with six cycles or more ratio_mean3= (the last three cycles / cycles 2-4).
# bench/memory_cycles.sh measures the same cycles through the back end alone.
# Settings:
#   CYCLES      cycles (default 12; at least 3)
#   FILES       files of 0-1 KiB, 100 per folder (default 20000)
#   STOP_AFTER  files in the destination before the stop (default FILES / 4)
#   BENCH_DIR   where the dataset and the copies go (default: the temporary
#               folder)
#   BUILD       the build folder (default build/bench-ui: optimised, with the
#               WebDriver automation that the release build must not carry;
#               the one ui_vs_engine.sh builds)
#   APP_WRAPPER an executable that the driver starts instead, to run the
#               application (given in VESK_APP_BINARY) under a profiler, e.g.
#               a script of: exec heaptrack -o /tmp/vesk "$VESK_APP_BINARY" "$@"
# Needs the front end built (make ui).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build/bench-ui}
[ -f ui/build/index.html ] || { echo "build the front end first: make ui" >&2; exit 2; }
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE= -DCMAKE_C_FLAGS=-O2 -DCMAKE_CXX_FLAGS=-O2 \
  -DVESK_AUTOMATION=ON -DVESK_BUILD_BENCH=ON -DVESK_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j3 --target vesk >/dev/null
app="$PWD/$build/app/shell_gtk/vesk"
if [ -n "${APP_WRAPPER:-}" ]; then
  export VESK_APP_BINARY="$app" VESK_APP="$APP_WRAPPER"
else
  export VESK_APP="$app"
fi
export WEBKIT_DISABLE_DMABUF_RENDERER=1 WEBKIT_DISABLE_COMPOSITING_MODE=1 LIBGL_ALWAYS_SOFTWARE=1 NO_AT_BRIDGE=1
exec xvfb-run -a -s "-screen 0 1280x1024x24" node bench/window_memory_cycles.mjs
