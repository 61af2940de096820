"""Supervised runs on a thread of the Python host, and their stop by the context manager."""
import os
import threading
import time

import pytest

import vemo
from vemo import ErrorCode, Status, VemoError

from conftest import is_process, recorded_pid, wait_until


def lines_of(path):
    try:
        with open(path) as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


def test_a_run_returns_its_programs_exit_code(store):
    # The shell turns "exit$CODE" into "exit 3" only when env_extra reached it.
    run = vemo.supervise("/bin/sh", ["-c", "exit$CODE"], env_extra={"CODE": " 3"})
    assert run.wait(timeout=60) == 3
    assert not run.running and run.done()


def test_leaving_the_context_stops_the_run(store, scratch):
    out = os.path.join(scratch, "logs", "out.log")
    with vemo.supervise("/bin/sh", ["-c", "echo${IFS}$$;exec${IFS}sleep${IFS}60"], stdout_path=out,
                        restart_on_exit=True, stop_timeout_ms=10000) as run:
        assert wait_until(lambda: len(lines_of(out)) == 1)
        pid = int(lines_of(out)[0])
        assert run.running and is_process(pid)
    assert run.done()
    assert not is_process(pid)  # the supervisor ended and reaped its child
    assert run.wait(0) == 0  # a stopped run's result


def test_a_stop_asked_right_after_the_start_is_not_lost(store):
    # The library drops a request made before the run has begun; stop() asks again until
    # the run returns.
    for _ in range(5):
        run = vemo.supervise("/bin/sleep", "60", restart_on_exit=True)
        started = time.monotonic()
        run.stop(timeout=60)
        assert time.monotonic() - started < 30


def test_an_exception_in_the_block_stops_the_run_and_goes_on(store):
    with pytest.raises(KeyError):
        with vemo.supervise("/bin/sleep", "60") as run:
            raise KeyError("boom")
    assert run.done()


def test_the_run_relaunches_its_program(store, scratch):
    out = os.path.join(scratch, "relaunch.log")
    with vemo.supervise("/bin/sh", ["-c", "echo$IFS+"], stdout_path=out,
                        restart_on_exit=True, throttle_ms=50):
        assert wait_until(lambda: len(lines_of(out)) >= 3, timeout=60)


def test_one_run_per_process(store):
    with vemo.supervise("/bin/sleep", "60"):
        with pytest.raises(VemoError) as caught:
            vemo.supervise("/bin/sleep", "60")
        assert caught.value.code == ErrorCode.WRONG_STATE
        assert "already active" in caught.value.message
    # Once it has returned, the next one may begin.
    assert vemo.supervise("/bin/true").wait(timeout=60) == 0


def test_a_failed_run_raises_the_librarys_reason(store, scratch):
    fifo = os.path.join(scratch, "fifo.log")
    os.mkfifo(fifo)
    run = vemo.supervise("/bin/true", stdout_path=fifo)
    with pytest.raises(VemoError) as caught:
        run.wait(timeout=60)
    assert caught.value.message.startswith(f"cannot open log {fifo}")
    assert caught.value.function == "vemo_supervisor_run"
    # Leaving the context of a failed run says so too. The run is let fail first: a stop that
    # came before its launch would end it cleanly, with no launch to fail.
    with pytest.raises(VemoError):
        with vemo.supervise("/bin/true", stdout_path=fifo) as again:
            assert wait_until(again.done, timeout=60)


def test_a_run_on_the_calling_thread_is_stopped_from_another(store):
    result = {}

    def body():
        result["rc"] = vemo.Supervisor("/bin/sleep", "60", restart_on_exit=True).run()

    t = threading.Thread(target=body)
    t.start()
    time.sleep(0.3)
    while t.is_alive():
        vemo.request_stop()
        t.join(0.1)
    assert result["rc"] == 0


def test_a_dispatched_service_shows_running_in_this_process_then_stopped(store):
    svc = vemo.install("dispatched", "/bin/sleep", "60")
    with svc.dispatch() as run:
        # The dispatcher records the status, then its pid.
        assert wait_until(lambda: recorded_pid(store, "dispatched") == os.getpid())
        assert svc.status() is Status.RUNNING
        assert run.running
    assert svc.status() is Status.STOPPED
    assert recorded_pid(store, "dispatched") == 0


def test_a_dispatch_of_a_missing_service_fails(store):
    with pytest.raises(VemoError) as caught:
        vemo.run_dispatcher("ghost")
    assert caught.value.code == ErrorCode.NOT_FOUND


def test_a_run_cannot_be_started_twice(store):
    run = vemo.supervise("/bin/true")
    run.wait(timeout=60)
    with pytest.raises(RuntimeError):
        run.start()
