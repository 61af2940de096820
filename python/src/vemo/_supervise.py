"""Supervised runs: a program, or a stored service, run and relaunched by the library's
supervisor on a thread of this process.

The library allows one supervised run per process, and its stop request
(``vemo_supervisor_request_stop``) is for the whole process. This package therefore starts
no second run while one of its own is active ("a supervised run is already active in this
process", as the library would say), so that a stop it sends always reaches its own run.
A request made before the run has begun would be lost, so :meth:`Run.stop` asks again every
100 ms until the run has returned.
"""

from __future__ import annotations

import ctypes
import threading
import time
from typing import Iterable, Mapping, Optional, TypeVar, Union

from . import _core, _native
from ._core import PathText, Text, _args_text, _encode, _name, _opt
from ._types import ErrorCode, VemoError

_STOP_REPEAT_S = 0.1
_active_lock = threading.Lock()
_active: Optional["Run"] = None
_R = TypeVar("_R", bound="Run")


def request_stop() -> None:
    """Asks the supervised run of this process to stop (``vemo_supervisor_request_stop``):
    its child gets SIGTERM at once and a restart delay ends at once. A request made before a
    run begins is lost; :meth:`Run.stop` is the sure way."""
    _native.library().vemo_supervisor_request_stop()


class Run:
    """One supervised run. Started on a thread of its own with :meth:`start` (or by entering
    it as a context manager, whose exit stops it), or on the calling thread with :meth:`run`.

    Its result is the supervisor's: the child's exit code (128 plus the signal when it was
    killed), 0 or the last exit code after a stop; a failure raises :class:`VemoError`.
    """

    _function = ""

    def __init__(self) -> None:
        self._thread: Optional[threading.Thread] = None
        self._done = threading.Event()
        self._started = False
        self._result: Optional[int] = None
        self._error: Optional[VemoError] = None

    def _call(self, lib: ctypes.CDLL) -> int:
        raise NotImplementedError

    def _claim(self) -> ctypes.CDLL:
        global _active
        lib = _core._ready()
        with _active_lock:
            if self._started:
                raise RuntimeError("a run can be started once")
            if _active is not None:
                raise VemoError("a supervised run is already active in this process",
                                ErrorCode.WRONG_STATE, self._function)
            _active = self
            self._started = True
        return lib

    def _body(self, lib: ctypes.CDLL) -> None:
        global _active
        try:
            rc = self._call(lib)
            if rc == -1:
                self._error = _core._last_error(self._function)
            else:
                self._result = rc
        except BaseException as e:  # an error of ours must not leave the run claimed
            self._error = VemoError(f"the run failed in Python: {e!r}", ErrorCode.OTHER,
                                    self._function)
        finally:
            with _active_lock:
                if _active is self:
                    _active = None
            self._done.set()

    def start(self: _R) -> _R:
        """Starts the run on a thread of its own and returns at once."""
        lib = self._claim()
        self._thread = threading.Thread(target=self._body, args=(lib,),
                                        name=f"vemo-{self._function}", daemon=True)
        self._thread.start()
        return self

    def run(self) -> int:
        """Runs on the calling thread until the run returns; returns its result."""
        self._body(self._claim())
        return self.wait(0)

    @property
    def running(self) -> bool:
        """Whether the run has started and not yet returned."""
        return self._started and not self._done.is_set()

    def done(self) -> bool:
        """Whether the run has returned."""
        return self._done.is_set()

    def wait(self, timeout: Optional[float] = None) -> int:
        """Waits for the run to return and gives its result; raises :class:`VemoError` when
        it failed and :class:`TimeoutError` when it is still running after ``timeout``
        seconds."""
        if not self._started:
            raise RuntimeError("the run has not been started")
        if not self._done.wait(timeout):
            raise TimeoutError(f"the supervised run is still running after {timeout} s")
        if self._error is not None:
            raise self._error
        assert self._result is not None
        return self._result

    def stop(self, timeout: Optional[float] = None) -> int:
        """Asks the run to stop, again every 100 ms until it has returned, and gives its
        result as :meth:`wait` does. Its child gets SIGTERM, then SIGKILL after the stop
        grace (``stop_timeout_ms``)."""
        if not self._started:
            raise RuntimeError("the run has not been started")
        deadline = None if timeout is None else time.monotonic() + timeout
        lib = _native.library()
        while not self._done.is_set():
            lib.vemo_supervisor_request_stop()
            wait = _STOP_REPEAT_S
            if deadline is not None:
                wait = min(wait, max(0.0, deadline - time.monotonic()))
            if self._done.wait(wait):
                break
            if deadline is not None and time.monotonic() >= deadline:
                raise TimeoutError(f"the supervised run did not stop within {timeout} s")
        if self._thread is not None:
            self._thread.join()
        return self.wait(0)

    def __enter__(self: _R) -> _R:
        if not self._started:
            self.start()
        return self

    def __exit__(self, exc_type: object, exc: object, tb: object) -> None:
        try:
            self.stop()
        except VemoError:
            if exc_type is None:
                raise  # a failed run is news, unless something else is already raised


def _env_text(env: Union[None, Text, Mapping[str, str], Iterable[Text]]) -> Optional[bytes]:
    if env is None or isinstance(env, (str, bytes)):
        return _opt(env, "env_extra")
    if isinstance(env, Mapping):
        lines = []
        for key, value in env.items():
            k, v = _encode(key, "variable name"), _encode(value, "variable value")
            if not k or b"=" in k:
                raise ValueError(f"{k!r} is no environment variable name")
            lines.append(k + b"=" + v)
    else:
        lines = [_encode(line, "environment line") for line in env]
    for line in lines:
        if b"\n" in line:
            raise ValueError(f"environment line {line!r} holds a line break")
    return b"\n".join(lines)


class Supervisor(Run):
    """A program under the supervisor (``vemo_supervisor_run``); see :func:`supervise`."""

    _function = "vemo_supervisor_run"

    def __init__(self, exe_path: PathText, args: Union[None, Text, Iterable[Text]] = None, *,
                 work_dir: Optional[PathText] = None, stdout_path: Optional[PathText] = None,
                 stderr_path: Optional[PathText] = None,
                 env_extra: Union[None, Text, Mapping[str, str], Iterable[Text]] = None,
                 restart_on_exit: bool = False, throttle_ms: int = 0,
                 rotate_files: bool = False, rotate_bytes: int = 0,
                 stop_timeout_ms: int = 0) -> None:
        super().__init__()
        # The record and its strings must stay unchanged until the run returns: this object
        # holds them.
        words = args if args is None or isinstance(args, (str, bytes)) else list(args)
        self._texts = (_encode(exe_path, "exe_path"), _args_text(words),
                       _opt(work_dir, "work_dir"), _opt(stdout_path, "stdout_path"),
                       _opt(stderr_path, "stderr_path"), _env_text(env_extra))
        self._config = _native.SupervisorConfig(
            exe_path=self._texts[0], args=self._texts[1], work_dir=self._texts[2],
            stdout_path=self._texts[3], stderr_path=self._texts[4], env_extra=self._texts[5],
            restart_on_exit=1 if restart_on_exit else 0, throttle_ms=int(throttle_ms),
            rotate_files=1 if rotate_files else 0, rotate_bytes=int(rotate_bytes),
            stop_timeout_ms=int(stop_timeout_ms))

    def _call(self, lib: ctypes.CDLL) -> int:
        return int(lib.vemo_supervisor_run(ctypes.byref(self._config)))


class Dispatch(Run):
    """A stored service under the supervisor (``vemo_service_run_dispatcher``); see
    :func:`dispatch`."""

    _function = "vemo_service_run_dispatcher"

    def __init__(self, name: Text) -> None:
        super().__init__()
        self._name = _name(name)

    def _call(self, lib: ctypes.CDLL) -> int:
        return int(lib.vemo_service_run_dispatcher(self._name))


def supervise(exe_path: PathText, args: Union[None, Text, Iterable[Text]] = None, *,
              work_dir: Optional[PathText] = None, stdout_path: Optional[PathText] = None,
              stderr_path: Optional[PathText] = None,
              env_extra: Union[None, Text, Mapping[str, str], Iterable[Text]] = None,
              restart_on_exit: bool = False, throttle_ms: int = 0, rotate_files: bool = False,
              rotate_bytes: int = 0, stop_timeout_ms: int = 0) -> Supervisor:
    """Runs a program under the supervisor on a thread of its own and returns the running
    :class:`Supervisor`; leaving it as a context manager stops the run::

        with vemo.supervise("/usr/bin/python3", "-m http.server 8080",
                            stdout_path="/var/tmp/web.log", restart_on_exit=True) as run:
            ...                      # the server runs, relaunched whenever it ends
        print(run.wait())            # its result, once stopped

    The keywords are the fields of ``vemo_supervisor_config``; ``args`` may be a sequence of
    words, ``env_extra`` a mapping of variables or ``NAME=VALUE`` lines.
    """
    return Supervisor(exe_path, args, work_dir=work_dir, stdout_path=stdout_path,
                      stderr_path=stderr_path, env_extra=env_extra,
                      restart_on_exit=restart_on_exit, throttle_ms=throttle_ms,
                      rotate_files=rotate_files, rotate_bytes=rotate_bytes,
                      stop_timeout_ms=stop_timeout_ms).start()


def dispatch(name: Text) -> Dispatch:
    """Runs a stored service under the supervisor on a thread of its own, with restarts and
    its parameters, and returns the running :class:`Dispatch` (a context manager that stops
    it on exit). Meanwhile the store shows it running with this process's pid."""
    return Dispatch(name).start()


def run_dispatcher(name: Text) -> int:
    """As :func:`dispatch`, on the calling thread: returns when another thread calls
    :func:`request_stop` (or stops the run), with the supervisor's result."""
    return Dispatch(name).run()
