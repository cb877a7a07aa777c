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
