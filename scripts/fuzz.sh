#!/usr/bin/env bash
# Builds and runs the libFuzzer targets of fuzz/ (clang 14, ASan + UBSan).
#   scripts/fuzz.sh short   20 s per target (part of `scripts/dev.sh test`)
#   scripts/fuzz.sh long    FUZZ_SECONDS per target (default 600)
#   scripts/fuzz.sh build   builds only
# The build folder is OMBRIX_FUZZ_DIR, else the plain build folder's name (OMBRIX_BUILD_DIR,
# default build/) with -fuzz appended. Inputs that crash go to <it>/artifacts/<target>/, new
# corpus entries to <it>/corpus/<target>/ (the seeds in fuzz/corpus/ are read, never written).
# Exits non-zero when a target finds anything.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
plain="${OMBRIX_BUILD_DIR:-$here/build}"
out="${OMBRIX_FUZZ_DIR:-${plain%/}-fuzz}"
mode="${1:-short}"
targets=(json_body query junit report_json)

case "$mode" in
  build) seconds=0 ;;
  short) seconds=20 ;;
  long) seconds="${FUZZ_SECONDS:-600}" ;;
  *) echo "usage: scripts/fuzz.sh short|long|build" >&2; exit 2 ;;
esac

if [ ! -f "$out/CMakeCache.txt" ]; then
  launcher=()
  command -v ccache >/dev/null 2>&1 && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  cmake -S "$here/fuzz" -B "$out" -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 "${launcher[@]}" >/dev/null
fi
if ! cmake --build "$out" -j "$(nproc)" >"$out/build.log" 2>&1; then
  tail -n 40 "$out/build.log" >&2
  echo "The fuzzing targets did not build: $out/build.log" >&2
  exit 1
fi
[ "$mode" = build ] && exit 0

# The targets run side by side (each is one process on one core), then report in order.
pids=()
for t in "${targets[@]}"; do
  mkdir -p "$out/corpus/$t" "$out/artifacts/$t"
  "$out/${t}_fuzz" -max_total_time="$seconds" -max_len=8192 -timeout=10 \
    -print_final_stats=1 -artifact_prefix="$out/artifacts/$t/" \
    "$out/corpus/$t" "$here/fuzz/corpus/$t" >"$out/$t.log" 2>&1 &
  pids+=($!)
done
status=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  if wait "${pids[$i]}"; then
    runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/$t.log")"
    echo "fuzz $t: ${seconds}s, ${runs:-?} inputs, no finding"
  else
    echo "fuzz $t: FAILED (log $out/$t.log, inputs in $out/artifacts/$t/)" >&2
    tail -40 "$out/$t.log" >&2
    status=1
  fi
done
exit "$status"
