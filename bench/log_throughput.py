#!/usr/bin/env python3
"""Log throughput through vemod's pipes against the same program writing its log itself.

usage: log_throughput.py VEMOCTL VEMOD HELPER_CHILD [--bytes N] [--reps N] [--dir DIR]

The helper child writes N bytes (1 GB by default) of numbered lines of 100 bytes on standard
output. Direct: the child's standard output is the log file itself, as the library's own start
gives it. Through vemod: the child is a service with that log as AppStdout (AppRotateFiles 1,
AppRotateBytes 256 MiB, so rotation is part of the run), started by "vemoctl start" while a vemod
runs; the time runs from the start request until the log and its rotated copies hold all N
bytes. Turns alternate, round after round. While the service writes, the resident memory of
vemod and of the service's log writer is sampled every 20 ms. Prints the median throughput of
each, their ratio, and the memory figures. The scratch directory is removed afterwards.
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

WIDTH = 100


def rss_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except (FileNotFoundError, ProcessLookupError):
        pass
    return None


def writer_of(vemod_pid):
    """The log writer that vemod spawned (its child named vemod-log), or None."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except (FileNotFoundError, ProcessLookupError):
            continue
        comm = stat[stat.index("(") + 1:stat.rindex(")")]
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        if comm == "vemod-log" and ppid == vemod_pid:
            return int(entry)
    return None


def written(logs):
    total = 0
    for name in os.listdir(logs):
        try:
            total += os.path.getsize(os.path.join(logs, name))
        except FileNotFoundError:
            pass
    return total


def clear(logs):
    for name in os.listdir(logs):
        os.unlink(os.path.join(logs, name))


def direct(child, count, logs):
    clear(logs)
    with open(os.path.join(logs, "chat.out.log"), "ab") as out:
        t0 = time.perf_counter()
        subprocess.run([child, "--lines", str(count), str(WIDTH)], stdout=out, check=True)
        return time.perf_counter() - t0


def through_vemod(vemoctl, env, vemod_pid, count, logs, memory):
    clear(logs)
    total = count * WIDTH
    t0 = time.perf_counter()
    subprocess.run([vemoctl, "start", "chat", "--wait", "0"], env=env, check=True,
                   stdout=subprocess.DEVNULL)
    writer = None
    next_sample = 0.0
    while written(logs) < total:
        now = time.perf_counter()
        if now >= next_sample:
            writer = writer or writer_of(vemod_pid)
            memory.append((written(logs) / total, rss_kib(vemod_pid),
                           rss_kib(writer) if writer else None))
            next_sample = now + 0.02
        time.sleep(0.001)
    return time.perf_counter() - t0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("vemoctl")
    ap.add_argument("vemod")
    ap.add_argument("child")
    ap.add_argument("--bytes", type=int, default=10**9)
    ap.add_argument("--reps", type=int, default=5)
    ap.add_argument("--dir", default=None)
    a = ap.parse_args()
    # vemod works from "/": every program is named by its absolute path.
    a.vemoctl, a.vemod, a.child = map(os.path.abspath, (a.vemoctl, a.vemod, a.child))
    scratch = tempfile.mkdtemp(prefix="vemo-logs-", dir=a.dir)
    store = os.path.join(scratch, "store")
    logs = os.path.join(scratch, "logs")
    os.mkdir(logs)
    env = dict(os.environ, VALDORIN_VEMO_MOCK_DIR=store)
    env.pop("NOTIFY_SOCKET", None)
    count = a.bytes // WIDTH
    vemod = None
    try:
        subprocess.run([a.vemoctl, "install", "chat", a.child, "--args",
                        f"--lines {count} {WIDTH}"], env=env, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for key, value in (("AppStdout", os.path.join(logs, "chat.out.log")),
                           ("AppRotateFiles", "1"), ("AppRotateBytes", str(256 << 20))):
            subprocess.run([a.vemoctl, "param", "set", "chat", key, value], env=env, check=True)
        vemod = subprocess.Popen([a.vemod, "--store", store], env=env,
                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=open(os.path.join(scratch, "vemod.log"), "w"))
        while not os.path.exists(os.path.join(store, ".vemod.sock")):
            time.sleep(0.01)
        time.sleep(0.2)
        times_direct, times_vemod, memory = [], [], []
        for _ in range(a.reps):
            times_direct.append(direct(a.child, count, logs))
            times_vemod.append(through_vemod(a.vemoctl, env, vemod.pid, count, logs, memory))
            # The service has ended; vemod has seen it before the next start.
            time.sleep(0.3)
        mb = count * WIDTH / 1e6
        d = mb / statistics.median(times_direct)
        v = mb / statistics.median(times_vemod)
        print(f"{'direct (the program writes its file)':<44} {d:8.0f} MB/s  "
              f"{' '.join(f'{mb / t:.0f}' for t in times_direct)}")
        print(f"{'through vemod (pipe, writer, rotation)':<44} {v:8.0f} MB/s  "
              f"{' '.join(f'{mb / t:.0f}' for t in times_vemod)}")
        print(f"{'ratio vemod / direct':<44} {v / d:8.2f}")
        for label, k in (("vemod RSS KiB", 1), ("log writer RSS KiB", 2)):
            samples = [(m[0], m[k]) for m in memory if m[k] is not None]
            if not samples:
                continue
            early = [r for p, r in samples if p < 0.2]
            late = [r for p, r in samples if p >= 0.8]
            print(f"{label:<44} first fifth {max(early) if early else '-'}, last fifth "
                  f"{max(late) if late else '-'}, most {max(r for _, r in samples)}, "
                  f"least {min(r for _, r in samples)}")
    finally:
        if vemod is not None:
            vemod.send_signal(signal.SIGTERM)
            vemod.wait(timeout=60)
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
