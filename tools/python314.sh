#!/bin/sh
# CPython 3.14 for building and testing velmora on it (tools/test.sh runs
# the pytest suite once more there).
#
#   sh tools/python314.sh                 sets the interpreter up, once
#   sh tools/python314.sh run DIR CMD...  runs CMD with it, DIR seen at its own path
#
# Debian bookworm has no CPython 3.14, and the package mirror these machines
# reach does not serve the files of Debian's python3.14 source package (every
# version in unstable's and testing's source index answers 404), so there is
# no source to build. Unstable's binary packages are served, but they are
# built against glibc 2.38 or later, which bookworm (2.36) cannot load. So the
# interpreter is Debian's own python3.14, in a small tree of Debian unstable
# made by mmdebstrap under $VELMORA_PY314_ROOT (default
# /opt/velmora/cpython-3.14), together with what building the extension and
# running the tests need there (its compiler, libpcap, tshark, iproute2).
# Commands run in it through chroot, inside a mount namespace of their own
# (unshare), so that the mounts it needs (/proc, /dev, /sys, DIR, the host's
# CA bundle and resolver) vanish with the command, however it ends. The
# network is the host's: veth pairs made in the tree are the host's.
#
# The tree is made once: in a scratch directory beside it, moved into place
# and stamped only when its interpreter works, so an interrupted run is
# redone; a run that finds the stamp says nothing and takes no time.
set -eu
root=${VELMORA_PY314_ROOT:-/opt/velmora/cpython-3.14}
stamp="$root/.velmora-ready"
# What the tree holds besides apt: the stamp records it, so that a tree made
# with another list is made again.
packages=python3.14-dev,python3.14-venv,g++,make,libpcap-dev,tshark,iproute2,procps,ca-certificates

if [ "${1:-}" = run ]; then
  [ $# -ge 3 ] || { echo "usage: $0 run DIR CMD..." >&2; exit 2; }
  [ -f "$stamp" ] || { echo "$root is not set up: run $0 first" >&2; exit 1; }
  shift
  dir=$(cd "$1" && pwd)
  shift
  exec unshare --mount --propagation private sh -euc '
    root=$1 dir=$2; shift 2
    mount -t proc proc "$root/proc"
    mount --rbind /dev "$root/dev"
    mount --rbind /sys "$root/sys"
    [ -e "$root/etc/resolv.conf" ] || touch "$root/etc/resolv.conf"
    mount --bind /etc/resolv.conf "$root/etc/resolv.conf"
    # The host CA bundle: it may hold authorities of the local network
    # that pip has to trust.
    mount --bind /etc/ssl/certs/ca-certificates.crt "$root/etc/ssl/certs/ca-certificates.crt"
    # Local wheel directories the environment points pip at.
    for d in ${PIP_FIND_LINKS:-}; do
      if [ -d "$d" ]; then mkdir -p "$root$d"; mount --bind -o ro "$d" "$root$d"; fi
    done
    mkdir -p "$root$dir"
    mount --bind "$dir" "$root$dir"
    # The host PATH leads to programs of the host (its .venv among them).
    exec chroot "$root" env -u VIRTUAL_ENV -u PYTHONHOME \
      PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
      sh -c "cd \"\$0\" && exec \"\$@\"" "$dir" "$@"
  ' sh "$root" "$dir" "$@"
fi
[ $# -eq 0 ] || { echo "usage: $0 [run DIR CMD...]" >&2; exit 2; }

[ -f "$stamp" ] && grep -qx "packages $packages" "$stamp" && exit 0

# One set-up at a time; the second finds the first one's stamp.
mkdir -p "$(dirname "$root")"
exec 9>"$root.lock"
flock 9
[ -f "$stamp" ] && grep -qx "packages $packages" "$stamp" && exit 0

start=$(date +%s)
if ! command -v mmdebstrap >/dev/null 2>&1; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq mmdebstrap >/dev/null
fi

scratch="$root.partial"
# A scratch tree left by an interrupted run goes, unless something is still
# mounted in it (removing it then would reach into the mounted directory).
if [ -e "$scratch" ]; then
  if findmnt -rn -o TARGET | grep -q "^$scratch\(/\|$\)"; then
    echo "$scratch has mounts in it; unmount them and run again" >&2
    exit 1
  fi
  rm -rf "$scratch"
fi
log="$root.setup.log"
echo "setting up CPython 3.14 (Debian unstable) in $root; log in $log"
# Check-Valid-Until: the mirror may serve a copy of unstable whose Release
# file has run past its validity date.
if ! mmdebstrap --variant=apt --aptopt='Acquire::Check-Valid-Until "false"' \
    --include="$packages" \
    unstable "$scratch" >"$log" 2>&1; then
  tail -n 30 "$log" >&2
  echo "mmdebstrap failed (log: $log)" >&2
  exit 1
fi
if ! chroot "$scratch" python3.14 -c 'import ssl, ctypes, venv, ensurepip, sqlite3, lzma, bz2, zlib' >>"$log" 2>&1; then
  tail -n 10 "$log" >&2
  echo "the interpreter in $scratch lacks a module it needs (log: $log)" >&2
  exit 1
fi
if [ -e "$root" ]; then
  if findmnt -rn -o TARGET | grep -q "^$root\(/\|$\)"; then
    echo "$root has mounts in it; unmount them and run again" >&2
    exit 1
  fi
  rm -rf "$root"
fi
mv "$scratch" "$root"
version=$(chroot "$root" python3.14 -c 'import sys; print(sys.version.split()[0])')
printf 'CPython %s\npackages %s\n' "$version" "$packages" >"$stamp"
echo "CPython $version ready in $(( $(date +%s) - start )) s"
