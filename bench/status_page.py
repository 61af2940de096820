#!/usr/bin/env python3
"""What vemod's status page costs, with a store of N services (1000 by default), all running.

usage: status_page.py VEMOCTL VEMOD [--reps N] [--services N] [--idle SECONDS]

On a scratch store with a vemod serving --http: the time to the first byte and to the last of
/, /metrics, /api/services and one /service/NAME, each asked when the last snapshot has aged
(the loop takes a new one: "cold") and right after another request (it answers from the last:
"warm"), and each answer's size; then vemod's CPU time over --idle seconds (30 by default)
without any client, and over as long again with /metrics scraped once a second. Prints one
line per figure. The store and vemod are gone afterwards.
"""
import argparse
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def fetch(port, path):
    """(first byte us, last byte us, body bytes) of one GET over a new connection."""
    with socket.create_connection(("127.0.0.1", port)) as c:
        t0 = time.perf_counter_ns()
        c.sendall(f"GET {path} HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n".encode())
        first = None
        data = b""
        while True:
            chunk = c.recv(1 << 20)
            if first is None:
                first = time.perf_counter_ns()
            if not chunk:
                break
            data += chunk
        last = time.perf_counter_ns()
    head, _, body = data.partition(b"\r\n\r\n")
    if not head.startswith(b"HTTP/1.1 200"):
        sys.exit(f"status_page: {path}: {head[:80]!r}")
    return (first - t0) / 1000, (last - t0) / 1000, len(body)


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rpartition(")")[2].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("vemoctl")
    ap.add_argument("vemod")
    ap.add_argument("--reps", type=int, default=20)
    ap.add_argument("--services", type=int, default=1000)
    ap.add_argument("--idle", type=float, default=30)
    a = ap.parse_args()
    scratch = tempfile.mkdtemp(prefix="vemo-page-")
    store = os.path.join(scratch, "store")
    env = dict(os.environ, VALDORIN_VEMO_MOCK_DIR=store)
    env.pop("NOTIFY_SOCKET", None)
    ctl = [a.vemoctl]
    daemon = None
    port = free_port()
    try:
        subprocess.run(ctl + ["list"], env=env, check=True, stdout=subprocess.DEVNULL)
        sleep = shutil.which("sleep") or "/bin/sleep"
        for i in range(a.services):
            subprocess.run(ctl + ["install", f"s{i:04d}", sleep, "--args", "3600",
                                  "--start-type", "auto"],
                           env=env, check=True, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
        log_path = os.path.join(scratch, "vemod.log")
        with open(log_path, "w") as log:
            daemon = subprocess.Popen([a.vemod, "--store", store, "--http", str(port)], env=env,
                                      stdout=subprocess.DEVNULL, stderr=log,
                                      stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + 120
        while "vemod: ready" not in open(log_path).read():
            if time.monotonic() > deadline or daemon.poll() is not None:
                sys.exit("status_page: vemod did not become ready")
            time.sleep(0.05)
        time.sleep(2)
        print(f"{'figure':<40} {'median':>10} {'q1':>10} {'q3':>10} {'bytes':>9}")
        for path in ("/", "/metrics", "/api/services", "/service/s0500"):
            for how in ("cold", "warm"):
                firsts, lasts, size = [], [], 0
                for _ in range(a.reps):
                    if how == "cold":
                        time.sleep(0.6)  # the last snapshot is older than vemod keeps using it
                    else:
                        fetch(port, "/metrics")
                    first, last, size = fetch(port, path)
                    firsts.append(first)
                    lasts.append(last)
                for label, samples in (("first byte", firsts), ("last byte", lasts)):
                    q = statistics.quantiles(samples, n=4)
                    print(f"{path + ' ' + how + ' ' + label + ' (us)':<40} "
                          f"{statistics.median(samples):10.0f} {q[0]:10.0f} {q[2]:10.0f} "
                          f"{size:9d}")
        for how in ("idle, no client", "idle, /metrics each second"):
            before = cpu_seconds(daemon.pid)
            t0 = time.monotonic()
            scrapes = 0
            while time.monotonic() - t0 < a.idle:
                if how.endswith("second"):
                    fetch(port, "/metrics")
                    scrapes += 1
                time.sleep(max(0.0, t0 + scrapes - time.monotonic()) if scrapes else 1.0)
            used = cpu_seconds(daemon.pid) - before
            elapsed = time.monotonic() - t0
            print(f"vemod CPU, {how}: {100 * used / elapsed:.2f} % "
                  f"({used * 1000:.0f} ms in {elapsed:.0f} s"
                  + (f", {used * 1000 / scrapes:.1f} ms a scrape" if scrapes else "") + ")")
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
