#!/bin/sh
# vemoctl carries the library and the C++ runtime in itself: its dynamic section names no
# libvemo, libstdc++ or libgcc_s and no run path, and it runs from any directory.
set -eu
dynamic=$(readelf -d "$1")
if printf '%s\n' "$dynamic" | grep -E '\((RPATH|RUNPATH)\)|\[lib(vemo|stdc\+\+|gcc_s)\.so'; then
  echo "check_linkage: $1 must not carry the entries above" >&2
  exit 1
fi
cd / && env -u LD_LIBRARY_PATH "$1" version >/dev/null
