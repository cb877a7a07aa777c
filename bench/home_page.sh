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
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY
. "$(dirname "$0")/wrk_common.sh"
serve_long_history "$BUILD"

status=0
(cd "$BUILD/web" && OMBRIX_URL="http://127.0.0.1:$PORT" OMBRIX_TOKEN=$token timeout 600 \
  node node_modules/@playwright/test/cli.js test -c e2e/bench/bench.config.ts e2e/bench/home-transfer.bench.ts) ||
  status=$?
case $status in
  0) echo "target met" ;;
  1) echo "target missed (or the measurement failed; see above)"; exit 1 ;;
  *) exit 2 ;;
esac
