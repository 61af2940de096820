"""What the end-to-end suites of vemoctl and vemod share: waiting, and processes and files as
/proc and the file system show them."""
import os
import signal
import time

# Generous: the suites run side by side on machines that may have two cores.
WAIT = 20.0


def wait_for(pred, timeout=WAIT, step=0.02):
    """The first true value of pred() within timeout seconds, or its last value."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = pred()
        if value:
            return value
        time.sleep(step)
    return pred()


def process_state(pid):
    """The state letter of /proc/PID/stat ("S", "T", "Z", ...), or None when pid is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rpartition(")")[2].split()[0]
    except (FileNotFoundError, ProcessLookupError):  # gone before or while it was read
        return None


def running(pid):
    """Whether pid is a process that has not ended: neither gone nor a zombie."""
    return process_state(pid) not in (None, "Z")


def text_of(path):
    """The text of a file, or "" while there is none."""
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return ""


def kill_if_there(pid, sig=signal.SIGKILL):
    try:
        os.kill(pid, sig)
    except ProcessLookupError:
        pass
