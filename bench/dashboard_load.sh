#!/usr/bin/env bash
# Load on the dashboard's authenticated small JSON routes: the built `ombrix --serve`
# answering GETs with a session cookie, measured with Debian's wrk at 64 connections. Every
# route of ROUTES is measured over plain HTTP and over TLS (a certificate made here), ROUNDS
# times; then the resident memory of both servers MEMORY_WAIT after the last round; then
# GET /api/capabilities once more over plain HTTP while 2,000 idle keep-alive connections
# stay open. Targets: at least 20,000 requests/s with p99 under 20 ms in every run; each
# route of RATIO_ROUTES at least 0.6 times the rate of /api/run/status in the same round
# over the same scheme; both servers at most 20 MiB resident after the rounds; and the idle
# connections not slowing it (that run keeps at least 90% of the plain run's throughput).
# Exits 1 when a target is missed, 2 when it cannot measure. Not part of the test command.
#
#   bench/dashboard_load.sh [BUILD_DIR]      (default: build)
#   DURATION=10s THREADS=4 ROUTES="/api/capabilities /api/auth/me" bench/dashboard_load.sh /work/build
#   ROUNDS=3 MEMORY_WAIT=60 bench/dashboard_load.sh /work/build
#
# Every run is bounded by `timeout`; the servers and the idle clients end with the script.
set -euo pipefail

BUILD=${1:-build}
DURATION=${DURATION:-10s}
THREADS=${THREADS:-4}
ROUTES=${ROUTES:-/api/capabilities /api/auth/me /api/run/status /api/run/queue /api/workflows /api/schedules /api/admin/project-settings /api/dashboard-layout}
CONNECTIONS=64
IDLE=2000
RPS_TARGET=20000
P99_TARGET_MS=20
IDLE_RATIO_TARGET=0.9
ROUNDS=${ROUNDS:-1}
MEMORY_WAIT=${MEMORY_WAIT:-60}
MEMORY_TARGET_MIB=20
RATIO_PEER=/api/run/status
RATIO_ROUTES=${RATIO_ROUTES:-/api/workflows /api/schedules /api/admin/project-settings /api/dashboard-layout /api/capabilities}
RATIO_TARGET=0.6
PYTHON=/usr/bin/python3

OMBRIX="$BUILD/ombrix"
[[ -x "$OMBRIX" ]] || { echo "no ombrix executable in $BUILD (build it first)" >&2; exit 2; }
command -v wrk >/dev/null || { echo "wrk is missing: apt-get install wrk" >&2; exit 2; }
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY
. "$(dirname "$0")/wrk_common.sh"
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

bench_workdir

# An instance with one superAdmin; the server creates the keystore at its start.
SETTINGS='{"users":[{"username":"bench","password":"","role":"superAdmin"}],"projects":[]}'
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost -keyout "$work/key.pem" \
  -out "$work/cert.pem" >/dev/null 2>&1 || { echo "openssl could not make a certificate" >&2; exit 2; }
start_dashboard "$work/plain" "$SETTINGS"
PLAIN_PORT=$PORT
plain_pid=$SERVER_PID
start_dashboard "$work/tls" "$SETTINGS" OMBRIX_TLS_CERT="$work/cert.pem" OMBRIX_TLS_KEY="$work/key.pem"
TLS_PORT=$PORT
tls_pid=$SERVER_PID
[[ $SCHEME == https ]] || { echo "the TLS server serves $SCHEME" >&2; exit 2; }
echo "$CONNECTIONS connections, $THREADS wrk threads, $DURATION each"

rows=()
ratios=()
failed=0
declare -A rates
# measure NAME URL TOKEN: one wrk run, its row kept and checked against the targets.
measure() {
  local name=$1 url=$2 token=$3 status
  status=$(curl -sk -o "$work/body" -w '%{http_code}' -H "Cookie: token=$token" "$url")
  [[ $status == 200 ]] || { echo "$url answered $status: $(cat "$work/body")" >&2; exit 2; }
  echo "$name ($(wc -c <"$work/body") bytes):"
  wrk_measure "$url" -H "Cookie: token=$token"
  rows+=("$(printf '%-40s %12s %10s' "$name" "$RPS" "$P99_MS")")
  awk -v r="$RPS" -v t="$RPS_TARGET" 'BEGIN { exit !(r >= t) }' || failed=1
  awk -v p="$P99_MS" -v t="$P99_TARGET_MS" 'BEGIN { exit !(p < t) }' || failed=1
}

# resident_mib PID: VmRSS of the process in MiB.
resident_mib() { awk '/^VmRSS:/ { printf "%.1f", $2 / 1024 }' "/proc/$1/status"; }

plain_token=$(session_token "$work/plain" bench)
tls_token=$(session_token "$work/tls" bench)
echo "resident at start: plain $(resident_mib "$plain_pid") MiB, TLS $(resident_mib "$tls_pid") MiB"
for round in $(seq "$ROUNDS"); do
  echo "== round $round of $ROUNDS (load: $(uptime | sed 's/.*load average: //'))"
  for route in $ROUTES; do
    measure "http  $route" "http://127.0.0.1:$PLAIN_PORT$route" "$plain_token"
    rates["http $route"]=$RPS
    [[ $route == /api/capabilities ]] && alone_rps=$RPS
    measure "https $route" "https://127.0.0.1:$TLS_PORT$route" "$tls_token"
    rates["https $route"]=$RPS
  done
  # Each route against the peer's rate over the same scheme in this round.
  for scheme in http https; do
    peer=${rates["$scheme $RATIO_PEER"]:-}
    [[ -n $peer ]] || continue
    for route in $RATIO_ROUTES; do
      rate=${rates["$scheme $route"]:-}
      [[ -n $rate ]] || continue
      ratio=$(awk -v a="$rate" -v b="$peer" 'BEGIN { printf "%.2f", a / b }')
      ratios+=("$(printf 'round %s %-5s %-32s %10s / %10s = %s' "$round" "$scheme" "$route" "$rate" "$peer" "$ratio")")
      awk -v r="$ratio" -v t="$RATIO_TARGET" 'BEGIN { exit !(r >= t) }' || failed=1
    done
  done
  echo "resident after round $round: plain $(resident_mib "$plain_pid") MiB, TLS $(resident_mib "$tls_pid") MiB"
done
alone_rps=${alone_rps:-}
sleep "$MEMORY_WAIT"
plain_mib=$(resident_mib "$plain_pid")
tls_mib=$(resident_mib "$tls_pid")
for mib in "$plain_mib" "$tls_mib"; do
  awk -v m="$mib" -v t="$MEMORY_TARGET_MIB" 'BEGIN { exit !(m <= t) }' || failed=1
done

# Idle keep-alive clients: each sends one request, reads its answer, then stays silent.
"$PYTHON" - "$PLAIN_PORT" "$IDLE" "$work/idle.ready" <<'PY' &
import socket, sys, time
port, count, ready = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
held = []
for _ in range(count):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    data = b""
    while b"\r\n\r\n" not in data or not data.rstrip().endswith(b"}"):
        data += s.recv(4096)
    held.append(s)
open(ready, "w").write(str(len(held)))
time.sleep(600)
PY
pids+=($!)
for _ in $(seq 300); do [[ -s $work/idle.ready ]] && break; sleep 0.1; done
[[ -s $work/idle.ready ]] || { echo "the idle clients did not connect" >&2; exit 2; }
measure "http  /api/capabilities, $(cat "$work/idle.ready") idle" \
  "http://127.0.0.1:$PLAIN_PORT/api/capabilities" "$plain_token"
idle_rps=$RPS

printf '\n%-40s %12s %10s\n' run "requests/s" "p99 ms"
printf '%s\n' "${rows[@]}"
echo "targets: >= $RPS_TARGET requests/s, p99 < $P99_TARGET_MS ms"
if [[ ${#ratios[@]} -gt 0 ]]; then
  printf '\nrate against %s (target >= %s):\n' "$RATIO_PEER" "$RATIO_TARGET"
  printf '%s\n' "${ratios[@]}"
fi
echo "resident ${MEMORY_WAIT} s after $ROUNDS round(s): plain $plain_mib MiB, TLS $tls_mib MiB (target <= $MEMORY_TARGET_MIB MiB)"
if [[ -n $alone_rps ]]; then
  ratio=$(awk -v a="$idle_rps" -v b="$alone_rps" 'BEGIN { printf "%.2f", a / b }')
  echo "idle/alone throughput: $ratio (target >= $IDLE_RATIO_TARGET)"
  awk -v r="$ratio" -v t="$IDLE_RATIO_TARGET" 'BEGIN { exit !(r >= t) }' || failed=1
fi
if [[ $failed -eq 0 ]]; then echo "targets met"; else echo "target missed"; fi
exit $failed
