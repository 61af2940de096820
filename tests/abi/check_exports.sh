#!/bin/sh
# Fails when the library defines any dynamic symbol that is not a vemo_ function.
set -eu
lib=$1
all=$(nm -D --defined-only "$lib")
# "A" marks the version node (VEMO_1), which is no symbol of the code.
stray=$(printf '%s\n' "$all" | awk '$2 ~ /[B-Zb-z]/ && $3 !~ /^vemo_/ { print }')
funcs=$(printf '%s\n' "$all" | awk '$2 == "T" && $3 ~ /^vemo_/' | wc -l)
nonfunc=$(printf '%s\n' "$all" | awk '$3 ~ /^vemo_/ && $2 != "T" { print }')
if [ -n "$stray$nonfunc" ]; then
  echo "unexpected exports:"; printf '%s\n%s\n' "$stray" "$nonfunc"; exit 1
fi
[ "$funcs" -gt 0 ] || { echo "no vemo_ functions exported"; exit 1; }
echo "$funcs vemo_ functions exported, nothing else"
