#!/usr/bin/env bash
# Recording a finished run, the whole process: the built `ombrix` run in the terminal on a
# Python project whose pytest is a stand-in that only copies a pytest-style JUnit report
# (from the shared generator) to where it was asked to write one. The process starts,
# reads the report, prints it, opens the SQLite storage and stores the run with its
# per-test rows, then ends. Its wall time is taken from its spawn to its exit, its CPU time
# and peak resident size from the kernel's account of it (wait4): nothing of the shell that
# runs this script or of a timing program is counted.
#
# Each size is recorded RUNS times into a new report folder ("first run": a new database)
# and RUNS times into one folder that already holds the same tests ("next run": the
# history grows by one run each time). The medians are printed, with the CPU time (user
# and system) beside the wall time: on a loaded machine the wall time mostly measures the
# wait for a core, the CPU time the work. Targets: 3,400 tests
# within 30 ms; 100,000 tests within 1 s; every size of 100,000 tests or more within
# 150 MiB at its peak. Exits 1 when a target is missed, 2 when it cannot measure. Not part
# of the test command.
#
# Given a second build folder, each record is made by both executables in turn (which
# goes first alternates), each into report folders of its own, and the second one's
# medians are printed below the first's, then how many times the baseline's figures are
# the first's: on a shared machine only figures taken side by side in one run compare.
# The targets are the first executable's.
#
#   bench/store_run.sh [BUILD_DIR] [RUNS] [BASELINE_BUILD_DIR]      (defaults: build, 7)
#   SIZES="100000 300000" bench/store_run.sh build 3            (default: 3400 100000 300000)
set -euo pipefail

BUILD=${1:-build}
RUNS=${2:-7}
SIZES=${SIZES:-3400 100000 300000}
OMBRIX=$(realpath "$BUILD/ombrix")
[[ -x "$OMBRIX" ]] || { echo "no ombrix executable in $BUILD (build it first)" >&2; exit 2; }
BINARIES=("$OMBRIX")
if [[ -n ${3:-} ]]; then
  BASELINE=$(realpath "$3/ombrix")
  [[ -x "$BASELINE" ]] || { echo "no ombrix executable in $3 (build it first)" >&2; exit 2; }
  BINARIES+=("$BASELINE")
fi
GEN=${OMBRIX_GEN_JUNIT:-}
if [[ -z $GEN ]]; then
  for dir in "$(dirname "$(realpath "$0")")"/..{,/..,/../..}; do
    [[ -f $dir/shared/bench/gen_junit.py ]] && { GEN=$dir/shared/bench/gen_junit.py; break; }
  done
fi
GEN=${GEN:-/work/shared/bench/gen_junit.py}
[[ -f $GEN ]] || { echo "the JUnit generator gen_junit.py was not found (set OMBRIX_GEN_JUNIT)" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/root"

# project N: a Python project whose pytest copies input-N/junit.xml to its --junitxml path.
make_project() {
  local n=$1 project="$work/project-$1"
  python3 "$GEN" "$n" "$work/input-$n" >/dev/null
  mkdir -p "$project/.venv/bin"
  printf '{"project_settings": {"runtime": "python"}}\n' >"$project/.velmora.json"
  cat >"$project/.venv/bin/pytest" <<EOF
#!/bin/sh
while [ \$# -gt 0 ]; do
  if [ "\$1" = --junitxml ]; then exec cp "$work/input-$n/junit.xml" "\$2"; fi
  shift
done
exit 2
EOF
  chmod +x "$project/.venv/bin/pytest"
}

# record BINARY N REPORT_DIR: one terminal run; prints "wall_ms cpu_ms peak_kib".
# The process is spawned straight from a small Python timer (the timer's own start is
# outside the figure); a run that takes over 120 s is killed.
record() {
  local binary=$1 n=$2 reports=$3
  (cd "$work/root" && python3 -c '
import os, signal, sys, time
out = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
actions = [(os.POSIX_SPAWN_DUP2, out, 1), (os.POSIX_SPAWN_DUP2, out, 2)]
start = time.perf_counter()
pid = os.posix_spawn(sys.argv[2], sys.argv[2:], os.environ, file_actions=actions)
signal.signal(signal.SIGALRM, lambda *_: os.kill(pid, signal.SIGKILL))
signal.alarm(120)
_, _, usage = os.wait4(pid, 0)
end = time.perf_counter()
print("%d %d %d" % ((end - start) * 1000, (usage.ru_utime + usage.ru_stime) * 1000, usage.ru_maxrss))
' "$work/run.out" "$binary" --project-dir "$work/project-$n" --report-dir "$reports" --skip-setup) >"$work/time.txt"
  grep -q '  Saved: ' "$work/run.out" || { echo "the run of $n tests was not stored:" >&2; tail -20 "$work/run.out" >&2; exit 2; }
  cat "$work/time.txt"
}

median() { printf '%s\n' "$@" | sort -n | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }

missed=0
# Word splitting of the list is meant.
# shellcheck disable=SC2086
for n in $SIZES; do
  make_project "$n"
  for b in "${!BINARIES[@]}"; do
    # A first run outside the figures: the instance's keys are created once in the root.
    record "${BINARIES[b]}" "$n" "$work/warm-$n-$b" >/dev/null
  done
  for mode in first next; do
    declare -A walls=() cpus=() peaks=() medians=()
    for i in $(seq "$RUNS"); do
      # The executables take turns going first: whichever runs right after the other's
      # record (and the removal of its folder) would otherwise always be that one.
      order=("${!BINARIES[@]}")
      ((i % 2 == 0)) && mapfile -t order < <(printf '%s\n' "${order[@]}" | tac)
      for b in "${order[@]}"; do
        reports="$work/reports-$n-$mode-$b"
        [[ $mode == first ]] && reports="$reports-$i"
        read -r wall cpu kib < <(record "${BINARIES[b]}" "$n" "$reports")
        walls[$b]+="$wall "
        cpus[$b]+="$cpu "
        peaks[$b]+="$((kib / 1024)) "
        [[ $mode == first ]] && rm -rf "$reports"
      done
    done
    for b in "${!BINARIES[@]}"; do
      # Word splitting of the lists is meant.
      # shellcheck disable=SC2086
      wall=$(median ${walls[$b]}) cpu=$(median ${cpus[$b]}) peak=$(median ${peaks[$b]})
      label=$([[ $b == 0 ]] && echo "" || echo " (baseline)")
      printf '%6d tests, %-5s run: median wall %5d ms, CPU %5d ms, peak %4d MiB  (wall: %s; CPU: %s; MiB: %s)%s\n' \
        "$n" "$mode" "$wall" "$cpu" "$peak" "${walls[$b]% }" "${cpus[$b]% }" "${peaks[$b]% }" "$label"
      medians[$b]="$wall $cpu $peak"
      [[ $b == 0 ]] || continue
      if ((n < 100000)); then
        ((wall <= 30)) || missed=1
      else
        ((peak <= 150)) || missed=1
        ((n > 100000 || wall <= 1000)) || missed=1
      fi
    done
    if ((${#BINARIES[@]} == 2)); then
      # How many times faster (and smaller) the first executable is: unlike the times
      # themselves, a figure that compares across machines, though only roughly, since what
      # does not scale with the CPU (the disk's sync, the test child) weighs differently.
      read -r wall cpu peak <<<"${medians[0]}"
      read -r base_wall base_cpu base_peak <<<"${medians[1]}"
      awk -v n="$n" -v mode="$mode" -v w="$wall" -v c="$cpu" -v p="$peak" -v bw="$base_wall" -v bc="$base_cpu" \
        -v bp="$base_peak" 'BEGIN {
          printf "%6d tests, %-5s run: baseline / this: wall %.2fx, CPU %.2fx, peak %.2fx\n", n, mode,
            bw / (w > 0 ? w : 1), bc / (c > 0 ? c : 1), bp / (p > 0 ? p : 1) }'
    fi
    unset walls cpus peaks medians
  done
  rm -rf "$work"/reports-"$n"-next-* "$work"/warm-"$n"-*
done
((missed == 0)) || { echo "a target was missed" >&2; exit 1; }
