# Shared by the wrk benchmark scripts (sourced, not run). Needs THREADS, CONNECTIONS and
# DURATION set by the caller.

to_ms() {  # wrk's "1.23ms", "812.00us", "1.02s"
  awk -v v="$1" 'BEGIN {
    n = v + 0
    if (v ~ /us$/) n /= 1000; else if (v ~ /ms$/) n += 0; else if (v ~ /s$/) n *= 1000
    printf "%.2f", n }'
}

# wrk_measure URL [wrk options...]: a short warm-up, then the measured run, printed
# indented; sets RPS and P99_MS. Exits 2 when wrk reports errors or non-2xx answers.
wrk_measure() {
  local url=$1
  shift
  timeout 30 wrk -t"$THREADS" -c"$CONNECTIONS" -d2s "$@" "$url" >/dev/null
  local out
  out=$(timeout 120 wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --latency "$@" "$url")
  echo "$out" | sed 's/^/    /'
  RPS=$(echo "$out" | awk '/^Requests\/sec:/ {print $2}')
  P99_MS=$(to_ms "$(echo "$out" | awk '$1 == "99%" {print $2}')")
  if echo "$out" | grep -q "Non-2xx\|Socket errors"; then
    echo "  errors reported by wrk against $url" >&2
    exit 2
  fi
}

# bench_needs BUILD: sets OMBRIX to BUILD's executable and clears the proxy settings; exits
# 2 when the executable or wrk is missing.
bench_needs() {
  OMBRIX="$1/ombrix"
  [[ -x "$OMBRIX" ]] || { echo "no ombrix executable in $1 (build it first)" >&2; exit 2; }
  command -v wrk >/dev/null || { echo "wrk is missing: apt-get install wrk" >&2; exit 2; }
  unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY
}

# bench_workdir: a temporary folder in `work` and the list `pids` of the processes the
# script starts; when the script ends, they are stopped and the folder removed.
bench_workdir() {
  work=$(mktemp -d)
  pids=()
  trap bench_cleanup EXIT
}
bench_cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}

# start_dashboard WORK SETTINGS_JSON [ENV=VALUE...]: `$OMBRIX --serve` in WORK/instance with
# that instance settings file; sets PORT, SCHEME (http or https) and SERVER_PID (also
# appended to the caller's `pids`). Exits 2 when it does not start.
start_dashboard() {
  local work=$1 settings=$2
  shift 2
  mkdir -p "$work/instance/.ombrix-app"
  printf '%s\n' "$settings" >"$work/instance/.ombrix-app/settings.json"
  local program
  program=$(realpath "$OMBRIX")
  # All load comes from one address here: its connection cap is lifted to the global one.
  (cd "$work/instance" && exec env OMBRIX_MAX_CONNECTIONS_PER_ADDRESS=4096 "$@" "$program" --serve --port 0 \
    >"$work/ombrix.out" 2>"$work/ombrix.err") &
  SERVER_PID=$!
  pids+=("$SERVER_PID")
  PORT=
  for _ in $(seq 100); do
    PORT=$(sed -n 's|.*Dashboard running at https\{0,1\}://localhost:\([0-9]*\).*|\1|p' "$work/ombrix.out")
    SCHEME=$(sed -n 's|.*Dashboard running at \(https\{0,1\}\)://localhost:.*|\1|p' "$work/ombrix.out")
    [[ -n $PORT ]] && break
    sleep 0.1
  done
  [[ -n ${PORT:-} ]] || { echo "ombrix did not start: $(cat "$work/ombrix.err")" >&2; exit 2; }
}

# session_token WORK USER: a session token of USER signed with the instance's key, as the
# sign-in routes issue it.
session_token() {
  /usr/bin/python3 - "$1/instance/.ombrix/runner-keys.json" "$2" <<'PY'
import base64, hashlib, hmac, json, sys, time
secret = base64.b64decode(json.load(open(sys.argv[1]))["jwt_secret"])
b64 = lambda b: base64.urlsafe_b64encode(b).rstrip(b"=").decode()
now = int(time.time())
head = b64(json.dumps({"alg": "HS256", "typ": "JWT"}, separators=(",", ":")).encode())
body = b64(json.dumps({"sub": sys.argv[2], "iat": now, "exp": now + 3600}, separators=(",", ":")).encode())
sig = b64(hmac.new(secret, f"{head}.{body}".encode(), hashlib.sha256).digest())
print(f"{head}.{body}.{sig}")
PY
}

# serve_long_history BUILD: a dashboard of BUILD over bench_home_page_data's history of RUNS
# runs in the SQLite storage (written once into BUILD/bench-data, made anew after a day),
# served with retention off so that every run stays in the history; sets OMBRIX, work, PORT
# and token (a superAdmin's session). Exits 2 when BUILD lacks the program, the generator
# (-DOMBRIX_BUILD_BENCH=ON) or its staged web UI, or chromium is missing.
serve_long_history() {
  OMBRIX="$1/ombrix"
  local generator="$1/bench_home_page_data" data="$1/bench-data/home-page-$RUNS"
  [[ -x $OMBRIX ]] || { echo "no ombrix executable in $1 (build it first)" >&2; exit 2; }
  [[ -x $generator ]] || { echo "no $generator (configure with -DOMBRIX_BUILD_BENCH=ON and build)" >&2; exit 2; }
  [[ -d $1/web/node_modules/@playwright/test ]] || { echo "no staged web UI in $1/web (build it first)" >&2; exit 2; }
  command -v chromium >/dev/null || { echo "chromium is missing: scripts/dev.sh installs it" >&2; exit 2; }
  if [[ ! -f $data/complete || -n $(find "$data/complete" -mmin +1440) ]]; then
    echo "writing $RUNS runs into $data (once)"
    rm -rf "$data"
    timeout 900 "$generator" "$data/run-history" "$RUNS" || { echo "the history could not be written" >&2; exit 2; }
    touch "$data/complete"
  fi
  bench_workdir
  mkdir -p "$work/ombrix/instance/.ombrix-app"
  cp -r "$data/run-history" "$work/ombrix/instance/.ombrix-app/run-history"
  # Retention 0 keeps every run: the default of 30 days would archive eleven twelfths of the
  # history at the first start.
  printf '%s\n' '{"project_settings":{"retention_days":0},"workflows":[],"schedules":[]}' \
    >"$work/ombrix/instance/.velmora.json"
  start_dashboard "$work/ombrix" '{"users":[{"username":"bench","password":"","role":"superAdmin"}],"projects":[]}'
  token=$(session_token "$work/ombrix" bench)
}
