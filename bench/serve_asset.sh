#!/usr/bin/env bash
# Serving speed of the largest carried UI asset (about 218 KB): the built `ombrix --serve`
# against Debian's nginx serving the same bytes from disk, both measured with Debian's wrk
# at 64 connections in the same run; first as the file itself, then compressed (requests
# with "Accept-Encoding: gzip": ombrix's carried gzip form against nginx's gzip_static
# serving those same gzip bytes). Targets, in both passes: ombrix's p99 latency at most
# 10 ms, and at least half of nginx's requests per second. Exits 1 when a target is
# missed, 2 when it cannot measure. Not part of the test command.
#
#   bench/serve_asset.sh [BUILD_DIR]      (default: build)
#   DURATION=10s THREADS=4 bench/serve_asset.sh /work/build
#
# wrk and nginx are installed with apt-get when missing (as root, or through sudo without
# a password); without nginx the comparison is skipped with a message. Every run is
# bounded by `timeout`; the servers it starts end with the script.
set -euo pipefail

BUILD=${1:-build}
DURATION=${DURATION:-10s}
THREADS=${THREADS:-4}
CONNECTIONS=64
P99_TARGET_MS=10
RATIO_TARGET=0.5

OMBRIX="$BUILD/ombrix"
ASSETS="$BUILD/web-dist/assets"
[[ -x "$OMBRIX" ]] || { echo "no ombrix executable in $BUILD (build it first)" >&2; exit 2; }
[[ -d "$ASSETS" ]] || { echo "no UI build in $ASSETS (build ombrix first)" >&2; exit 2; }
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY
. "$(dirname "$0")/wrk_common.sh"

# apt-get as root or through sudo; the package's service is not started on install.
apt_install() {
  local run=()
  if [[ $(id -u) -ne 0 ]]; then
    sudo -n true 2>/dev/null || return 1
    run=(sudo -n)
  fi
  local policy=/usr/sbin/policy-rc.d made_policy=0
  if [[ ! -e $policy ]]; then
    printf '#!/bin/sh\nexit 101\n' | "${run[@]}" tee "$policy" >/dev/null && "${run[@]}" chmod 755 "$policy" &&
      made_policy=1
  fi
  local ok=0
  "${run[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "$@" >/dev/null ||
    { "${run[@]}" apt-get update >/dev/null && "${run[@]}" env DEBIAN_FRONTEND=noninteractive \
        apt-get install -y --no-install-recommends "$@" >/dev/null; } || ok=1
  [[ $made_policy -eq 1 ]] && "${run[@]}" rm -f "$policy"
  return $ok
}

command -v wrk >/dev/null || apt_install wrk || { echo "wrk is missing and cannot be installed" >&2; exit 2; }
NGINX=/usr/sbin/nginx
[[ -x $NGINX ]] || apt_install nginx || true

bench_workdir
chmod 755 "$work"  # nginx workers read the copy as an unprivileged user

asset=$(ls -S "$ASSETS" | head -n 1)
path="/static/assets/$asset"
size=$(stat -c %s "$ASSETS/$asset")
echo "asset: $path ($size bytes), $CONNECTIONS connections, $THREADS wrk threads, $DURATION each"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# Starts ombrix on an instance of its own (with an account, so that it serves a dashboard
# rather than the first-run setup); sets OMBRIX_PORT.
start_ombrix() {
  start_dashboard "$work/ombrix" '{"users":[{"username":"bench","password":"","role":"superAdmin"}],"projects":[]}'
  OMBRIX_PORT=$PORT
}

# nginx as Debian configures it for static files, serving a copy of the asset at the same path.
start_nginx() {
  mkdir -p "$work/www/static/assets" "$work/nginx"
  cp "$ASSETS/$asset" "$work/www/static/assets/"
  cp "$work/asset.gz" "$work/www/static/assets/$asset.gz"
  NGINX_PORT=$(free_port)
  cat >"$work/nginx.conf" <<EOF
worker_processes auto;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  include /etc/nginx/mime.types;
  sendfile on;
  tcp_nopush on;
  access_log off;
  keepalive_requests 1000000;
  client_body_temp_path $work/nginx;
  proxy_temp_path $work/nginx;
  fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx;
  scgi_temp_path $work/nginx;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    root $work/www;
    gzip_static on;
    gzip_vary on;
  }
}
EOF
  "$NGINX" -c "$work/nginx.conf" -p "$work/nginx" &
  pids+=($!)
  for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$NGINX_PORT$path" && return 0
    sleep 0.1
  done
  echo "nginx did not start: $(cat "$work/nginx/error.log" 2>/dev/null)" >&2
  exit 2
}

# check_bytes URL FILE [curl options...]: the served bytes must be FILE's.
check_bytes() {
  local url=$1 file=$2
  shift 2
  curl -s --max-time 10 "$@" "$url" -o "$work/fetched"
  cmp -s "$work/fetched" "$file" || { echo "$url $* does not serve the bytes of $file" >&2; exit 2; }
}

GZIP_HEADER=(-H "Accept-Encoding: gzip")
start_ombrix
check_bytes "http://127.0.0.1:$OMBRIX_PORT$path" "$ASSETS/$asset"
# The carried gzip form, which must unpack to the asset.
curl -s --max-time 10 "${GZIP_HEADER[@]}" "http://127.0.0.1:$OMBRIX_PORT$path" -o "$work/asset.gz"
gzip -dc "$work/asset.gz" | cmp -s - "$ASSETS/$asset" || { echo "ombrix's gzip form is not the asset's" >&2; exit 2; }
echo "gzip form: $(stat -c %s "$work/asset.gz") bytes"
rows=()
failed=0
# One pass: ombrix, then nginx, with the same wrk options; NAME labels its rows.
pass() {
  local name=$1
  shift
  echo "ombrix, $name:"
  wrk_measure "http://127.0.0.1:$OMBRIX_PORT$path" "$@"
  local ombrix_rps=$RPS ombrix_p99=$P99_MS
  rows+=("$(printf '%-8s %-10s %12s %10s' ombrix "$name" "$ombrix_rps" "$ombrix_p99")")
  awk -v p="$ombrix_p99" -v t="$P99_TARGET_MS" 'BEGIN { exit !(p <= t) }' || failed=1
  [[ -x $NGINX ]] || return 0
  echo "nginx, $name:"
  wrk_measure "http://127.0.0.1:$NGINX_PORT$path" "$@"
  rows+=("$(printf '%-8s %-10s %12s %10s' nginx "$name" "$RPS" "$P99_MS")")
  local ratio
  ratio=$(awk -v a="$ombrix_rps" -v b="$RPS" 'BEGIN { printf "%.2f", a / b }')
  rows+=("ombrix/nginx throughput, $name: $ratio (target >= $RATIO_TARGET)")
  awk -v r="$ratio" -v t="$RATIO_TARGET" 'BEGIN { exit !(r >= t) }' || failed=1
}
if [[ -x $NGINX ]]; then
  start_nginx
  check_bytes "http://127.0.0.1:$NGINX_PORT$path" "$ASSETS/$asset"
  check_bytes "http://127.0.0.1:$NGINX_PORT$path" "$work/asset.gz" "${GZIP_HEADER[@]}"
fi
pass identity
pass gzip "${GZIP_HEADER[@]}"

printf '\n%-8s %-10s %12s %10s\n' server form "requests/s" "p99 ms"
printf '%s\n' "${rows[@]}"
[[ -x $NGINX ]] || echo "nginx is not installed and cannot be installed: comparison skipped"
echo "target: ombrix p99 <= $P99_TARGET_MS ms"
if [[ $failed -eq 0 ]]; then echo "targets met"; else echo "target missed"; fi
exit $failed
