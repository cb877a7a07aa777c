#!/usr/bin/env bash
# Load on the dashboard's authenticated JSON route: the built `ombrix --serve` answering
# GET /api/capabilities with a session cookie, measured with Debian's wrk at 64 connections,
# first alone and then while 2,000 idle keep-alive connections stay open. Targets: at
# least 20,000 requests/s with p99 under 20 ms in both runs, and the idle connections not
# slowing it (the second run keeps at least 90% of the first's throughput). Exits 1 when a
# target is missed, 2 when it cannot measure. Not part of the test command.
#
#   bench/dashboard_load.sh [BUILD_DIR]      (default: build)
#   DURATION=10s THREADS=4 bench/dashboard_load.sh /work/build
#
# Every run is bounded by `timeout`; the server and the idle clients end with the script.
set -euo pipefail

BUILD=${1:-build}
DURATION=${DURATION:-10s}
THREADS=${THREADS:-4}
CONNECTIONS=64
IDLE=2000
RPS_TARGET=20000
P99_TARGET_MS=20
IDLE_RATIO_TARGET=0.9
PYTHON=/usr/bin/python3

OMBRIX="$BUILD/ombrix"
[[ -x "$OMBRIX" ]] || { echo "no ombrix executable in $BUILD (build it first)" >&2; exit 2; }
command -v wrk >/dev/null || { echo "wrk is missing: apt-get install wrk" >&2; exit 2; }
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY
. "$(dirname "$0")/wrk_common.sh"
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# An instance with one superAdmin; the server creates the keystore at its start.
mkdir -p "$work/instance/.ombrix-app"
cat >"$work/instance/.ombrix-app/settings.json" <<'JSON'
{"users":[{"username":"bench","password":"","role":"superAdmin"}],"projects":[]}
JSON
# All clients share one address here: its connection cap is lifted to the global one.
(cd "$work/instance" && OMBRIX_MAX_CONNECTIONS_PER_ADDRESS=4096 exec "$OMBRIX" --serve --port 0 >"$work/ombrix.out" 2>"$work/ombrix.err") &
pids+=($!)
for _ in $(seq 100); do
  PORT=$(sed -n 's|.*Dashboard running at http://localhost:\([0-9]*\).*|\1|p' "$work/ombrix.out")
  [[ -n $PORT ]] && break
  sleep 0.1
done
[[ -n ${PORT:-} ]] || { echo "ombrix did not start: $(cat "$work/ombrix.err")" >&2; exit 2; }

# A session token signed with the instance's key, as the sign-in routes issue it.
TOKEN=$("$PYTHON" - "$work/instance/.ombrix/runner-keys.json" <<'PY'
import base64, hashlib, hmac, json, sys, time
secret = base64.b64decode(json.load(open(sys.argv[1]))["jwt_secret"])
b64 = lambda b: base64.urlsafe_b64encode(b).rstrip(b"=").decode()
now = int(time.time())
head = b64(json.dumps({"alg": "HS256", "typ": "JWT"}, separators=(",", ":")).encode())
body = b64(json.dumps({"sub": "bench", "iat": now, "exp": now + 3600}, separators=(",", ":")).encode())
sig = b64(hmac.new(secret, f"{head}.{body}".encode(), hashlib.sha256).digest())
print(f"{head}.{body}.{sig}")
PY
)
URL="http://127.0.0.1:$PORT/api/capabilities"
status=$(curl -s -o "$work/body" -w '%{http_code}' -H "Cookie: token=$TOKEN" "$URL")
[[ $status == 200 ]] || { echo "the authenticated request answered $status: $(cat "$work/body")" >&2; exit 2; }
echo "route: GET /api/capabilities ($(wc -c <"$work/body") bytes), $CONNECTIONS connections, $THREADS wrk threads, $DURATION each"

echo "alone:"
wrk_measure "$URL" -H "Cookie: token=$TOKEN"
alone_rps=$RPS alone_p99=$P99_MS

# Idle keep-alive clients: each sends one request, reads its answer, then stays silent.
"$PYTHON" - "$PORT" "$IDLE" "$work/idle.ready" <<'PY' &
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
echo "with $(cat "$work/idle.ready") idle keep-alive connections:"
wrk_measure "$URL" -H "Cookie: token=$TOKEN"
idle_rps=$RPS idle_p99=$P99_MS

failed=0
printf '\n%-22s %12s %10s\n' run "requests/s" "p99 ms"
printf '%-22s %12s %10s\n' alone "$alone_rps" "$alone_p99"
printf '%-22s %12s %10s\n' "with $IDLE idle" "$idle_rps" "$idle_p99"
for pair in "$alone_rps $alone_p99" "$idle_rps $idle_p99"; do
  set -- $pair
  awk -v r="$1" -v t="$RPS_TARGET" 'BEGIN { exit !(r >= t) }' || failed=1
  awk -v p="$2" -v t="$P99_TARGET_MS" 'BEGIN { exit !(p < t) }' || failed=1
done
ratio=$(awk -v a="$idle_rps" -v b="$alone_rps" 'BEGIN { printf "%.2f", a / b }')
echo "idle/alone throughput: $ratio (target >= $IDLE_RATIO_TARGET); targets: >= $RPS_TARGET requests/s, p99 < $P99_TARGET_MS ms"
awk -v r="$ratio" -v t="$IDLE_RATIO_TARGET" 'BEGIN { exit !(r >= t) }' || failed=1
if [[ $failed -eq 0 ]]; then echo "targets met"; else echo "target missed"; fi
exit $failed
