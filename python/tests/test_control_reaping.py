"""Start, stop, pause and continue from a Python host, and the reaper that lets an ended
service show stopped."""
import os
import subprocess
import sys
import time

import pytest

import vemo
from vemo import ErrorCode, Status, VemoError

from conftest import is_process, process_state, recorded_pid, wait_until


def test_start_status_pause_resume_stop(store):
    svc = vemo.install("sleeper", "/bin/sleep", "60")
    svc.start()
    pid = recorded_pid(store, "sleeper")
    assert pid > 0 and svc.status() is Status.RUNNING
    assert svc.status_string() == "SERVICE_RUNNING"
    with pytest.raises(VemoError) as caught:
        svc.start()
    assert caught.value.code == ErrorCode.WRONG_STATE
    svc.pause()
    assert svc.status() is Status.PAUSED
    assert wait_until(lambda: process_state(pid) == "T")
    svc.resume()
    assert svc.status() is Status.RUNNING
    svc.stop(timeout_ms=10000)
    assert svc.status() is Status.STOPPED
    assert not is_process(pid)  # ended and reaped, by the stop itself


def test_restart_launches_a_new_process(store):
    svc = vemo.install("again", "/bin/sleep", "60")
    svc.start()
    first = recorded_pid(store, "again")
    svc.restart(timeout_ms=10000)
    second = recorded_pid(store, "again")
    assert second not in (0, first) and svc.status() is Status.RUNNING
    assert not is_process(first)
    svc.stop()


def test_a_service_whose_program_ended_shows_stopped_and_starts_again(store):
    svc = vemo.install("brief", "/bin/false")
    svc.start(wait=0)
    pid = recorded_pid(store, "brief")
    # The background reaper waits for it: no zombie is left, so every process, not just
    # this one, sees the service stopped.
    assert wait_until(lambda: not is_process(pid)), process_state(pid)
    assert svc.status() is Status.STOPPED
    assert os.waitstatus_to_exitcode(vemo.reaper.exit_status(pid)) == 1
    svc.start(wait=0)  # no "service already running"
    assert wait_until(lambda: svc.status() is Status.STOPPED)


def test_another_process_sees_the_ended_service_stopped(store):
    svc = vemo.install("seen", "/bin/true")
    svc.start(wait=0)
    pid = recorded_pid(store, "seen")
    assert wait_until(lambda: not is_process(pid))
    out = subprocess.run([os.environ.get("VEMOCTL", "vemoctl"), "status", "seen"],
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 3, out  # not running
    assert "STOPPED" in out.stdout


def test_without_the_reaper_an_ended_service_stays_a_zombie_that_shows_running(store):
    # What a Python host without the reaper saw; the test shows that the reaping above is
    # the reaper's doing.
    vemo.reaper.disable()
    svc = vemo.install("zombie", "/bin/true")
    svc.start(wait=0)
    pid = recorded_pid(store, "zombie")
    assert wait_until(lambda: process_state(pid) == "Z")
    assert svc.status() is Status.RUNNING
    assert pid not in vemo.reaper.watched()
    os.waitpid(pid, 0)
    assert svc.status() is Status.STOPPED


def test_the_reaper_never_takes_another_child(store):
    svc = vemo.install("sibling", "/bin/true")
    child = subprocess.Popen([sys.executable, "-c", "import sys; sys.exit(7)"])
    svc.start(wait=0)
    pid = recorded_pid(store, "sibling")
    assert wait_until(lambda: not is_process(pid))
    time.sleep(0.3)  # time for a wrongly greedy reaper to take the other child too
    assert child.wait(timeout=60) == 7
    assert child.pid not in vemo.reaper.watched()


def test_a_process_that_the_host_reaped_first_is_dropped(store):
    svc = vemo.install("taken", "/bin/sleep", "60")
    svc.start()
    pid = recorded_pid(store, "taken")
    assert pid in vemo.reaper.watched()
    svc.stop()  # the library's stop reaps its own child
    assert not is_process(pid)
    vemo.reaper.reap()
    assert pid not in vemo.reaper.watched()


def test_many_ended_services_are_all_reaped(store):
    names = [f"burst-{i}" for i in range(20)]
    for n in names:
        vemo.install(n, "/bin/sleep", "0.2").start(wait=0)
    pids = [recorded_pid(store, n) for n in names]
    assert wait_until(lambda: not any(is_process(p) for p in pids), timeout=30)
    assert all(s.status is Status.STOPPED for s in vemo.services())
    assert vemo.reaper.watched() == []


def test_forced_removal_of_a_running_service(store):
    svc = vemo.install("forced", "/bin/sleep", "60")
    svc.start()
    pid = recorded_pid(store, "forced")
    with pytest.raises(VemoError) as caught:
        svc.remove()
    assert caught.value.code == ErrorCode.WRONG_STATE
    svc.remove(force=True)
    assert not svc.exists()
    assert wait_until(lambda: not is_process(pid))


def test_without_pidfds_the_reaper_waits_by_pid(store, monkeypatch):
    # Kernels before 5.4 (or a Python without pidfd_open): waitpid on the pids started, at
    # each status call and from the thread twice a second.
    monkeypatch.setattr(vemo._reaper, "_HAVE_PIDFD", False)
    svc = vemo.install("old-kernel", "/bin/sleep", "0.2")
    svc.start(wait=0)
    pid = recorded_pid(store, "old-kernel")
    assert pid in vemo.reaper.watched()
    assert wait_until(lambda: not is_process(pid))  # the thread, without a status call
    assert svc.status() is Status.STOPPED and vemo.reaper.watched() == []
    svc.start(wait=0)
    pid = recorded_pid(store, "old-kernel")
    assert wait_until(lambda: svc.status() is Status.STOPPED)
    assert os.waitstatus_to_exitcode(vemo.reaper.exit_status(pid)) == 0



DAEMON_HINT = ("the program ended at once with exit code 0; if it forked into the background, "
               "run it in the foreground instead (redis-server --daemonize no, for example), "
               "or stop cannot reach it")


@pytest.mark.parametrize("exe, args, directory, said", [
    ("/bin/true", None, None, DAEMON_HINT),
    ("/bin/false", None, None, "the program ended at once with exit code 1"),
    ("/bin/sh", "-c exit${IFS}127", None, "the program ended at once with exit code 127"),
    ("/bin/sh", "-c kill$IFS-9$IFS$$", None, "the program was ended at once by signal 9"),
])
@pytest.mark.parametrize("how", ["start", "restart", "start without pidfds",
                                 "start with reaping disabled"])
def test_a_start_fails_when_its_program_ends_at_once_as_vemoctl_start_does(
        store, monkeypatch, exe, args, directory, said, how):
    svc = vemo.install("brief", exe, args)
    if directory is not None:
        svc.params["AppDirectory"] = directory
    if how == "start without pidfds":
        monkeypatch.setattr(vemo._reaper, "_HAVE_PIDFD", False)
    if how == "start with reaping disabled":
        vemo.reaper.disable()
    with pytest.raises(VemoError) as caught:
        svc.restart() if how == "restart" else svc.start()
    assert caught.value.message == f"brief: {said}"
    assert caught.value.code == ErrorCode.OTHER
    assert caught.value.function == "vemo_service_start_with"
    if how == "start with reaping disabled":
        # The end was looked at and not reaped: the host reaps its own children.
        pid = recorded_pid(store, "brief")
        assert process_state(pid) == "Z"
        os.waitpid(pid, 0)
    # Stopped by then, for every process and not only this one.
    assert svc.status() is Status.STOPPED
    out = subprocess.run([os.environ.get("VEMOCTL", "vemoctl"), "status", "brief"],
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 3, out
    assert vemo.reaper.watched() == []


@pytest.mark.parametrize("case", ["missing", "not executable", "no directory"])
@pytest.mark.parametrize("how", ["start", "restart"])
def test_a_program_that_cannot_be_run_fails_the_start_at_once_with_the_reason(
        store, scratch, case, how):
    plain = os.path.join(scratch, "plain")
    with open(plain, "w") as f:
        f.write("not a program\n")
    os.chmod(plain, 0o644)
    gone = os.path.join(scratch, "gone")
    exe, directory, said = {  # the program, AppDirectory, the library's reason
        "missing": ("/nonexistent/program", None,
                    "cannot run /nonexistent/program: No such file or directory"),
        "not executable": (plain, None, f"cannot run {plain}: Permission denied"),
        "no directory": ("/bin/sleep", gone,
                         f"cannot enter directory {gone}: No such file or directory"),
    }[case]
    if exe == plain and os.access(plain, os.X_OK):
        pytest.skip("a file system that lets root run anything")
    svc = vemo.install("bad", exe, "60")
    if directory is not None:
        svc.params["AppDirectory"] = directory
    began = time.monotonic()
    with pytest.raises(VemoError) as caught:
        svc.restart(wait=10) if how == "restart" else svc.start(wait=10)
    assert time.monotonic() - began < 5, "failed at once, not after the watch"
    assert (caught.value.message, caught.value.code, caught.value.function) == (
        said, ErrorCode.SYSTEM, "vemo_service_start_with")
    assert svc.status() is Status.STOPPED
    assert not os.path.exists(os.path.join(store, "bad", "pid"))
    assert vemo.reaper.watched() == []
    out = subprocess.run([os.environ.get("VEMOCTL", "vemoctl"), "status", "bad"],
                         capture_output=True, text=True, timeout=60)
    assert (out.returncode, out.stdout) == (3, "bad  SERVICE_STOPPED\n"), out


def open_pidfds():
    """How many pidfds this process holds."""
    count = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            count += os.readlink(f"/proc/self/fd/{fd}") == "anon_inode:[pidfd]"
        except OSError:
            pass  # the descriptor of the listing itself
    return count


def test_the_pidfd_of_a_start_is_the_reapers_alone_and_closed_once_it_has_reaped(store):
    if not vemo._reaper._HAVE_PIDFD:
        pytest.skip("no pidfds here")
    assert wait_until(lambda: open_pidfds() == 0)  # what earlier tests left is closed
    svc = vemo.install("lasting", "/bin/sleep", "60")
    svc.start()
    assert open_pidfds() == 1  # the one the start handed back, watched by the reaper
    svc.stop()
    assert wait_until(lambda: open_pidfds() == 0)
    brief = vemo.install("brief", "/bin/false")
    for disabled in (False, True):
        if disabled:
            vemo.reaper.disable()
        with pytest.raises(VemoError):
            brief.start()
        if disabled:
            pid = recorded_pid(store, "brief")
            assert pid > 0
            os.waitpid(pid, 0)  # the host's to reap
        assert wait_until(lambda: open_pidfds() == 0), f"reaping disabled: {disabled}"
    vemo.reaper.enable()
    brief.start(wait=0)
    assert wait_until(lambda: open_pidfds() == 0)


def test_a_start_watches_its_program_for_the_time_it_is_given(store):
    svc = vemo.install("lasting", "/bin/sleep", "60")
    began = time.monotonic()
    svc.start()  # 0.2 s by default
    assert time.monotonic() - began >= 0.2
    assert svc.status() is Status.RUNNING
    svc.stop()
    # A longer watch sees a later end; none at all sees none.
    late = vemo.install("late", "/bin/sleep", "0.5")
    with pytest.raises(VemoError) as caught:
        late.start(wait=5)
    assert caught.value.message == f"late: {DAEMON_HINT}"
    late.start(wait=0)
    assert late.status() is Status.RUNNING
    assert wait_until(lambda: late.status() is Status.STOPPED)
    # A wait that is no time is refused before anything is started.
    for wrong in (-0.1, float("nan"), "soon"):
        with pytest.raises((ValueError, TypeError)):
            late.start(wait=wrong)
        assert recorded_pid(store, "late") == 0 and late.status() is Status.STOPPED
