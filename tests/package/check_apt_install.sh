#!/usr/bin/env bash
# Installs the Debian packages into a fresh Debian 12 (a debootstrap minbase root) with the one
# command of the README, `apt-get install ./*.deb`, and runs there what they installed: vemoctl
# on a store of its own through a service's whole life, and vemod. Takes half a minute or more
# and some 40 MB from the mirror, so it is run by hand rather than by ctest:
#   tests/package/check_apt_install.sh [DEB_DIR]
# Without DEB_DIR the packages are built with scripts/package in a scratch build. The root is
# made in a scratch folder under $VEMO_ROOTS_DIR (default /var/tmp) and removed at the end.
# Needs root, debootstrap and the Debian mirror of this system's apt configuration; without one
# of them it says which and exits 77.
set -euo pipefail
src=$(realpath "$(dirname "$0")/../..")

say() { printf 'check_apt_install: %s\n' "$*"; }
fail() { say "$*" >&2; exit 1; }
skip() { say "skipped: $*"; exit 77; }

[ "$(id -u)" -eq 0 ] || skip "debootstrap and chroot need root"
command -v debootstrap >/dev/null 2>&1 || skip "debootstrap is not installed (apt-get install debootstrap)"
codename=$(. /etc/os-release 2>/dev/null && echo "${VERSION_CODENAME:-}")
mirror=$(apt-get indextargets --no-release-info --format '$(REPO_URI) $(RELEASE)' 2>/dev/null |
         awk -v release="$codename" '$2 == release { print $1; exit }')
grep -qi '^ID=debian' /etc/os-release 2>/dev/null && [ -n "$mirror" ] ||
  skip "found no Debian mirror in this system's apt configuration"

parent=${VEMO_ROOTS_DIR:-/var/tmp}
mkdir -p "$parent"
scratch=$(mktemp -d "$parent/vemo-fresh-root.XXXXXX")
root=$scratch/root
clean_up() {
  if mountpoint -q "$root/proc" 2>/dev/null; then umount "$root/proc" || true; fi
  rm -rf "$scratch"
}
trap clean_up EXIT

if [ "$#" -ge 1 ]; then
  debs=$(realpath "$1")
else
  say "building the packages with scripts/package"
  "$src/scripts/package" "$scratch/build" >"$scratch/package.log" 2>&1 ||
    { cat "$scratch/package.log" >&2; fail "scripts/package failed"; }
  debs=$scratch/build/packages
fi
ls "$debs"/*.deb >/dev/null 2>&1 || fail "no packages in $debs"

say "making a Debian 12 minbase root from $mirror"
start=$(date +%s)
if ! debootstrap --variant=minbase bookworm "$root" "$mirror" >"$scratch/debootstrap.log" 2>&1; then
  tail -n 20 "$scratch/debootstrap.log" >&2
  if grep -Eqi "couldn't download|failed getting release|unable to (fetch|connect)|temporary failure" \
     "$scratch/debootstrap.log"; then
    skip "debootstrap could not reach $mirror"
  fi
  fail "debootstrap failed"
fi
made=$(($(date +%s) - start))

# The packages as a user has them: in a folder of their own, installed with the README's command.
mkdir -m 0755 "$root/root/debs"
install -m 0644 "$debs"/*.deb "$root/root/debs/"
mount -t proc proc "$root/proc"
in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root "$@"; }
start=$(date +%s)
in_root apt-get update -qq >"$scratch/apt.log" 2>&1 || { cat "$scratch/apt.log" >&2; fail "apt-get update failed"; }
if ! in_root sh -c 'cd /root/debs && DEBIAN_FRONTEND=noninteractive apt-get install -y ./*.deb' \
     >>"$scratch/apt.log" 2>&1; then
  cat "$scratch/apt.log" >&2
  fail "apt-get install ./*.deb failed in a fresh Debian 12"
fi
installed=$(($(date +%s) - start))
for pkg in libvemo1 libvemo-dev vemoctl; do
  in_root dpkg-query -W -f '${Status}\n' "$pkg" | grep -qx 'install ok installed' ||
    fail "$pkg is not installed"
done

version=$(in_root dpkg-query -W -f '${Version}' vemoctl)
in_root vemoctl version | grep -q "$version" || fail "vemoctl version says: $(in_root vemoctl version)"
in_root /usr/sbin/vemod --version | grep -q "^vemod $version" || fail "vemod --version"
store=/root/store
in_root mkdir -m 0700 "$store"
ctl() { in_root env VALDORIN_VEMO_MOCK_DIR="$store" vemoctl "$@"; }
ctl install fresh /bin/sleep --args 30 --log /tmp >/dev/null
ctl start fresh >/dev/null
ctl status fresh >/dev/null || fail "the installed vemoctl: fresh is not running"
ctl stop fresh >/dev/null
ctl remove fresh >/dev/null
in_root test -f /usr/lib/systemd/user/vemod.service || fail "no user unit"
say "vemoctl $version installed with apt-get install ./*.deb ($(cd "$debs" && ls *.deb | paste -sd' '))"
say "ok: debootstrap ${made}s, apt-get update and install ${installed}s"
