#!/usr/bin/env bash
# Runs a checkout's set-up as a brand-new Debian 12 machine would: a minimal Debian 12 root made
# with debootstrap (from the Debian mirror that this machine's apt uses), the checkout cloned
# into it, and a command run there under chroot (as root).
#
# Slow (a whole Debian, the packages and a build): run by hand, not in CI, e.g.
#   sudo tools/fresh-debian12.sh --fresh .
#
#   fresh-debian12 [--root DIR] [--fresh] [--serve PORT] CHECKOUT [COMMAND...]
#
# Without COMMAND it runs `bash scripts/dev.sh run --serve --port PORT` (PORT 4990 unless given)
# in an empty folder inside the root and waits, up to 45 minutes, until the program answers an
# HTTP request for /api/health on 127.0.0.1:PORT with any status (a new instance serves its
# setup wizard); then it stops it and prints the time it took. With COMMAND it runs that
# command in the cloned checkout and passes on its exit status. The root (DIR, default /var/tmp/fresh-debian12) is made once and reused,
# so what a first run installed stays: give --fresh to start again from a bare Debian. Needs
# debootstrap (Debian package) and root. This machine's network may re-sign TLS with its own
# authority: its CA bundle is copied in, so that npm and curl inside trust what they trust here.
set -euo pipefail

root=/var/tmp/fresh-debian12 port=4990 fresh=0
while [ $# -gt 0 ]; do
  case "$1" in
    --root) root=$2; shift 2 ;;
    --serve) port=$2; shift 2 ;;
    --fresh) fresh=1; shift ;;
    -h|--help) sed -n '2,18p' "$0"; exit 0 ;;
    *) break ;;
  esac
done
[ $# -ge 1 ] || { echo "usage: fresh-debian12 [--root DIR] [--fresh] [--serve PORT] CHECKOUT [COMMAND...]" >&2; exit 2; }
checkout=$(cd "$1" && pwd); shift
[ "$(id -u)" -eq 0 ] || { echo "fresh-debian12 needs root" >&2; exit 2; }
command -v debootstrap >/dev/null || DEBIAN_FRONTEND=noninteractive apt-get install -y -qq debootstrap >/dev/null

# The Debian mirror this machine's apt uses (deb822 sources or the one-line list).
mirror=$(sed -n 's/^URIs: *\([^ ]*\/debian\)$/\1/p' /etc/apt/sources.list.d/*.sources 2>/dev/null | head -n 1)
[ -n "$mirror" ] || mirror=$(awk '$1=="deb" && $3 ~ /bookworm$/ {print $2; exit}' /etc/apt/sources.list 2>/dev/null)
[ -n "$mirror" ] || { echo "no Debian mirror found in this machine's apt sources" >&2; exit 2; }

mounted=()
cleanup() {
  local m
  for m in "${mounted[@]}"; do umount -R "$m" 2>/dev/null || umount -l "$m" 2>/dev/null || true; done
}
trap cleanup EXIT

if [ "$fresh" = 1 ] && [ -d "$root" ]; then
  for m in proc sys dev; do umount -R "$root/$m" 2>/dev/null || true; done
  rm -rf --one-file-system "$root"
fi
if [ ! -x "$root/bin/bash" ]; then
  echo "== making a minimal Debian 12 root in $root from $mirror"
  debootstrap --variant=minbase bookworm "$root" "$mirror" >"$root.debootstrap.log" 2>&1 \
    || { tail -n 20 "$root.debootstrap.log"; exit 1; }
fi
cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
cp /etc/ssl/certs/ca-certificates.crt "$root/root/host-ca.crt"
mkdir -p "$root/usr/local/share/ca-certificates"
cp /usr/local/share/ca-certificates/*.crt "$root/usr/local/share/ca-certificates/" 2>/dev/null || true
for m in proc sys dev; do
  case $m in proc) mount -t proc proc "$root/proc" ;; *) mount --rbind "/$m" "$root/$m"; mount --make-rslave "$root/$m" ;; esac
  mounted+=("$root/$m")
done

rm -rf "$root/root/checkout" "$root/root/instance"
git clone -q "$checkout" "$root/root/checkout"
mkdir -p "$root/root/instance"
envs=(HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
      NODE_EXTRA_CA_CERTS=/root/host-ca.crt LANG=C.UTF-8 CI=true)

if [ $# -gt 0 ]; then
  start=$SECONDS
  set +e
  chroot "$root" /usr/bin/env -i "${envs[@]}" /bin/bash -c 'cd /root/checkout && exec "$@"' _ "$@"
  rc=$?
  echo "== $* ended with $rc after $((SECONDS - start)) s"
  exit $rc
fi

log="$root.serve.log"
start=$SECONDS
setsid chroot "$root" /usr/bin/env -i "${envs[@]}" /bin/bash -c \
  "cd /root/instance && exec bash /root/checkout/scripts/dev.sh run --serve --port $port" >"$log" 2>&1 &
pid=$!
ok=0
while [ $((SECONDS - start)) -lt 2700 ] && kill -0 "$pid" 2>/dev/null; do
  code=$(curl -s -o /dev/null -w '%{http_code}' -m 2 "http://127.0.0.1:$port/api/health" || true)
  [ -n "$code" ] && [ "$code" != 000 ] && { ok=1; break; }
  sleep 5
done
took=$((SECONDS - start))
kill -TERM -- "-$pid" 2>/dev/null || true
for _ in $(seq 1 20); do kill -0 "$pid" 2>/dev/null || break; sleep 0.5; done
kill -KILL -- "-$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true
if [ "$ok" = 1 ]; then
  echo "== a fresh Debian 12 set up, built and served on port $port in ${took} s (log: $log)"
  exit 0
fi
echo "== no answer on port $port after ${took} s; the last lines of $log:"
tail -n 25 "$log"
exit 1
