#!/bin/sh
# Installs the build into a scratch prefix and checks what vemod brings: the program, which runs
# from there, its manual page, and a systemd unit of Type=notify that starts that very program on
# the system store, a private directory that systemd makes.
set -eu
build=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
prefix=$scratch/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
# The unit names the program where the build's prefix puts it; it is checked against that.
configured_prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
unit=$prefix/lib/systemd/system/vemod.service
[ -x "$prefix/sbin/vemod" ]
"$prefix/sbin/vemod" --version | grep -q '^vemod 1\.'
[ -f "$prefix/share/man/man8/vemod.8" ]
[ -f "$unit" ]
grep -qx 'Type=notify' "$unit"
grep -qx "ExecStart=$configured_prefix/sbin/vemod --store /var/lib/vemo" "$unit"
grep -qx 'StateDirectory=vemo' "$unit"
grep -qx 'StateDirectoryMode=0700' "$unit"
grep -qx 'KillMode=process' "$unit"
# Nothing that the services, vemod's children, would inherit as a sandbox.
if grep -E '^(Protect|Private|NoNewPrivileges|Restrict|SystemCall|CapabilityBoundingSet|MemoryDeny)' "$unit"; then
  exit 1
fi
if command -v systemd-analyze >/dev/null 2>&1; then
  # The unit's own syntax. The program it names is the configured prefix's, which may not be
  # installed, and the manual page may not be known to man here: those two findings are not.
  out=$(systemd-analyze verify "$unit" 2>&1 | grep -v 'is not executable\|Command .man ' || true)
  if [ -n "$out" ]; then
    printf '%s\n' "$out" >&2
    exit 1
  fi
fi
