#!/usr/bin/env python3
"""What a start through vemod costs when the service says it is ready, against one that does not.

usage: readiness.py VEMOCTL VEMOD HELPER_CHILD [--reps N]

On a scratch store with a vemod running, times "vemoctl start NAME --no-wait" (answered once
the service is ready) of three services that run the tests' helper program: one without
readiness (ready once its process exists), one that writes a line to descriptor 3 ("fd:3"), and
one that sends READY=1 to vemod's notify socket ("notify"), each at once. Each start is followed
by a stop that is not timed; the three take turns, round after round. Prints the median and the
quartiles in microseconds. The store and vemod are gone afterwards.
"""
import argparse
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time

KINDS = (("none", ["--sleep", "600000"]),
         ("fd:3", ["--ready-fd", "3", "--sleep", "600000"]),
         ("notify", ["--notify", "READY=1", "--sleep", "600000"]))


def run(argv, env):
    r = subprocess.run(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE)
    if r.returncode != 0:
        sys.exit(f"readiness: {argv[1:]} failed: {r.stderr.decode(errors='replace')}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("vemoctl")
    ap.add_argument("vemod")
    ap.add_argument("child")
    ap.add_argument("--reps", type=int, default=200)
    a = ap.parse_args()
    scratch = tempfile.mkdtemp(prefix="vemo-ready-")
    store = os.path.join(scratch, "store")
    env = dict(os.environ, VALDORIN_VEMO_MOCK_DIR=store)
    env.pop("NOTIFY_SOCKET", None)
    daemon = None
    try:
        run([a.vemoctl, "list"], env)
        for i, (kind, args) in enumerate(KINDS):
            run([a.vemoctl, "install", f"s{i}", a.child, "--args", " ".join(args)], env)
            if kind != "none":
                run([a.vemoctl, "param", "set", f"s{i}", "AppReadiness", kind], env)
        daemon = subprocess.Popen([a.vemod, "--store", store], env=env,
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        while not os.path.exists(os.path.join(store, ".vemod.sock")):
            time.sleep(0.01)
        samples = {kind: [] for kind, _ in KINDS}
        for _ in range(a.reps):
            for i, (kind, _) in enumerate(KINDS):
                t0 = time.perf_counter_ns()
                run([a.vemoctl, "start", f"s{i}", "--no-wait"], env)
                samples[kind].append((time.perf_counter_ns() - t0) / 1000)
                run([a.vemoctl, "stop", f"s{i}"], env)
        print(f"{'vemoctl start through vemod, readiness':<44} {'median':>8} {'q1':>8} "
              f"{'q3':>8} {'runs':>6}")
        base = statistics.median(samples["none"])
        for kind, values in samples.items():
            q = statistics.quantiles(values, n=4)
            med = statistics.median(values)
            print(f"{kind:<44} {med:8.0f} {q[0]:8.0f} {q[2]:8.0f} {len(values):6d}"
                  f"   {med / base:.2f}x")
    finally:
        if daemon is not None:
            daemon.send_signal(signal.SIGTERM)
            daemon.wait()
        subprocess.run(["rm", "-rf", scratch])


if __name__ == "__main__":
    main()
