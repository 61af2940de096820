#!/bin/sh
# Installs the built library and tool into a scratch prefix, then builds and runs two consumers of the
# installed copy: one through pkg-config, one through find_package(vemo).
set -eu
build=$1
cc=$2
here=$(cd "$(dirname "$0")" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
prefix=$scratch/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null

libdir=$(dirname "$(find "$prefix" -name vemo.pc)")
export PKG_CONFIG_PATH=$libdir
"$cc" -std=c99 -Wall -Werror -o "$scratch/pc_consumer" "$here/consumer.c" $(pkg-config --cflags --libs vemo)
LD_LIBRARY_PATH=$prefix/lib:$(dirname "$libdir") "$scratch/pc_consumer"

cmake -S "$here" -B "$scratch/cmake-build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$scratch/cmake-build" >/dev/null
"$scratch/cmake-build/cmake_consumer"

# The installed tool finds the installed library through its run path.
"$prefix/bin/vemoctl" version
[ -f "$prefix/share/man/man1/vemoctl.1" ] && [ -f "$prefix/share/bash-completion/completions/vemoctl" ]
