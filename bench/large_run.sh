#!/usr/bin/env bash
# A run far larger than the others, through the built `ombrix --serve` with the file storage:
# a Python project whose stand-in `pytest` (first in .venv/bin) copies a prepared JUnit
# report to where it is asked to write one, run as a one-step workflow over POST /api/run.
#
#   1. one small run (100 tests), then GET /api/runs measured with wrk (the project "without");
#   2. one run of FAILING failing cases (default 300,000, about 26 MB of JUnit); the stored
#      size of its run.json and step results file against the JUnit file, the resident size
#      (VmRSS of /proc/<pid>/status) a moment after it was recorded and the peak resident
#      size of the server until then (VmHWM), then GET /api/runs again with that run present;
#   3. a second server recording nine runs of 100,000 tests (shared/bench/gen_junit.py), the
#      resident size after them.
# Targets: stored records (run.json + results.json) at most 3x the JUnit file; below 300 MiB
# after the large run; the run list with it at least half as fast as without it. The figure
# after the nine runs is printed (no target of its own: it is bounded by the same trimming).
# Exits 1 when a target is missed, 2 when it cannot measure. Not part of the test command.
#
#   bench/large_run.sh [BUILD_DIR]            (default: build)
#   FAILING=30000 LARGE_RUNS=3 DURATION=5s bench/large_run.sh /work/build
#
# Every run is bounded by `timeout`; the servers end with the script.
set -euo pipefail

BUILD=${1:-build}
DURATION=${DURATION:-5s}
THREADS=${THREADS:-4}
CONNECTIONS=${CONNECTIONS:-16}
FAILING=${FAILING:-300000}
LARGE_RUNS=${LARGE_RUNS:-9}
RUN_TIMEOUT=${RUN_TIMEOUT:-600}
GEN_JUNIT=${GEN_JUNIT:-$(dirname "$0")/../../../shared/bench/gen_junit.py}
[[ -f $GEN_JUNIT ]] || GEN_JUNIT=/work/shared/bench/gen_junit.py
RSS_TARGET_KIB=$((300 * 1024))
SIZE_RATIO_TARGET=3
RPS_RATIO_TARGET=0.5
PYTHON=/usr/bin/python3

. "$(dirname "$0")/wrk_common.sh"
bench_needs "$BUILD"
bench_workdir

# failing_junit N FILE: N failing cases of about 87 bytes each, one suite per 1,000.
failing_junit() {
  "$PYTHON" - "$1" "$2" <<'PY'
import sys
n, out = int(sys.argv[1]), sys.argv[2]
with open(out, "w") as f:
    f.write('<?xml version="1.0" encoding="utf-8"?><testsuites>'
            '<testsuite name="pytest" tests="%d" failures="%d">' % (n, n))
    for i in range(n):
        f.write('<testcase classname="t.m%d" name="t%d" time="0.001">'
                '<failure message="assert %d"/></testcase>\n' % (i // 1000, i, i % 97))
    f.write('</testsuite></testsuites>\n')
PY
}

SETTINGS='{"users":[{"username":"bench","password":"","role":"superAdmin"}],"projects":[],"storage":"files"}'
# project WORK: a Python project with one workflow "w" whose stand-in pytest copies the
# file named by WORK/next-report.
project() {
  local dir=$1/instance
  mkdir -p "$dir/.venv/bin"
  : >"$dir/pytest.ini"
  cat >"$dir/.velmora.json" <<'JSON'
{"project_settings":{"runtime":"python"},"workflows":[{"id":"w","name":"w","enabled":true,"steps":[{"config":"","project":"chromium"}]}],"schedules":[]}
JSON
  cat >"$dir/.venv/bin/pytest" <<SH
#!/bin/sh
while [ \$# -gt 0 ]; do
  if [ "\$1" = --junitxml ]; then cp "\$(cat '$1/next-report')" "\$2"; exit 1; fi
  shift
done
exit 2
SH
  chmod +x "$dir/.venv/bin/pytest"
}

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$SERVER_PID/status"; }
peak_kib() { awk '/^VmHWM:/ {print $2}' "/proc/$SERVER_PID/status"; }

# record WORK PORT TOKEN JUNIT: one workflow run with that report, awaited to its end (its
# slot is given back a moment after its status turns final: the start is retried meanwhile).
record() {
  local work=$1 port=$2 token=$3 answer waited=0
  echo "$4" >"$work/next-report"
  while :; do
    answer=$(timeout 30 curl -s -H "Cookie: token=$token" -H 'Content-Type: application/json' \
      -d '{"workflow":"w"}' "http://127.0.0.1:$port/api/run")
    [[ $answer == *"currently running"* ]] || break
    sleep 0.2
  done
  [[ $answer == *started* ]] || { echo "the run did not start: $answer" >&2; exit 2; }
  while timeout 30 curl -s -H "Cookie: token=$token" "http://127.0.0.1:$port/api/run/status" |
      grep -q '"status":"running"'; do
    sleep 0.5
    waited=$((waited + 1))
    [[ $waited -lt $((RUN_TIMEOUT * 2)) ]] || { echo "the run did not end" >&2; exit 2; }
  done
}

# newest_run WORK: the folder of the most recent run.
newest_run() { ls -d "$1"/instance/.ombrix-app/run-history/[!_]*/ 2>/dev/null | sort | tail -1; }

"$PYTHON" "$GEN_JUNIT" 100 "$work/small" >/dev/null
failing_junit "$FAILING" "$work/large.xml"
junit_bytes=$(stat -c %s "$work/large.xml")

# 1 and 2: one server, a small run, then the large one.
mkdir -p "$work/a"
project "$work/a"
start_dashboard "$work/a" "$SETTINGS"
A_PORT=$PORT
A_PID=$SERVER_PID
TOKEN=$(session_token "$work/a" bench)
record "$work/a" "$A_PORT" "$TOKEN" "$work/small/junit.xml"
[[ -n $(newest_run "$work/a") ]] || { echo "no run folder under $work/a/instance/.ombrix-app/run-history" >&2; exit 2; }
echo "run list without the large run:"
wrk_measure "http://127.0.0.1:$A_PORT/api/runs" -H "Cookie: token=$TOKEN"
without_rps=$RPS

start=$(date +%s.%N)
record "$work/a" "$A_PORT" "$TOKEN" "$work/large.xml"
recorded_s=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
sleep 2
large_rss=$(rss_kib)
large_peak=$(peak_kib)
run_dir=$(newest_run "$work/a")
record_bytes=$(stat -c %s "$run_dir/run.json")
results_bytes=$(find "$run_dir/html-report" -name results.json -exec stat -c %s {} + | awk '{ s += $1 } END { print s + 0 }')
echo "run list with the large run:"
wrk_measure "http://127.0.0.1:$A_PORT/api/runs" -H "Cookie: token=$TOKEN"
with_rps=$RPS
kill "$A_PID" 2>/dev/null || true

# 3: nine ordinary large runs on a second server.
"$PYTHON" "$GEN_JUNIT" 100000 "$work/100k" >/dev/null
mkdir -p "$work/b"
project "$work/b"
start_dashboard "$work/b" "$SETTINGS"
B_PORT=$PORT
TOKEN=$(session_token "$work/b" bench)
for i in $(seq "$LARGE_RUNS"); do record "$work/b" "$B_PORT" "$TOKEN" "$work/100k/junit.xml"; done
sleep 2
nine_rss=$(rss_kib)

mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
size_ratio=$(awk -v a="$record_bytes" -v b="$results_bytes" -v j="$junit_bytes" 'BEGIN { printf "%.2f", (a + b) / j }')
rps_ratio=$(awk -v a="$with_rps" -v b="$without_rps" 'BEGIN { printf "%.2f", a / b }')
echo
echo "JUnit report of $FAILING failing cases: $junit_bytes bytes, recorded in ${recorded_s}s"
echo "  run.json $record_bytes bytes, results.json $results_bytes bytes: ${size_ratio}x (target <= $SIZE_RATIO_TARGET)"
echo "  resident after it: $(mib "$large_rss") MiB (target < $(mib $RSS_TARGET_KIB)); peak while recording it: $(mib "$large_peak") MiB"
echo "  GET /api/runs: $without_rps requests/s without, $with_rps with: ${rps_ratio} (target >= $RPS_RATIO_TARGET)"
echo "resident after $LARGE_RUNS runs of 100,000 tests: $(mib "$nine_rss") MiB"
failed=0
awk -v r="$size_ratio" -v t="$SIZE_RATIO_TARGET" 'BEGIN { exit !(r <= t) }' || failed=1
awk -v r="$large_rss" -v t="$RSS_TARGET_KIB" 'BEGIN { exit !(r < t) }' || failed=1
awk -v r="$rps_ratio" -v t="$RPS_RATIO_TARGET" 'BEGIN { exit !(r >= t) }' || failed=1
if [[ $failed -eq 0 ]]; then echo "targets met"; else echo "target missed"; fi
exit $failed
