#!/usr/bin/env bash
# Throughput of the authenticated small JSON routes of a dashboard: the built
# `ombrix --serve`, one superAdmin, wrk at 64 connections with a session cookie on
# GET /api/capabilities, /api/run/status, /api/auth/me and /api/run/queue, first over plain
# HTTP, then over HTTPS (OMBRIX_PROTOCOL=https: a certificate from the instance's local CA).
# Target: each route at least 20,000 req/s with p99 at most 20 ms, plain and TLS. Exits 1
# when a target is missed, 2 when it cannot measure. Not part of the test command.
#
#   bench/small_routes.sh [BUILD_DIR]       (default: build)
#   DURATION=10s THREADS=4 bench/small_routes.sh /work/build
#
# Every run is bounded by `timeout`; the servers end with the script.
set -euo pipefail

BUILD=${1:-build}
DURATION=${DURATION:-5s}
THREADS=${THREADS:-4}
CONNECTIONS=64
RPS_TARGET=20000
P99_TARGET_MS=20
ROUTES=(/api/capabilities /api/run/status /api/auth/me /api/run/queue)

OMBRIX="$BUILD/ombrix"
[[ -x "$OMBRIX" ]] || { echo "no ombrix executable in $BUILD (build it first)" >&2; exit 2; }
command -v wrk >/dev/null || { echo "wrk is missing: apt-get install wrk" >&2; exit 2; }
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY
. "$(dirname "$0")/wrk_common.sh"

bench_workdir
SETTINGS='{"users":[{"username":"bench","password":"x","role":"superAdmin"}],"projects":[]}'
failed=0
for protocol in http https; do
  mkdir -p "$work/$protocol"
  start_dashboard "$work/$protocol" "$SETTINGS" OMBRIX_PROTOCOL=$protocol
  TOKEN=$(session_token "$work/$protocol" bench)
  echo "$SCHEME"
  for route in "${ROUTES[@]}"; do
    wrk_measure "$SCHEME://127.0.0.1:$PORT$route" -H "Cookie: token=$TOKEN" >/dev/null
    verdict=ok
    if ! awk -v r="$RPS" -v p="$P99_MS" -v rt=$RPS_TARGET -v pt=$P99_TARGET_MS 'BEGIN { exit !(r >= rt && p <= pt) }'; then
      verdict=missed
      failed=1
    fi
    printf '  %-22s %10s req/s   p99 %7s ms   %s\n' "$route" "$RPS" "$P99_MS" "$verdict"
  done
  kill "$SERVER_PID" 2>/dev/null || true
  wait "$SERVER_PID" 2>/dev/null || true
done
echo "target: each route >= $RPS_TARGET req/s with p99 <= $P99_TARGET_MS ms at $CONNECTIONS connections"
exit $failed
