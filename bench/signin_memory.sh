#!/usr/bin/env bash
# Memory of an idle dashboard after password sign-ins: the built `ombrix --serve` with one
# account whose password is stored as scrypt (16 MiB per derivation), signed in 10 times
# at once, then loaded with wrk on GET /api/capabilities for DURATION. The resident size
# (VmRSS of /proc/<pid>/status) is read once idle after start, after the sign-ins and
# after the load, each time a moment after the work ended. Target: at most 20 MiB idle
# after the sign-ins and after the load. Exits 1 when a target is missed, 2 when it cannot
# measure. Not part of the test command.
#
#   bench/signin_memory.sh [BUILD_DIR]      (default: build)
#   DURATION=10s bench/signin_memory.sh /work/build
#
# Every run is bounded by `timeout`; the server ends with the script.
set -euo pipefail

BUILD=${1:-build}
DURATION=${DURATION:-10s}
THREADS=${THREADS:-4}
CONNECTIONS=64
SIGN_INS=10
RSS_TARGET_KIB=$((20 * 1024))

OMBRIX="$BUILD/ombrix"
[[ -x "$OMBRIX" ]] || { echo "no ombrix executable in $BUILD (build it first)" >&2; exit 2; }
command -v wrk >/dev/null || { echo "wrk is missing: apt-get install wrk" >&2; exit 2; }
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY
. "$(dirname "$0")/wrk_common.sh"

bench_workdir

# The stored form the program writes: "$scrypt$<32 hex digits>$<64-byte key in hex>".
HASH=$(/usr/bin/python3 -c '
import hashlib, os
salt = os.urandom(16).hex()
key = hashlib.scrypt(b"bench-password", salt=salt.encode(), n=16384, r=8, p=1, dklen=64, maxmem=64 << 20)
print("$scrypt$" + salt + "$" + key.hex())')
start_dashboard "$work" "{\"users\":[{\"username\":\"bench\",\"password\":\"$HASH\",\"role\":\"superAdmin\"}],\"projects\":[]}"

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$SERVER_PID/status"; }
sleep 1
start_rss=$(rss_kib)

# Each sign-in from its own forwarded address (the loopback peer is a trusted proxy), so
# no per-address limit answers first.
logins=()
for i in $(seq "$SIGN_INS"); do
  timeout 90 curl -s --max-time 60 -o "$work/login.$i" -w '%{http_code}\n' -H 'Content-Type: application/json' \
    -H "X-Forwarded-For: 10.0.0.$i" -d '{"username":"bench","password":"bench-password"}' \
    "http://127.0.0.1:$PORT/api/auth/login" >"$work/status.$i" &
  logins+=($!)
done
wait "${logins[@]}" || true
signed_in=0
for i in $(seq "$SIGN_INS"); do [[ $(cat "$work/status.$i") == 200 ]] && signed_in=$((signed_in + 1)); done
[[ $signed_in -eq $SIGN_INS ]] || { echo "a sign-in did not answer 200: $(cat "$work"/login.* | head -c 400)" >&2; exit 2; }
sleep 2
signin_rss=$(rss_kib)

TOKEN=$(session_token "$work" bench)
wrk_measure "http://127.0.0.1:$PORT/api/capabilities" -H "Cookie: token=$TOKEN" >/dev/null
sleep 2
load_rss=$(rss_kib)

mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
printf '%-36s %8s MiB\n' "idle after start" "$(mib "$start_rss")" \
  "idle after $SIGN_INS sign-ins" "$(mib "$signin_rss")" \
  "idle after $DURATION of load" "$(mib "$load_rss")"
echo "target: at most $(mib "$RSS_TARGET_KIB") MiB after the sign-ins and after the load"
failed=0
for kib in "$signin_rss" "$load_rss"; do [[ $kib -le $RSS_TARGET_KIB ]] || failed=1; done
if [[ $failed -eq 0 ]]; then echo "targets met"; else echo "target missed"; fi
exit $failed
