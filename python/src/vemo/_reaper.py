"""Reaping the services that this process started.

``vemo_service_start_with`` launches a service as a child of the calling process (and hands
back its pid and a pidfd of it; ``vemo_service_start`` launches it the same way). When its
program ends, the child stays a zombie until its parent waits for it, and the library's liveness
probe counts a zombie as alive: the service goes on showing ``RUNNING``, here and in every
other process, and a new start is refused as "service already running". A C host reaps its
children in its own SIGCHLD handling; a Python host usually has none.

So every service that this package starts (:func:`vemo.start`, :func:`vemo.restart`,
:meth:`vemo.Service.start`) is handed to :data:`reaper`, which waits for that process, and
that process only, to end:

- A background thread (a daemon, started with the first service) sleeps in ``poll`` on a
  pidfd of each process and reaps it with ``waitid(P_PIDFD, ...)`` as soon as it ends. It
  installs no SIGCHLD handler and never waits for any other child, so ``subprocess`` and
  the host's own children are left alone, and a pid that the system has since handed to
  another process can never be reaped by mistake.
- Where the kernel has no pidfds, each status and report call of this package first reaps
  with ``waitpid(pid, WNOHANG)`` the processes it started, and the thread looks twice a
  second.

A start hands over the pidfd that the library gave back with the pid, and watches its program
for a short while (:func:`vemo.start`'s ``wait``) through :meth:`Reaper.wait`, which waits for
the reaping of that one process, and fails when it ends within that time. With reaping
disabled, :meth:`Reaper.peek` looks at the end through that pidfd without reaping, as
``waitid`` with ``WNOWAIT`` does, and leaves the process to the host.

A host that reaps its children itself (a SIGCHLD handler with ``waitpid(-1)``, or SIGCHLD set
to ``SIG_IGN``) can call :meth:`Reaper.disable`; a process that the host reaped first is
simply dropped. Services started by other processes are theirs to reap, and a supervised run
(:func:`vemo.supervise`, :meth:`vemo.Service.dispatch`) reaps its own child.
"""

from __future__ import annotations

import os
import select
import threading
import time
from typing import Dict, List, Optional, Tuple

_HAVE_PIDFD = hasattr(os, "pidfd_open") and hasattr(os, "P_PIDFD")
_FALLBACK_POLL_MS = 500
_EXITS_KEPT = 1024  # wait statuses remembered, the oldest forgotten first
_LOOK_S = 0.01  # how often a wait looks again where no pidfd tells of the end


class Reaper:
    """Waits for the processes of the services this package started, so that an ended
    service shows stopped. One instance, :data:`vemo.reaper`, serves the whole process."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._ended = threading.Condition(self._lock)  # notified as watched processes go
        self._enabled = True
        self._by_fd: Dict[int, int] = {}  # pidfd -> pid, watched by the thread
        self._plain: List[int] = []  # pids without a pidfd, looked at by pid
        self._closing: List[int] = []  # pidfds reaped elsewhere, closed by the thread
        self._exits: Dict[int, int] = {}  # pid -> wait status of the ones reaped so far
        self._thread: Optional[threading.Thread] = None
        self._wake: Optional[Tuple[int, int]] = None
        if hasattr(os, "register_at_fork"):
            os.register_at_fork(after_in_child=self._after_fork)

    @property
    def enabled(self) -> bool:
        """Whether services started from now on are reaped (``True`` unless disabled)."""
        return self._enabled

    def enable(self) -> None:
        """Reaps the services started from now on (the default)."""
        self._enabled = True

    def disable(self) -> None:
        """Stops taking new services, for a host that reaps its children itself. Processes
        already handed over are still reaped."""
        self._enabled = False

    def watched(self) -> List[int]:
        """The pids handed over and not yet reaped."""
        with self._lock:
            return sorted(list(self._by_fd.values()) + self._plain)

    def exit_status(self, pid: int) -> Optional[int]:
        """The wait status (as ``os.waitstatus_to_exitcode`` takes it) of a process reaped
        here, or ``None`` while it runs or when this reaper did not reap it."""
        with self._lock:
            return self._exits.get(pid)

    def watch(self, pid: int) -> bool:
        """Hands over a child of this process; ``False`` when pid is none of its children
        (or when reaping is disabled). A child that has ended already is reaped at once."""
        if not self._enabled or pid <= 0:
            return False
        fd = -1
        if _HAVE_PIDFD:
            try:
                fd = os.pidfd_open(pid)
            except OSError:
                fd = -1
        return self._take(pid, fd)

    def _take(self, pid: int, fd: int) -> bool:
        """:meth:`watch` with a pidfd of pid that the caller has already (the one a start
        hands back), or -1 to watch by pid. The pidfd is the reaper's from then on: it is
        closed once the process is reaped, or at once when it is not used."""
        if fd >= 0 and not (self._enabled and pid > 0 and _HAVE_PIDFD):
            os.close(fd)
            fd = -1
        if not self._enabled or pid <= 0:
            return False
        with self._lock:
            self._exits.pop(pid, None)  # an earlier process's, which had this pid before
        if fd >= 0:
            try:
                ended = self._reap_fd(fd, pid)
            except ChildProcessError:
                os.close(fd)
                return False
            if ended:
                os.close(fd)
                return True
            with self._lock:
                self._by_fd[fd] = pid
                self._ensure_thread_locked()
            self._poke()
            return True
        try:
            r, status = os.waitpid(pid, os.WNOHANG)
        except ChildProcessError:
            return False
        with self._lock:
            if r == pid:
                self._record_locked(pid, status)
            else:
                self._plain.append(pid)
                self._ensure_thread_locked()
        self._poke()
        return True

    def reap(self) -> List[int]:
        """Reaps at once, without blocking, every handed-over process that has ended; returns
        their pids. The status and report calls of this package call it first."""
        done: List[int] = []
        with self._lock:
            for fd, pid in list(self._by_fd.items()):
                try:
                    ended = self._reap_fd(fd, pid, locked=True)
                except ChildProcessError:
                    ended = True
                if ended:
                    del self._by_fd[fd]
                    self._closing.append(fd)  # the thread may be polling it: it closes it
                    done.append(pid)
            for pid in list(self._plain):
                try:
                    r, status = os.waitpid(pid, os.WNOHANG)
                except ChildProcessError:
                    r, status = pid, -1
                if r == pid:
                    self._plain.remove(pid)
                    if status != -1:
                        self._record_locked(pid, status)
                    done.append(pid)
            if done:
                self._ended.notify_all()
        if done:
            self._poke()
        return done

    def wait(self, pid: int, timeout: float) -> Optional[int]:
        """Waits up to ``timeout`` seconds for a process handed over to end, and returns its
        wait status once it is reaped here; ``None`` while it runs on, and for a process not
        handed over or reaped by someone else."""
        deadline = time.monotonic() + timeout
        while True:
            with self._lock:
                status = self._exits.get(pid)
                if status is not None:
                    return status
                plain = pid in self._plain
                if not plain and pid not in self._by_fd.values():
                    return None
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    return None
                # The thread reaps at once what a pidfd tells of; a pid alone is looked at here.
                self._ended.wait(min(remaining, _LOOK_S) if plain else remaining)
            if plain:
                self.reap()

    def peek(self, pid: int, timeout: float) -> Optional[int]:
        """Waits up to ``timeout`` seconds for a child of this process to end, without reaping
        it: its wait status, with the process left for the host to reap; ``None`` while it
        runs on, and for a process that is none of this process's children (any more)."""
        fd = -1
        if _HAVE_PIDFD:
            try:
                fd = os.pidfd_open(pid)
            except OSError:
                return None  # gone already, reaped by the host
        try:
            return self._peek(pid, fd, timeout)
        finally:
            if fd >= 0:
                os.close(fd)

    def _peek(self, pid: int, fd: int, timeout: float) -> Optional[int]:
        """:meth:`peek` through a pidfd of pid that the caller holds and closes (the one a
        start hands back), or by pid alone when fd is -1."""
        if not _HAVE_PIDFD:
            fd = -1
        deadline = time.monotonic() + timeout
        while True:
            try:
                if fd >= 0:
                    result = os.waitid(os.P_PIDFD, fd, os.WEXITED | os.WNOHANG | os.WNOWAIT)
                else:
                    result = os.waitid(os.P_PID, pid, os.WEXITED | os.WNOHANG | os.WNOWAIT)
            except ChildProcessError:
                return None
            if result is not None:
                return _wait_status(result)
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                return None
            if fd >= 0:
                select.select([fd], [], [], remaining)  # readable once it has ended
            else:
                time.sleep(min(remaining, _LOOK_S))

    def _record_locked(self, pid: int, status: int) -> None:
        self._exits.pop(pid, None)
        self._exits[pid] = status
        while len(self._exits) > _EXITS_KEPT:
            del self._exits[next(iter(self._exits))]

    def _reap_fd(self, fd: int, pid: int, locked: bool = False) -> bool:
        """True when the process behind fd had ended and is reaped now; ChildProcessError
        when it is no child of ours or another waiter reaped it first."""
        result = os.waitid(os.P_PIDFD, fd, os.WEXITED | os.WNOHANG)
        if result is None:
            return False
        status = _wait_status(result)
        if locked:
            self._record_locked(pid, status)
        else:
            with self._lock:
                self._record_locked(pid, status)
        return True

    def _ensure_thread_locked(self) -> None:
        if self._thread is not None and self._thread.is_alive():
            return
        if self._wake is None:
            self._wake = os.pipe2(os.O_CLOEXEC | os.O_NONBLOCK)
        self._thread = threading.Thread(target=self._run, name="vemo-reaper", daemon=True)
        self._thread.start()

    def _poke(self) -> None:
        wake = self._wake
        if wake is not None:
            try:
                os.write(wake[1], b"x")
            except (BlockingIOError, OSError):
                pass  # a full pipe wakes the thread all the same

    def _run(self) -> None:
        while True:
            with self._lock:
                for fd in self._closing:
                    os.close(fd)
                self._closing.clear()
                fds = list(self._by_fd)
                plain = bool(self._plain)
                wake = self._wake
            if not fds and not plain or wake is None:
                with self._lock:
                    if not self._by_fd and not self._plain:
                        self._thread = None
                        return
                continue
            poller = select.poll()
            poller.register(wake[0], select.POLLIN)
            for fd in fds:
                poller.register(fd, select.POLLIN)
            events = poller.poll(_FALLBACK_POLL_MS if plain else None)
            if any(fd == wake[0] for fd, _ in events):
                try:
                    while os.read(wake[0], 64):
                        pass
                except BlockingIOError:
                    pass
            self.reap()

    def _after_fork(self) -> None:
        # The child of a fork is the parent of none of these processes.
        self._lock = threading.Lock()
        self._ended = threading.Condition(self._lock)
        for fd in list(self._by_fd) + self._closing:
            try:
                os.close(fd)
            except OSError:
                pass
        self._by_fd.clear()
        self._plain.clear()
        self._closing.clear()
        self._thread = None
        if self._wake is not None:
            for fd in self._wake:
                try:
                    os.close(fd)
                except OSError:
                    pass
            self._wake = None


def _wait_status(result: "os.waitid_result") -> int:
    """The waitpid-style status of a waitid result."""
    if result.si_code == os.CLD_EXITED:
        return (result.si_status & 0xFF) << 8
    if result.si_code == os.CLD_DUMPED:
        return result.si_status | 0x80
    return result.si_status  # CLD_KILLED: the signal number


#: The one reaper of this process.
reaper = Reaper()
