#!/usr/bin/env bash
# One entry point for a fresh machine: installs what is missing, builds, then runs the
# program (`run`), the whole test suite (`test`) or the benchmarks (`bench`).
# Works as root or as a user with sudo; does nothing slow when nothing changed.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${OMBRIX_BUILD_DIR:-$here/build}"
mode="${1:-run}"
[ $# -gt 0 ] && shift

packages=(
  g++ cmake ninja-build ccache pkg-config git curl openssl e2fsprogs bsdutils util-linux
  libboost1.81-dev libssl-dev nlohmann-json3-dev libsqlite3-dev sqlite3 zlib1g-dev libzip-dev
  libpcre2-dev libcrypt-dev libicu-dev libcli11-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-pytest python3-aiosmtpd
  clang-14 libclang-rt-14-dev
  chromium
)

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

# The web UI is built by CMake from web/; its node packages come from the lockfile.
if [ -f "$here/web/package-lock.json" ]; then
  stamp="$here/web/node_modules/.ombrix-lock"
  if [ ! -f "$stamp" ] || ! cmp -s "$here/web/package-lock.json" "$stamp"; then
    (cd "$here/web" && npm ci --no-audit --no-fund --loglevel=error)
    cp "$here/web/package-lock.json" "$stamp"
  fi
fi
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

cmake_args=(-S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo)
[ "$mode" = bench ] && cmake_args+=(-DOMBRIX_BUILD_BENCH=ON)
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -G Ninja "${cmake_args[@]}" >/dev/null
elif [ "$mode" = bench ]; then
  cmake "${cmake_args[@]}" >/dev/null
fi
cmake --build "$build" -j "$(nproc)"

case "$mode" in
  run)
    exec "$build/ombrix" "$@"
    ;;
  test)
    export NO_PROXY=127.0.0.1,localhost no_proxy=127.0.0.1,localhost
    unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY
    cd "$build"
    ctest --output-on-failure -j "$(nproc)" "$@"
    if [ -x "$here/scripts/fuzz.sh" ]; then
      "$here/scripts/fuzz.sh" short
    fi
    ;;
  bench)
    for b in "$build"/bench_*; do [ -x "$b" ] && "$b" "$@"; done
    ;;
  *)
    echo "usage: scripts/dev.sh run|test|bench [args...]" >&2
    exit 2
    ;;
esac
