#!/usr/bin/env bash
# Start-up cost of ombrix: the time from starting `ombrix --serve` to its first answered
# request, in two folders: a fresh one (keystore created, settings read: the first-time
# setup serves) with its resident memory once idle, and a set-up dashboard started again
# (one account, its keystore and its SQLite storage laid out by an earlier start: the
# settings read, the storage opened and migrated). Each round also starts Debian's nginx
# on a free loopback port serving a small file, timed the same way right after, so that
# the figures of a round meet the same load. Targets: first answer within 100 ms, idle RSS
# at most 30 MB, and the dashboard's median start at most 1.3 times nginx's (skipped with
# a message when nginx is missing).
#
#   bench/startup.sh BUILD_DIR [RUNS]
set -euo pipefail
build="${1:?usage: bench/startup.sh BUILD_DIR [RUNS]}"
runs="${2:-10}"
bin="$(realpath "$build")/ombrix"
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY
export NO_PROXY=127.0.0.1,localhost
NGINX=/usr/sbin/nginx
RATIO_TARGET=1.3

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
now_ns() { date +%s%N; }

# nginx_start_ms DIR: starts nginx over DIR on a free port, prints the time to its first
# answer and stops it.
nginx_start_ms() {
  local dir=$1 port
  port="$(free_port)"
  mkdir -p "$dir/www" "$dir/nginx"
  chmod 755 "$dir"
  echo "ok" >"$dir/www/health"
  cat >"$dir/nginx.conf" <<EOF
worker_processes 1;
daemon off;
pid $dir/nginx/nginx.pid;
error_log $dir/nginx/error.log;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path $dir/nginx;
  proxy_temp_path $dir/nginx;
  fastcgi_temp_path $dir/nginx;
  uwsgi_temp_path $dir/nginx;
  scgi_temp_path $dir/nginx;
  server { listen 127.0.0.1:$port; root $dir/www; }
}
EOF
  local t0 t1 pid
  t0=$(now_ns)
  "$NGINX" -c "$dir/nginx.conf" -p "$dir/nginx" 2>/dev/null &
  pid=$!
  until curl -s -o /dev/null "http://127.0.0.1:$port/health"; do :; done
  t1=$(now_ns)
  kill -TERM "$pid"
  wait "$pid" 2>/dev/null || true
  echo $(((t1 - t0) / 1000000))
}

# ombrix_start_ms DIR: starts ombrix in DIR, prints the time to its first answer and, with
# a second argument, the idle RSS after it (in MB); then stops it.
ombrix_start_ms() {
  local dir=$1 port t0 t1 pid
  port="$(free_port)"
  t0=$(now_ns)
  (cd "$dir" && exec "$bin" --serve --port "$port" >/dev/null 2>&1) &
  pid=$!
  until curl -s -o /dev/null "http://127.0.0.1:$port/api/health"; do :; done
  t1=$(now_ns)
  local rss=""
  if [[ $# -gt 1 ]]; then
    sleep 1 # idle: the retention loop's first pass is 10 s away
    rss=" $(awk '/VmRSS/ {print int($2 / 1024)}' "/proc/$pid/status")"
  fi
  kill -TERM "$pid"
  wait "$pid" 2>/dev/null || true
  echo "$(((t1 - t0) / 1000000))$rss"
}

starts=()
dashboard_starts=()
nginx_starts=()
rss=()
for _ in $(seq "$runs"); do
  dir="$(mktemp -d)"
  read -r ms kb < <(ombrix_start_ms "$dir" rss)
  starts+=("$ms")
  rss+=("$kb")
  rm -rf "$dir"

  dir="$(mktemp -d)"
  mkdir -p "$dir/.ombrix-app"
  echo '{"users":[{"username":"bench","password":"","role":"superAdmin"}],"projects":[]}' \
    >"$dir/.ombrix-app/settings.json"
  ombrix_start_ms "$dir" >/dev/null
  dashboard_starts+=($(ombrix_start_ms "$dir"))
  rm -rf "$dir"

  if [[ -x $NGINX ]]; then
    dir="$(mktemp -d)"
    nginx_starts+=($(nginx_start_ms "$dir"))
    rm -rf "$dir"
  fi
done

median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR + 1) / 2)]}'; }
spread() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {printf "min %s / median %s / max %s ms", a[1], a[int((NR + 1) / 2)], a[NR]}'; }
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "first start (setup) to first answered request: $(spread "${starts[@]}") (runs: ${starts[*]})"
echo "idle RSS: median $(median "${rss[@]}") MB (runs: ${rss[*]})"
echo "dashboard start to first answered request: $(spread "${dashboard_starts[@]}") (runs: ${dashboard_starts[*]})"
failed=0
[[ $(median "${starts[@]}") -le 100 && $(median "${dashboard_starts[@]}") -le 100 && $(median "${rss[@]}") -le 30 ]] ||
  failed=1
if [[ ${#nginx_starts[@]} -gt 0 ]]; then
  echo "nginx start to first answered request: $(spread "${nginx_starts[@]}") (runs: ${nginx_starts[*]})"
  ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / (b > 0 ? b : 1) }'; }
  nginx_median=$(median "${nginx_starts[@]}")
  echo "ombrix/nginx start-up (medians): first start $(ratio "$(median "${starts[@]}")" "$nginx_median"), dashboard" \
    "$(ratio "$(median "${dashboard_starts[@]}")" "$nginx_median") (target <= $RATIO_TARGET)"
  awk -v r="$(ratio "$(median "${dashboard_starts[@]}")" "$nginx_median")" -v t="$RATIO_TARGET" \
    'BEGIN { exit !(r <= t) }' || failed=1
else
  echo "nginx is not installed ($NGINX): the comparison is skipped"
fi
[[ $failed -eq 0 ]] || { echo "a target was missed" >&2; exit 1; }
