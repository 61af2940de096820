"""The package driven from several threads at once, as a threaded Python host does."""
import os
import threading
from concurrent.futures import ThreadPoolExecutor

import vemo
from vemo import Status

from conftest import is_process, recorded_pid, wait_until

THREADS = 8


def run_all(fn, count=THREADS):
    """Runs fn(i) on count threads that start together; their results, or the first error
    raised."""
    barrier = threading.Barrier(count)

    def body(i):
        barrier.wait()
        return fn(i)

    with ThreadPoolExecutor(max_workers=count) as pool:
        return list(pool.map(body, range(count)))


def test_threads_each_drive_their_own_services(store):
    def work(i):
        for round_ in range(5):
            name = f"t{i}-{round_}"
            svc = vemo.install(name, "/bin/sleep", "60", description=f"thread {i}")
            svc.params["AppThrottle"] = str(100 + i)
            assert svc.params["AppThrottle"] == str(100 + i)
            svc.start()
            assert svc.status() is Status.RUNNING
            assert name in {s.name for s in vemo.services()}
            svc.stop(timeout_ms=10000)
            assert svc.status() is Status.STOPPED
            svc.remove()
        return i

    assert run_all(work) == list(range(THREADS))
    assert vemo.services() == []


def test_the_first_calls_of_many_threads_initialise_the_library_once(store):
    vemo.install("shared", "/bin/true")
    vemo.cleanup()
    assert not vemo.initialized()
    statuses = run_all(lambda i: vemo.status("shared"))
    assert statuses == [Status.STOPPED] * THREADS
    assert vemo.initialized() and vemo.store_root() == store


def test_services_started_from_many_threads_are_all_reaped(store):
    def launch(i):
        pids = []
        for round_ in range(4):
            name = f"short-{i}-{round_}"
            vemo.install(name, "/bin/sleep", "0.1").start(wait=0)
            pids.append(recorded_pid(store, name))
        return pids

    pids = [p for batch in run_all(launch) for p in batch]
    assert all(p > 0 for p in pids)
    assert wait_until(lambda: not any(is_process(p) for p in pids), timeout=60)
    assert {s.status for s in vemo.services()} == {Status.STOPPED}


def test_a_supervised_run_beside_threads_that_control_services(store, scratch):
    out = os.path.join(scratch, "sup.log")
    with vemo.supervise("/bin/sh", ["-c", "echo$IFS+"], stdout_path=out,
                        restart_on_exit=True, throttle_ms=20) as run:
        def control(i):
            name = f"beside-{i}"
            svc = vemo.install(name, "/bin/sleep", "60")
            for _ in range(3):
                svc.start()
                svc.pause()
                svc.resume()
                svc.stop(timeout_ms=10000)
            svc.remove()
            return name

        assert len(run_all(control, count=4)) == 4
        assert run.running
    assert run.done() and run.wait(0) >= 0
    assert vemo.services() == []


def test_reports_read_while_other_threads_change_the_store(store):
    stop = threading.Event()
    errors = []

    def reader():
        while not stop.is_set():
            try:
                for s in vemo.services():
                    assert isinstance(s.status, Status)
            except vemo.VemoError as e:  # a service removed between listing and reading
                errors.append(e)

    readers = [threading.Thread(target=reader) for _ in range(3)]
    for t in readers:
        t.start()
    try:
        def writer(i):
            for n in range(20):
                svc = vemo.install(f"w{i}-{n}", "/bin/true")
                svc.set_identity(f"W {i} {n}", "x" * n)
                svc.remove()
        run_all(writer, count=4)
    finally:
        stop.set()
        for t in readers:
            t.join()
    assert errors == []
