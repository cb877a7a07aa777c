#!/usr/bin/env bash
# The seal of a run folder that holds an archive bomb, through the built `ombrix --serve`:
# a Python project whose stand-in `pytest` writes a one-test JUnit report and puts an
# 8.3 MB ZIP beside it (4 stored ZIPs of 8 entries of 255 MiB of deflated text each, 8 GiB
# unpacked), run as a one-step workflow with a secret variable (so that the folder is
# masked) over POST /api/run. Measured: the seconds from the start of the run to its end,
# and the server's peak resident size (VmHWM of /proc/<pid>/status) before and after, for a
# run without the archive and for the run with it, each on a fresh server.
# Targets for the run with the archive: within 15 s, and a peak at most 64 MiB above the
# peak after the run without it. Exits 1 when a target is missed, 2 when it cannot measure.
# Not part of the test command.
#
# Given a second build folder, its executable is measured the same way after the first
# one's, and its figures are printed below (no targets of its own).
#
#   bench/seal_bomb.sh [BUILD_DIR] [BASELINE_BUILD_DIR]      (default: build)
set -euo pipefail

BUILD=${1:-build}
BINARIES=("$BUILD/ombrix")
[[ -n ${2:-} ]] && BINARIES+=("$2/ombrix")
for b in "${BINARIES[@]}"; do
  [[ -x $b ]] || { echo "no ombrix executable at $b (build it first)" >&2; exit 2; }
done
RUN_TIMEOUT=${RUN_TIMEOUT:-300}
TIME_TARGET_S=15
PEAK_TARGET_KIB=$((64 * 1024))
PYTHON=/usr/bin/python3

. "$(dirname "$0")/wrk_common.sh"
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY
bench_workdir

# The archive, written by hand: each 255 MiB text is deflated once and its bytes reused.
"$PYTHON" - "$work/bomb.zip" <<'PY'
import struct, sys, zlib
def archive(entries):  # (name, method, crc, size, data)
    out, central = bytearray(), bytearray()
    for name, method, crc, size, data in entries:
        n = name.encode()
        offset = len(out)
        out += struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, method, 0, 0x21, crc, len(data), size, len(n), 0) + n
        out += data
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, 0, method, 0, 0x21, crc, len(data), size,
                               len(n), 0, 0, 0, 0, 0, offset) + n
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(entries), len(entries), len(central), len(out), 0)
    return bytes(out + central + end)
text = b"x" * (255 << 20)  # deflate's best ratio, about 1,030 to 1
packer = zlib.compressobj(9, zlib.DEFLATED, -15)
packed = packer.compress(text) + packer.flush()
crc = zlib.crc32(text)
inner = archive([(f"part-{i}.txt", 8, crc, len(text), packed) for i in range(8)])
outer = archive([(f"inner-{i}.zip", 0, zlib.crc32(inner), len(inner), inner) for i in range(4)])
open(sys.argv[1], "wb").write(outer)
PY
echo "archive: $(stat -c %s "$work/bomb.zip") bytes"

SETTINGS='{"users":[{"username":"bench","password":"","role":"superAdmin"}],"projects":[],"storage":"files"}'
# project WORK WITH_BOMB: a Python project with one workflow "w" holding a secret variable,
# whose stand-in pytest writes a passing one-test report (and, with the bomb, the archive
# beside it).
project() {
  local dir=$1/instance
  mkdir -p "$dir/.venv/bin"
  : >"$dir/pytest.ini"
  cat >"$dir/.velmora.json" <<'JSON'
{"project_settings":{"runtime":"python"},"workflows":[{"id":"w","name":"w","enabled":true,"env_vars":[{"key":"API_TOKEN","value":"bench-secret-4411","kind":"secret"}],"steps":[{"config":"","project":"chromium"}]}],"schedules":[]}
JSON
  local copy=":"
  [[ $2 == yes ]] && copy="cp '$work/bomb.zip' \"\$(dirname \"\$2\")/bomb.zip\""
  cat >"$dir/.venv/bin/pytest" <<SH
#!/bin/sh
while [ \$# -gt 0 ]; do
  if [ "\$1" = --junitxml ]; then
    $copy
    printf '<testsuites><testsuite name="pytest" tests="1"><testcase classname="t" name="t" time="0.1"/></testsuite></testsuites>\n' >"\$2"
    exit 0
  fi
  shift
done
exit 2
SH
  chmod +x "$dir/.venv/bin/pytest"
}

peak_kib() { awk '/^VmHWM:/ {print $2}' "/proc/$SERVER_PID/status"; }

# measure NAME WITH_BOMB: one run on a fresh server; sets SECONDS_TAKEN, PEAK_BEFORE, PEAK_AFTER.
measure() {
  local w=$work/$1
  mkdir -p "$w"
  project "$w" "$2"
  start_dashboard "$w" "$SETTINGS"
  local token answer start
  token=$(session_token "$w" bench)
  sleep 1
  PEAK_BEFORE=$(peak_kib)
  start=$(date +%s.%N)
  answer=$(timeout 30 curl -s -H "Cookie: token=$token" -H 'Content-Type: application/json' \
    -d '{"workflow":"w"}' "http://127.0.0.1:$PORT/api/run")
  [[ $answer == *started* ]] || { echo "the run did not start: $answer" >&2; exit 2; }
  local waited=0 status
  while :; do
    status=$(timeout 30 curl -s -H "Cookie: token=$token" "http://127.0.0.1:$PORT/api/run/status")
    [[ $status == *'"status":"running"'* ]] || break
    sleep 0.1
    waited=$((waited + 1))
    [[ $waited -lt $((RUN_TIMEOUT * 10)) ]] || { echo "the run did not end" >&2; exit 2; }
  done
  SECONDS_TAKEN=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
  PEAK_AFTER=$(peak_kib)
  [[ $status == *'"status":"finished"'* ]] || { echo "the run did not finish: $status" >&2; exit 2; }
  LOG=$(printf '%s' "$status" | "$PYTHON" -c 'import json, sys; print(json.load(sys.stdin).get("log") or "")')
  kill "$SERVER_PID" 2>/dev/null || true
  wait "$SERVER_PID" 2>/dev/null || true
}

mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
failed=0
for i in "${!BINARIES[@]}"; do
  OMBRIX=${BINARIES[$i]}
  echo
  echo "$(realpath "$OMBRIX"):"
  measure "plain-$i" no
  plain_s=$SECONDS_TAKEN plain_peak=$PEAK_AFTER
  echo "  without the archive: ${plain_s} s, peak $(mib "$PEAK_BEFORE") MiB before the run, $(mib "$plain_peak") MiB after"
  measure "bomb-$i" yes
  echo "  with the archive:    ${SECONDS_TAKEN} s, peak $(mib "$PEAK_BEFORE") MiB before the run, $(mib "$PEAK_AFTER") MiB after"
  echo "  lines of the run log that name the seal: $(printf '%s\n' "$LOG" | grep -c 'Sealing the run folder' || true)"
  if [[ $i -eq 0 ]]; then
    awk -v s="$SECONDS_TAKEN" -v t="$TIME_TARGET_S" 'BEGIN { exit !(s <= t) }' || failed=1
    awk -v a="$PEAK_AFTER" -v b="$plain_peak" -v t="$PEAK_TARGET_KIB" 'BEGIN { exit !(a - b <= t) }' || failed=1
  fi
done
echo
if [[ $failed -eq 0 ]]; then echo "targets met"; else echo "target missed"; fi
exit $failed
