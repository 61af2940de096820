"""Each test gets a store root of its own, and the library initialised on it.

The tests run against the library that VEMO_LIBRARY names (the build's, under ctest) and the
package on PYTHONPATH (the source tree's), so they test what was just built.
"""
import os
import shutil
import signal
import tempfile
import time

import pytest

import vemo

# Under the sanitizer presets the interpreter runs with the sanitizer's runtime preloaded, so
# that it can load the instrumented library; the programs the tests launch (a shell, sleep,
# vemoctl) must not inherit it.
SANITIZER_PRELOAD = os.environ.pop("LD_PRELOAD", "")


def wait_until(predicate, timeout=15.0, interval=0.01):
    """Polls predicate until it holds or timeout seconds pass; its last value."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(interval)
    return predicate()


def is_process(pid):
    """Whether pid is a process that has not been reaped: alive or a zombie."""
    return os.path.exists(f"/proc/{pid}")


def process_state(pid):
    """The state letter of /proc/PID/stat ("Z" for a zombie), or None when there is none."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rpartition(")")[2].split()[0]
    except FileNotFoundError:
        return None


def recorded_pid(root, name):
    try:
        with open(os.path.join(root, name, "pid")) as f:
            return int(f.read().strip())
    except (OSError, ValueError):
        return 0


@pytest.fixture(autouse=True)
def store(monkeypatch):
    """A fresh private store root, which the library takes up for this test alone."""
    root = tempfile.mkdtemp(prefix="vemo-py-")
    vemo.cleanup()
    monkeypatch.setenv("VALDORIN_VEMO_MOCK_DIR", root)
    vemo.init()
    vemo.reaper.enable()
    try:
        yield root
    finally:
        # Leave no process behind: end what a test left running, then drop the store.
        for name in os.listdir(root):
            pid = recorded_pid(root, name)
            if pid > 0 and pid != os.getpid():
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        vemo.reaper.reap()
        vemo.cleanup()
        shutil.rmtree(root, ignore_errors=True)


@pytest.fixture
def scratch():
    """A private directory outside the store, for logs and the like."""
    path = tempfile.mkdtemp(prefix="vemo-py-scratch-")
    try:
        yield path
    finally:
        shutil.rmtree(path, ignore_errors=True)
