#!/usr/bin/env bash
# The run list and the catalog over HTTP at 10,000 runs of 1,000 tests: the built
# `ombrix --serve` over the SQLite history of bench_history_routes (which makes it on its
# first use, under BUILD/bench-data), asked one request at a time (wrk, one connection)
# for:
#   - GET /api/runs with If-None-Match: its tag (304), beside GET /api/health, the least an
#     answer over HTTP costs, in the same run;
#   - GET /api/runs with gzip (the full answer), beside compressing the same answer anew
#     with `gzip -1` (what each answer cost before it was kept);
#   - GET /api/catalog with gzip.
# Targets (95th percentile): the 304 within 2 ms, the full answer within 50 ms, the catalog
# within 50 ms. Exits 1 when a target is missed, 2 when it cannot measure. Not part of the
# test command.
#
#   bench/run_list_http.sh [BUILD_DIR]        (default: build; configured with -DOMBRIX_BUILD_BENCH=ON)
#   DURATION=10s bench/run_list_http.sh /work/build
set -euo pipefail

BUILD=$(realpath "${1:-build}")
DURATION=${DURATION:-10s}
THREADS=1
CONNECTIONS=1
NOT_MODIFIED_P95_MS=2
FULL_P95_MS=50
CATALOG_P95_MS=50
GENERATOR="$BUILD/bench_history_routes"
bench_dir=$(dirname "$0")
. "$bench_dir/wrk_common.sh"
bench_needs "$BUILD"
[[ -x $GENERATOR ]] || { echo "no $GENERATOR (configure with -DOMBRIX_BUILD_BENCH=ON and build)" >&2; exit 2; }

data="$BUILD/bench-data/history-sqlite-10000x1000"
# The in-process run list of the same history; its first use makes the history.
echo "bench_history_routes, in process (makes the history on its first use):"
timeout 3600 "$GENERATOR" --benchmark_filter='BM_RunList/sqlite:1' | sed 's/^/    /'
[[ -f $data/complete ]] || { echo "no history in $data" >&2; exit 2; }

bench_workdir
mkdir -p "$work/ombrix/instance/.ombrix-app"
# Retention 0 keeps every run: the default of 30 days would archive eleven twelfths of the
# shared history ten seconds after the start, and the pass would run beside the measurements.
printf '%s\n' '{"project_settings":{"retention_days":0},"workflows":[],"schedules":[]}' \
  >"$work/ombrix/instance/.velmora.json"
# The server reads the history where it is: the history is shared by the benchmarks.
start_dashboard "$work/ombrix" '{"users":[{"username":"bench","password":"","role":"superAdmin"}],"projects":[]}' \
  OMBRIX_REPORT_DIR="$data"
token=$(session_token "$work/ombrix" bench)
base="http://127.0.0.1:$PORT"

cat >"$work/p95.lua" <<'LUA'
done = function(summary, latency, requests)
  io.write(string.format("P95_US %d\n", latency:percentile(95)))
end
LUA

# p95 NAME URL [wrk options...]: the 95th percentile in ms of one-at-a-time requests.
p95() {
  local name=$1 url=$2 out
  shift 2
  timeout 60 wrk -t1 -c1 -d2s -s "$work/p95.lua" "$@" "$url" >/dev/null
  out=$(timeout 120 wrk -t1 -c1 -d"$DURATION" -s "$work/p95.lua" --latency "$@" "$url")
  echo "$name:"
  echo "$out" | sed 's/^/    /'
  echo "$out" | grep -q "Socket errors" && { echo "  errors reported by wrk against $url" >&2; exit 2; }
  P95=$(echo "$out" | awk '/^P95_US/ { printf "%.2f", $2 / 1000 }')
}

cookie="Cookie: token=$token"
tag=$(curl -s -D - -o /dev/null -H "$cookie" "$base/api/runs" | tr -d '\r' | awk 'tolower($1) == "etag:" { print $2 }')
[[ -n $tag ]] || { echo "the run list answered no tag" >&2; exit 2; }
status=$(curl -s -o /dev/null -w '%{http_code}' -H "$cookie" -H "If-None-Match: $tag" "$base/api/runs")
[[ $status == 304 ]] || { echo "the run list answered $status to its own tag" >&2; exit 2; }
curl -s -H "$cookie" -o "$work/runs.json" "$base/api/runs"
echo "the run list: $(wc -c <"$work/runs.json") bytes, $(curl -s -H "$cookie" -H 'Accept-Encoding: gzip' "$base/api/runs" | wc -c) compressed, tag $tag"
echo "load: $(uptime | sed 's/.*load average: //')"

failed=0
rows=()
row() {  # row NAME P95 TARGET PEER_NAME PEER_P95
  rows+=("$(printf '%-34s %9s %8s   %-28s %9s %7s' "$1" "$2" "<= $3" "$4" "$5" \
    "$(awk -v a="$2" -v b="$5" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }')")")
  awk -v p="$2" -v t="$3" 'BEGIN { exit !(p <= t) }' || failed=1
}

p95 "GET /api/health (peer)" "$base/api/health"
health=$P95
p95 "GET /api/runs, 304" "$base/api/runs" -H "$cookie" -H "If-None-Match: $tag"
row "GET /api/runs 304" "$P95" "$NOT_MODIFIED_P95_MS" "GET /api/health" "$health"

# The peer of the full answer: the same bytes compressed anew, 20 times, each timed.
gzip_times=()
for _ in $(seq 20); do
  start=$(date +%s%N)
  gzip -1 -c "$work/runs.json" >/dev/null
  gzip_times+=($(( ($(date +%s%N) - start) / 1000 )))
done
gzip_p95=$(printf '%s\n' "${gzip_times[@]}" | sort -n | awk '{ v[NR] = $1 } END { printf "%.2f", v[int((NR * 95 + 99) / 100)] / 1000 }')
p95 "GET /api/runs, gzip" "$base/api/runs" -H "$cookie" -H "Accept-Encoding: gzip"
row "GET /api/runs gzip (full)" "$P95" "$FULL_P95_MS" "gzip -1 of the same answer" "$gzip_p95"
p95 "GET /api/catalog, gzip" "$base/api/catalog" -H "$cookie" -H "Accept-Encoding: gzip"
row "GET /api/catalog gzip" "$P95" "$CATALOG_P95_MS" "GET /api/health" "$health"

printf '\n%-34s %9s %8s   %-28s %9s %7s\n' "request" "p95 ms" "target" "peer" "p95 ms" "ratio"
printf '%s\n' "${rows[@]}"
echo "load: $(uptime | sed 's/.*load average: //')"
if [[ $failed -eq 0 ]]; then echo "targets met"; else echo "target missed"; fi
exit $failed
