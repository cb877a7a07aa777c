#!/usr/bin/env bash
# One entry point for a fresh machine: installs what is missing, builds, then runs the
# program (`run`), the whole test suite (`test`) or the benchmarks (`bench`).
# Works as root or as a user with sudo; does nothing slow when nothing changed.
#
# `test` builds and runs the whole suite three times, each build in its own folder beside
# the plain one: plain first (an ordinary failure shows fast), then ASan + UBSan
# (<build>-asan), then TSan (<build>-tsan); then a short fuzzing run (<build>-fuzz).
# OMBRIX_TEST_BUILD=plain, asan or tsan runs only that build's suite, without fuzzing.
# OMBRIX_BUILD_DIR sets the plain build folder (default: build/ in the checkout).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${OMBRIX_BUILD_DIR:-$here/build}"
build="${build%/}"
mode="${1:-run}"
[ $# -gt 0 ] && shift

# What building and serving need; `run` installs only these.
packages=(
  g++ cmake ninja-build ccache pkg-config git curl openssh-client
  libboost1.81-dev libssl-dev nlohmann-json3-dev libsqlite3-dev zlib1g-dev libzip-dev libbrotli-dev
  libpcre2-dev libcrypt-dev libicu-dev libcli11-dev libfmt-dev
  python3
)
# What the suites, the benchmarks and the fuzzing add: the test libraries, the programs the
# tests start as peers, the sanitizer and fuzzing tool chain and the browser of the UI tests.
test_packages=(
  openssl unzip e2fsprogs bsdutils util-linux sqlite3
  libgtest-dev libgmock-dev libbenchmark-dev
  python3-pytest python3-aiosmtpd
  prometheus
  clang-14 libclang-rt-14-dev clang-format
  chromium
)
[ "$mode" = run ] || packages+=("${test_packages[@]}")

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# Node may come from another packager (with npm inside); only a machine without it takes Debian's.
command -v npm >/dev/null 2>&1 || missing+=(nodejs npm)
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  as_root env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  # Boost 1.74 headers would shadow 1.81; the trailing '-' removes them.
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" libboost1.74-dev-
fi

# The web UI's build tools need Node.js 20.19 or later; Debian 12 carries 18. When the node on
# PATH is missing or older, the registry's own Node package for this machine (node-linux-<arch>,
# which holds the official binary) is unpacked into .tools/node of the checkout, once, and put
# first on PATH for everything below: the fixtures' npm, the build and the tests. npm stays
# Debian's (or whichever is on PATH); it starts through `env node` and so runs on it too.
node_wanted=22
node_ok() {
  local v
  v=$("$1" --version 2>/dev/null) || return 1
  v=${v#v}
  local major=${v%%.*} rest=${v#*.}
  local minor=${rest%%.*}
  [ "$major" -gt 20 ] || { [ "$major" -eq 20 ] && [ "$minor" -ge 19 ]; }
}
local_node="$here/.tools/node"
if ! node_ok "$local_node/bin/node" && ! { command -v node >/dev/null 2>&1 && node_ok node; }; then
  case "$(dpkg --print-architecture)" in
    amd64) node_arch=x64 ;;
    arm64) node_arch=arm64 ;;
    *) echo "No Node.js 20.19 or later on PATH, and the npm registry has none for $(dpkg --print-architecture); install one and run again." >&2; exit 1 ;;
  esac
  node_tmp=$(mktemp -d)
  (cd "$node_tmp" && npm pack --silent --no-audit --no-fund "node-linux-$node_arch@$node_wanted" >/dev/null)
  rm -rf "$local_node" && mkdir -p "$local_node"
  tar -xzf "$node_tmp"/node-linux-*.tgz -C "$local_node" --strip-components=1
  rm -rf "$node_tmp"
  node_ok "$local_node/bin/node" || { echo "The Node.js unpacked into $local_node does not run." >&2; exit 1; }
fi
if node_ok "$local_node/bin/node"; then
  export PATH="$local_node/bin:$PATH"
  echo "Node.js: $("$local_node/bin/node" --version) from the npm registry in $local_node (the one on PATH is missing or older than 20.19)"
fi

# The test fixtures' packages: only the suites use them.
if [ "$mode" != run ]; then
  # Node packages of a test fixture from its lockfile, again only when the lockfile changed.
  fixture_npm_ci() {
    local stamp="$1/node_modules/.ombrix-lock"
    if [ ! -f "$stamp" ] || ! cmp -s "$1/package-lock.json" "$stamp"; then
      (cd "$1" && npm ci --no-audit --no-fund --loglevel=error)
      cp "$1/package-lock.json" "$stamp"
    fi
  }
  # The Playwright fixture the executor tests run; its packages download no browser.
  fixture_npm_ci "$here/tests/fixtures/playwright"
  # The Allure command line the Allure report tests run; it needs a Java runtime.
  if ! command -v java >/dev/null 2>&1; then
    as_root env DEBIAN_FRONTEND=noninteractive apt-get update -qq
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends openjdk-17-jre-headless
  fi
  fixture_npm_ci "$here/tests/fixtures/allure"
fi

# ccache keys on paths relative to the checkout, so a fresh clone in another folder (as CI
# makes) reuses what an earlier build of the same sources compiled.
export CCACHE_BASEDIR="$here" CCACHE_NOHASHDIR=1

# Configures a build folder once (the web UI's node packages are installed by the build
# itself, into the folder), then builds it. Arguments after the folder are CMake options.
# `run` configures a new folder without the test binary and builds only the program; the
# other modes switch the tests on in a folder that `run` made.
build_folder() {
  local dir="$1"
  shift
  # A folder configured before .tools/node came keeps its old node: name the current one.
  local node_args=(-DOMBRIX_NODE="$(command -v node)" -DOMBRIX_NPM="$(command -v npm)")
  local tests=ON target=()
  if [ "$mode" = run ]; then tests=OFF target=(--target ombrix); fi
  if [ ! -x "$dir/ombrix" ]; then
    echo "First build in $dir: about $(first_build_minutes "$@") minutes on $(nproc) cores; later builds take seconds."
  fi
  if [ ! -f "$dir/CMakeCache.txt" ]; then
    cmake -G Ninja -S "$here" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOMBRIX_BUILD_TESTS="$tests" \
      "${node_args[@]}" "$@" >/dev/null
  elif ! grep -qxF "OMBRIX_NODE:FILEPATH=$(command -v node)" "$dir/CMakeCache.txt" ||
    { [ "$tests" = ON ] && ! grep -qx 'OMBRIX_BUILD_TESTS:BOOL=ON' "$dir/CMakeCache.txt"; }; then
    local test_args=()
    [ "$tests" = ON ] && test_args=(-DOMBRIX_BUILD_TESTS=ON)
    cmake -S "$here" -B "$dir" "${node_args[@]}" "${test_args[@]}" >/dev/null
  fi
  cmake --build "$dir" -j "$(nproc)" "${target[@]}"
}

# A cold build's length from the compiler time it needs (measured in cold builds of this
# project: some 37 CPU minutes for the program, 46 more for its test binary; the sanitizer
# folders compile in batches, 54 minutes in all with ASan + UBSan and 25 with TSan), spread
# over the cores and rounded up, plus a minute for the web UI and the links.
first_build_minutes() {
  local cpu_minutes=$program_cpu_minutes
  [ "$mode" = run ] || cpu_minutes=$((program_cpu_minutes + tests_cpu_minutes))
  case " $* " in
    *" -DOMBRIX_SANITIZE=address "*) cpu_minutes=54 ;;
    *" -DOMBRIX_SANITIZE=thread "*) cpu_minutes=25 ;;
  esac
  echo $(((cpu_minutes + $(nproc) - 1) / $(nproc) + 1))
}
program_cpu_minutes=37
tests_cpu_minutes=46

# Builds one folder and runs its whole suite, with the wall time of both.
test_build() {
  local name="$1" dir="$2"
  shift 2
  local start=$SECONDS
  echo "== $name build: $dir"
  build_folder "$dir" "$@"
  (cd "$dir" && ctest --output-on-failure -j "$(nproc)" "${ctest_args[@]}")
  echo "== $name build: built and tested in $((SECONDS - start)) s"
}

case "$mode" in
  run)
    build_folder "$build"
    exec "$build/ombrix" "$@"
    ;;
  test)
    selected="${OMBRIX_TEST_BUILD:-}"
    case "$selected" in
      "" | plain | asan | tsan) ;;
      *)
        echo "OMBRIX_TEST_BUILD is '$selected'; it takes plain, asan or tsan (unset: all three)." >&2
        exit 2
        ;;
    esac
    export NO_PROXY=127.0.0.1,localhost no_proxy=127.0.0.1,localhost
    unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY
    ctest_args=("$@")
    if [ -z "$selected" ] || [ "$selected" = plain ]; then
      test_build plain "$build"
    fi
    if [ -z "$selected" ] || [ "$selected" = asan ]; then
      test_build asan "$build-asan" -DOMBRIX_SANITIZE=address
    fi
    if [ -z "$selected" ] || [ "$selected" = tsan ]; then
      test_build tsan "$build-tsan" -DOMBRIX_SANITIZE=thread
    fi
    if [ -z "$selected" ] && [ -x "$here/scripts/fuzz.sh" ]; then
      OMBRIX_BUILD_DIR="$build" "$here/scripts/fuzz.sh" short
    fi
    ;;
  bench)
    if [ -f "$build/CMakeCache.txt" ] && ! grep -q '^OMBRIX_BUILD_BENCH:BOOL=ON$' "$build/CMakeCache.txt"; then
      cmake -S "$here" -B "$build" -DOMBRIX_BUILD_BENCH=ON >/dev/null
    fi
    build_folder "$build" -DOMBRIX_BUILD_BENCH=ON
    for b in "$build"/bench_*; do [ -x "$b" ] && "$b" "$@"; done
    ;;
  *)
    echo "usage: scripts/dev.sh run|test|bench [args...]" >&2
    exit 2
    ;;
esac
