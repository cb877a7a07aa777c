#!/usr/bin/env bash
# Start-up cost of a dashboard: the time from starting `ombrix --serve` in a fresh folder
# (keystore created, settings read, storage opened) to its first answered request, and its
# resident memory once idle. Targets: first answer within 100 ms, idle RSS at most 30 MB.
#
#   bench/startup.sh BUILD_DIR [RUNS]
set -euo pipefail
build="${1:?usage: bench/startup.sh BUILD_DIR [RUNS]}"
runs="${2:-10}"
bin="$build/ombrix"
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY
export NO_PROXY=127.0.0.1,localhost

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

starts=()
rss=()
for _ in $(seq "$runs"); do
  dir="$(mktemp -d)"
  port="$(free_port)"
  t0=$(date +%s%N)
  (cd "$dir" && exec "$bin" --serve --port "$port" >/dev/null 2>&1) &
  pid=$!
  until curl -s -o /dev/null "http://127.0.0.1:$port/api/health"; do :; done
  t1=$(date +%s%N)
  starts+=($(( (t1 - t0) / 1000000 )))
  sleep 1  # idle: the retention loop's first pass is 10 s away
  rss+=($(awk '/VmRSS/ {print int($2 / 1024)}' "/proc/$pid/status"))
  kill -TERM "$pid"
  wait "$pid" 2>/dev/null || true
  rm -rf "$dir"
done

median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR + 1) / 2)]}'; }
echo "start to first answered request: median $(median "${starts[@]}") ms (runs: ${starts[*]})"
echo "idle RSS: median $(median "${rss[@]}") MB (runs: ${rss[*]})"
[[ $(median "${starts[@]}") -le 100 && $(median "${rss[@]}") -le 30 ]] || { echo "a target was missed" >&2; exit 1; }
