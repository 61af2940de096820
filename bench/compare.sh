#!/usr/bin/env bash
# Runs the public-interface benchmarks of two builds of vemo and prints their figures side by
# side, each with its floor (the least a caller could pay for the same work) and the ratio.
#
#   bench/compare.sh [BEFORE_BUILD [AFTER_BUILD]]
#
# BEFORE_BUILD defaults to ../before/build beside this repository (a worktree of the earlier
# commit, built with the same bench/ sources), AFTER_BUILD to this repository's build/default,
# or build/ when that has the benchmarks. Both must have been built with the benchmarks on.
#
# Environment: VEMO_BENCH_REPS (repetitions of each in-process benchmark, default 25),
# VEMO_BENCH_MIN_TIME (seconds per repetition, default 0.05), VEMO_BENCH_DRIVER_REPS (runs of
# each whole process, default 400), VEMO_BENCH_OUT (a directory to keep the raw results in).
#
# The two builds take turns, program by program, so that a noisy spell of the machine falls
# on both alike; each ratio is taken against the floor measured in the same run. Figures are
# medians.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)

default_after="$repo/build/default"
if [ ! -x "$default_after/bench/vemo_api_bench" ] && [ -x "$repo/build/bench/vemo_api_bench" ]; then
  default_after="$repo/build"
fi
before=${1:-$repo/../before/build}
after=${2:-$default_after}
reps=${VEMO_BENCH_REPS:-25}
min_time=${VEMO_BENCH_MIN_TIME:-0.05}
driver_reps=${VEMO_BENCH_DRIVER_REPS:-400}

for b in "$before" "$after"; do
  for p in bench/vemo_api_bench bench/vemo_thread_bench bench/vemo_thread_floor_bench \
           bench/vemo_process_driver tools/vemoctl/vemoctl; do
    if [ ! -x "$b/$p" ]; then
      echo "compare: $b/$p is missing: build $b with the benchmarks first" >&2
      exit 1
    fi
  done
done

if [ -n "${VEMO_BENCH_OUT:-}" ]; then
  out=$VEMO_BENCH_OUT
  mkdir -p "$out"
else
  out=$(mktemp -d)
  trap 'rm -rf "$out"' EXIT
fi

gbench=(--benchmark_format=json --benchmark_repetitions="$reps"
        --benchmark_report_aggregates_only=true --benchmark_min_time="$min_time")

say() { printf 'compare: %s\n' "$*" >&2; }

for side in before after; do
  if [ "$side" = before ]; then b=$before; else b=$after; fi
  # The size of the library's thread-local storage, which every new thread's stack pays.
  readelf -lW "$b/src/libvemo.so" 2>/dev/null | awk '$1 == "TLS" { print $6 }' >"$out/$side-tls.txt" || true
done

for side in before after; do
  if [ "$side" = before ]; then b=$before; else b=$after; fi
  say "$side: in-process calls ($b)"
  "$b/bench/vemo_api_bench" "${gbench[@]}" --benchmark_enable_random_interleaving=true \
    >"$out/$side-api.json"
done
for side in before after; do
  if [ "$side" = before ]; then b=$before; else b=$after; fi
  say "$side: thread creation"
  "$b/bench/vemo_thread_bench" "${gbench[@]}" >"$out/$side-thread.json"
  "$b/bench/vemo_thread_floor_bench" "${gbench[@]}" >"$out/$side-thread-floor.json"
done
for side in before after; do
  if [ "$side" = before ]; then b=$before; else b=$after; fi
  say "$side: whole processes"
  "$b/bench/vemo_process_driver" "$b/tools/vemoctl/vemoctl" --reps "$driver_reps" \
    >"$out/$side-process.txt"
done

python3 - "$out" "$before" "$after" <<'PY'
import json
import os
import sys

out, before_dir, after_dir = sys.argv[1:4]
TO_US = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}


def gbench(path):
    """Median in microseconds per benchmark (its name without suffixes), or the error text."""
    with open(path) as f:
        doc = json.load(f)
    res = {}
    for b in doc["benchmarks"]:
        name = b.get("run_name", b["name"]).replace("/real_time", "")
        if b.get("error_occurred"):
            res.setdefault(name, b.get("error_message", "error"))
        elif b.get("aggregate_name") == "median":
            res[name] = b["real_time"] * TO_US[b.get("time_unit", "ns")]
    return res


def process(path):
    res = {}
    with open(path) as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 5 and parts[1] != "-":
                res[parts[0]] = float(parts[1])
    return res


def tls(path):
    try:
        with open(path) as f:
            text = f.read().strip()
        return int(text, 16) if text else None
    except (OSError, ValueError):
        return None


side = {}
for s in ("before", "after"):
    api = gbench(os.path.join(out, f"{s}-api.json"))
    thr = gbench(os.path.join(out, f"{s}-thread.json"))
    thr_floor = gbench(os.path.join(out, f"{s}-thread-floor.json"))
    side[s] = {"api": api, "thread": thr, "thread_floor": thr_floor,
               "process": process(os.path.join(out, f"{s}-process.txt")),
               "tls": tls(os.path.join(out, f"{s}-tls.txt"))}


def num(v, scale=1.0):
    if v is None:
        return None
    if isinstance(v, str):
        return v
    return v / scale


def fmt(v):
    if v is None:
        return "-"
    if isinstance(v, str):
        return v.replace("pthread_create: ", "")
    if v >= 100:
        return f"{v:.0f}"
    if v >= 10:
        return f"{v:.1f}"
    return f"{v:.2f}"


def ratio(v, floor):
    if not isinstance(v, float) or not isinstance(floor, float) or floor == 0:
        return "-"
    return f"{v / floor:.2f}x"


rows = []


def row(label, get, get_floor=None, scale=1.0):
    vals = {s: num(get(side[s]), scale) for s in side}
    floors = {s: num(get_floor(side[s]), scale) if get_floor else None for s in side}
    rows.append((label, fmt(vals["before"]), fmt(vals["after"]),
                 fmt(floors["before"]), fmt(floors["after"]),
                 ratio(vals["before"], floors["before"]), ratio(vals["after"], floors["after"])))


def api(key):
    return lambda d: d["api"].get(key)


def proc(key):
    return lambda d: d["process"].get(key)


row("1 status of a running service, us", api("BM_StatusRunning"), api("BM_StatusFloor"))
row("1 status against a floor that checks the pid's identity too, us", api("BM_StatusRunning"),
    api("BM_StatusIdentityFloor"))
row("2 list of 1000, us per service", api("BM_ListJson/1000"), api("BM_ListFloor/1000"), 1000.0)
row("3 start of /bin/true (floor posix_spawn), us", api("BM_ServiceStart"), api("BM_PosixSpawn"))
row("3 start against posix_spawn with a new session and default signals, us",
    api("BM_ServiceStart"), api("BM_PosixSpawnSession"))
row("4 stop of /bin/sleep on SIGTERM, us", api("BM_ServiceStop"))
for kib in (0, 16, 32, 64):
    label = "default stack" if kib == 0 else f"{kib} KiB stack"
    key = f"BM_ThreadCreateJoin/{kib}"
    row(f"5 thread create+join, {label}, us", lambda d, k=key: d["thread"].get(k),
        lambda d, k=key: d["thread_floor"].get(k))
row("5 libvemo.so static TLS, KiB",
    lambda d: None if d["tls"] is None else d["tls"] / 1024.0)
row("6 vemoctl status NAME (floor /bin/true), us", proc("vemoctl_status"), proc("true"))
row("6 vemoctl version (floor /bin/true), us", proc("vemoctl_version"), proc("true"))
row("6 svstat DIR (floor /bin/true), us", proc("svstat"), proc("true"))
row("6 vemoctl status NAME against svstat DIR", proc("vemoctl_status"), proc("svstat"))
row("7 vemoctl status, 10 services (floor /bin/true), us", proc("vemoctl_status_all_10"),
    proc("true"))
row("7 vemoctl list, 10 services (floor /bin/true), us", proc("vemoctl_list_10"), proc("true"))
row("7 vemoctl list, 1000 services (floor /bin/true), us", proc("vemoctl_list_1000"),
    proc("true"))
row("7 vemoctl start --wait 0 (floor /bin/true), us", proc("vemoctl_start"), proc("true"))
row("7 vemoctl stop of /bin/sleep (floor /bin/true), us", proc("vemoctl_stop"), proc("true"))

head = ("figure (medians)", "before", "after", "floor(b)", "floor(a)", "before/floor",
        "after/floor")
widths = [max(len(r[i]) for r in rows + [head]) for i in range(len(head))]
print(f"before: {before_dir}")
print(f"after:  {after_dir}")
print("floors and ratios are taken in the same run as the figure they stand beside")
print()
line = "  ".join(h.ljust(widths[0]) if i == 0 else h.rjust(widths[i]) for i, h in enumerate(head))
print(line)
print("-" * len(line))
for r in rows:
    print("  ".join(c.ljust(widths[0]) if i == 0 else c.rjust(widths[i]) for i, c in enumerate(r)))
PY
