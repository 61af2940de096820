#!/bin/sh
# A small service: writes a line a second. Given a number N, it exits with code 3 after N
# lines, so that a supervised run shows its restart delay.
n=0
while :; do
  n=$((n + 1))
  echo "$(date +%H:%M:%S.%3N) tick $n (pid $$)"
  if [ -n "${1:-}" ] && [ "$n" -ge "$1" ]; then
    echo "ticker: giving up after $n ticks" >&2
    exit 3
  fi
  sleep 1
done
