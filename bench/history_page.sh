#!/usr/bin/env bash
# Time to usable of the run history (/runs) and of Compare (/compare) at 10,000 runs next
# to the browser suite's 7-run instance, and the time the history's search takes to answer
# a keystroke, in Debian's chromium (web/e2e/bench/history-ready.bench.ts). The long
# history is bench_home_page_data's (shared with bench/home_page.sh: 10,000 small runs in
# the SQLite storage, one every 365/10,000 days up to now), served with retention off so
# that every run stays in the history. Targets: each page within LIMIT (1.5) times the
# 7-run figure, cold and warm; a keystroke within KEY_MS (100) ms. Exits 1 when a target is
# missed, 2 when it cannot measure. Not part of the test command.
#
#   bench/history_page.sh [BUILD_DIR]          (default: build; configured with -DOMBRIX_BUILD_BENCH=ON)
#   ROUNDS=3 RUNS=2000 bench/history_page.sh /work/build
set -euo pipefail

BUILD=$(realpath "${1:-build}")
export RUNS=${RUNS:-10000}
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY
. "$(dirname "$0")/wrk_common.sh"
serve_long_history "$BUILD"

status=0
(cd "$BUILD/web" && OMBRIX_BINARY=$OMBRIX OMBRIX_URL="http://127.0.0.1:$PORT" OMBRIX_TOKEN=$token timeout 1200 \
  node node_modules/@playwright/test/cli.js test -c e2e/bench/bench.config.ts e2e/bench/history-ready.bench.ts) ||
  status=$?
case $status in
  0) echo "target met" ;;
  1) echo "target missed (or the measurement failed; see above)"; exit 1 ;;
  *) exit 2 ;;
esac
