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
OMBRIX="$BUILD/ombrix"
GENERATOR="$BUILD/bench_home_page_data"
[[ -x $OMBRIX ]] || { echo "no ombrix executable in $BUILD (build it first)" >&2; exit 2; }
[[ -x $GENERATOR ]] || { echo "no $GENERATOR (configure with -DOMBRIX_BUILD_BENCH=ON and build)" >&2; exit 2; }
[[ -d $BUILD/web/node_modules/@playwright/test ]] || { echo "no staged web UI in $BUILD/web (build it first)" >&2; exit 2; }
command -v chromium >/dev/null || { echo "chromium is missing: scripts/dev.sh installs it" >&2; exit 2; }
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY
. "$(dirname "$0")/wrk_common.sh"

data="$BUILD/bench-data/home-page-$RUNS"
if [[ ! -f $data/complete || -n $(find "$data/complete" -mmin +1440) ]]; then
  echo "writing $RUNS runs into $data (once)"
  rm -rf "$data"
  timeout 900 "$GENERATOR" "$data/run-history" "$RUNS" || { echo "the history could not be written" >&2; exit 2; }
  touch "$data/complete"
fi

bench_workdir
mkdir -p "$work/ombrix/instance/.ombrix-app"
cp -r "$data/run-history" "$work/ombrix/instance/.ombrix-app/run-history"
# Retention 0 keeps every run: the default of 30 days would archive eleven twelfths of the
# history at the first start.
printf '%s\n' '{"project_settings":{"retention_days":0},"workflows":[],"schedules":[]}' >"$work/ombrix/instance/.velmora.json"
start_dashboard "$work/ombrix" '{"users":[{"username":"bench","password":"","role":"superAdmin"}],"projects":[]}'
token=$(session_token "$work/ombrix" bench)

status=0
(cd "$BUILD/web" && OMBRIX_BINARY=$OMBRIX OMBRIX_URL="http://127.0.0.1:$PORT" OMBRIX_TOKEN=$token timeout 1200 \
  node node_modules/@playwright/test/cli.js test -c e2e/bench/bench.config.ts e2e/bench/history-ready.bench.ts) ||
  status=$?
case $status in
  0) echo "target met" ;;
  1) echo "target missed (or the measurement failed; see above)"; exit 1 ;;
  *) exit 2 ;;
esac
