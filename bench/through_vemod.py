#!/usr/bin/env python3
"""Whole-process costs of vemoctl's verbs through vemod against the same verbs with --direct.

usage: through_vemod.py VEMOCTL VEMOD [--reps N] [--services N]

On a scratch store with a vemod running, times in turns, round after round (so that a noisy
spell falls on both alike): "vemoctl start --wait 0" and "vemoctl stop" of a service that runs
/bin/sleep, through vemod and with --direct; and "vemoctl status --json" of a store of N
services (1000 by default), all running, through vemod and with --direct. Prints one line per
figure: its label, the median and the quartiles in microseconds, and the runs. The store and
vemod are gone afterwards.
"""
import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time


def timed(argv, env, ok=(0,)):
    t0 = time.perf_counter_ns()
    r = subprocess.run(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE)
    elapsed = (time.perf_counter_ns() - t0) / 1000
    if r.returncode not in ok:
        sys.exit(f"through_vemod: {argv[1:]} failed: {r.stderr.decode(errors='replace')}")
    return elapsed


def report(label, samples):
    q = statistics.quantiles(samples, n=4)
    print(f"{label:<48} {statistics.median(samples):10.0f} {q[0]:10.0f} {q[2]:10.0f} "
          f"{len(samples):6d}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("vemoctl")
    ap.add_argument("vemod")
    ap.add_argument("--reps", type=int, default=100)
    ap.add_argument("--services", type=int, default=1000)
    a = ap.parse_args()
    scratch = tempfile.mkdtemp(prefix="vemo-through-")
    store = os.path.join(scratch, "store")
    env = dict(os.environ, VALDORIN_VEMO_MOCK_DIR=store)
    env.pop("NOTIFY_SOCKET", None)
    ctl = [a.vemoctl]
    daemon = None
    try:
        subprocess.run(ctl + ["list"], env=env, check=True, stdout=subprocess.DEVNULL)
        sleep = shutil.which("sleep") or "/bin/sleep"
        subprocess.run(ctl + ["install", "one", sleep, "--args", "600"], env=env, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for i in range(a.services):
            subprocess.run(ctl + ["install", f"s{i:04d}", sleep, "--args", "600",
                                  "--start-type", "auto"],
                           env=env, check=True, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
        log = open(os.path.join(scratch, "vemod.log"), "w")
        daemon = subprocess.Popen([a.vemod, "--store", store], env=env, stdout=subprocess.DEVNULL,
                                  stderr=log, stdin=subprocess.DEVNULL)
        log.close()
        deadline = time.monotonic() + 120
        while "vemod: ready" not in open(os.path.join(scratch, "vemod.log")).read():
            if time.monotonic() > deadline or daemon.poll() is not None:
                sys.exit("through_vemod: vemod did not become ready")
            time.sleep(0.05)
        figures = {k: [] for k in ("start through vemod", "start --direct",
                                   "stop through vemod", "stop --direct",
                                   f"status --json of {a.services} through vemod",
                                   f"status --json of {a.services} --direct")}
        for _ in range(a.reps):
            for how, extra in (("through vemod", []), ("--direct", ["--direct"])):
                figures[f"start {how}"].append(timed(ctl + extra + ["start", "one", "--wait", "0"], env))
                figures[f"stop {how}"].append(timed(ctl + extra + ["stop", "one"], env))
                # 3: the stopped "one" is among them, and the first not running decides.
                figures[f"status --json of {a.services} {how}"].append(
                    timed(ctl + extra + ["status", "--json"], env, ok=(0, 3)))
        print(f"{'figure (us)':<48} {'median':>10} {'q1':>10} {'q3':>10} {'runs':>6}")
        for label, samples in figures.items():
            report(label, samples)
    finally:
        if daemon is not None and daemon.poll() is None:
            daemon.send_signal(signal.SIGTERM)
            try:
                daemon.wait(timeout=120)
            except subprocess.TimeoutExpired:
                daemon.kill()
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
