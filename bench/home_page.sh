#!/usr/bin/env bash
# Bytes the home page of a 10,000-run project transfers: bench_home_page_data writes the
# history (10,000 small runs in the SQLite storage; kept in BUILD/bench-data and made anew
# after a day), the built `ombrix --serve` serves it, and Debian's chromium loads "/"
# signed in with a cold cache (web/e2e/bench/home-transfer.bench.ts), adding up what every
# request put on the wire: the page, its scripts and styles, and the JSON calls the page
# makes. Target: at most 1,000,000 bytes. Exits 1 when it is missed, 2 when it cannot
# measure. Not part of the test command.
#
#   bench/home_page.sh [BUILD_DIR]        (default: build; configured with -DOMBRIX_BUILD_BENCH=ON)
#   RUNS=1000 LIMIT_BYTES=500000 bench/home_page.sh build
set -euo pipefail

BUILD=$(realpath "${1:-build}")
export RUNS=${RUNS:-10000}
export LIMIT_BYTES=${LIMIT_BYTES:-1000000}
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
(cd "$BUILD/web" && OMBRIX_URL="http://127.0.0.1:$PORT" OMBRIX_TOKEN=$token timeout 600 \
  node node_modules/@playwright/test/cli.js test -c e2e/bench/bench.config.ts e2e/bench/home-transfer.bench.ts) ||
  status=$?
case $status in
  0) echo "target met" ;;
  1) echo "target missed (or the measurement failed; see above)"; exit 1 ;;
  *) exit 2 ;;
esac
