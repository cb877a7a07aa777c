#!/usr/bin/env bash
# Time to usable of the project pages in Debian's chromium: the built `ombrix --serve` on
# the browser suite's F-runs fixture (a seeded history), each page loaded ROUNDS times with
# a cold and with a warm cache (web/e2e/bench/page-ready.bench.ts). Prints the median time
# from the navigation's start until the page shows its content with no busy indicator, and
# until its charts are drawn. Target: the Dashboard within LIMIT (1.1) times the slowest
# other page, cold and warm. Exits 1 when missed, 2 when it cannot measure. Not part of the
# test command.
#
#   bench/page_ready.sh [BUILD_DIR]          (default: build)
#   ROUNDS=15 LIMIT=1.0 bench/page_ready.sh /work/build
set -euo pipefail

BUILD=$(realpath "${1:-build}")
[[ -x $BUILD/ombrix ]] || { echo "no ombrix executable in $BUILD (build it first)" >&2; exit 2; }
[[ -d $BUILD/web/node_modules/@playwright/test ]] || { echo "no staged web UI in $BUILD/web (build it first)" >&2; exit 2; }
command -v chromium >/dev/null || { echo "chromium is missing: scripts/dev.sh installs it" >&2; exit 2; }
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY
cd "$BUILD/web"
status=0
OMBRIX_BINARY=$BUILD/ombrix timeout 1200 node node_modules/@playwright/test/cli.js test \
  -c e2e/bench/bench.config.ts e2e/bench/page-ready.bench.ts || status=$?
case $status in
  0) echo "target met" ;;
  1) echo "target missed (or the measurement failed; see above)"; exit 1 ;;
  *) exit 2 ;;
esac
