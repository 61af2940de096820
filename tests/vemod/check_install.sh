#!/bin/sh
# Installs the build into a scratch prefix and checks what vemod brings: the program, which runs
# from there, its manual page, and a systemd unit of Type=notify that starts that very program on
# the system store, a private directory that systemd makes; and a user unit, for systemctl
# --user, that starts it on the user's own store, which systemd makes private too.
set -eu
build=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
prefix=$scratch/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
# The unit names the program where the build's prefix puts it; it is checked against that.
configured_prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
unit=$prefix/lib/systemd/system/vemod.service
user_unit=$prefix/lib/systemd/user/vemod.service
[ -x "$prefix/sbin/vemod" ]
"$prefix/sbin/vemod" --version | grep -q '^vemod 1\.'
[ -f "$prefix/share/man/man8/vemod.8" ]
[ -f "$unit" ]
grep -qx 'Type=notify' "$unit"
grep -qx "ExecStart=$configured_prefix/sbin/vemod --store /var/lib/vemo" "$unit"
grep -qx 'StateDirectory=vemo' "$unit"
grep -qx 'StateDirectoryMode=0700' "$unit"
grep -qx 'KillMode=process' "$unit"
[ -f "$user_unit" ]
grep -qx 'Type=notify' "$user_unit"
grep -qx "ExecStart=$configured_prefix/sbin/vemod --store %S/vemo" "$user_unit"
grep -qx 'StateDirectory=vemo' "$user_unit"
grep -qx 'StateDirectoryMode=0700' "$user_unit"
grep -qx 'KillMode=process' "$user_unit"
grep -qx 'WantedBy=default.target' "$user_unit"
# Nothing that the services, vemod's children, would inherit as a sandbox.
if grep -E '^(Protect|Private|NoNewPrivileges|Restrict|SystemCall|CapabilityBoundingSet|MemoryDeny)' \
     "$unit" "$user_unit"; then
  exit 1
fi
# The units' own syntax. The program they name is the configured prefix's, which may not be
# installed, and the manual page may not be known to man here: those two findings are not. A
# user manager's checks need a runtime directory, a scratch one here.
verify() {
  out=$("$@" 2>&1 | grep -v 'is not executable\|Command .man ' || true)
  if [ -n "$out" ]; then
    printf '%s\n' "$out" >&2
    exit 1
  fi
}
if command -v systemd-analyze >/dev/null 2>&1; then
  verify systemd-analyze verify "$unit"
  mkdir -m 0700 "$scratch/run"
  verify env XDG_RUNTIME_DIR="$scratch/run" systemd-analyze verify --user "$user_unit"
else
  echo "check_install: systemd-analyze is not installed: the units' syntax is not checked"
fi
