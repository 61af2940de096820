"""The operations of the C interface, with text in and out and failures raised."""

from __future__ import annotations

import ctypes
import os
import threading
from typing import (TYPE_CHECKING, Callable, Iterable, Iterator, List, MutableMapping,
                    Optional, Sequence, Union)

from . import _native
from ._reaper import reaper
from ._types import (ErrorCode, Recovery, RecoveryAction, ServiceConfig, ServiceInfo,
                     StartType, Status, VemoError, error_code, parse_json, status_of)

#: A name or a text value: ``str`` (UTF-8) or ``bytes`` (passed as they are).
Text = Union[str, bytes]
#: A path: text, or an ``os.PathLike`` such as a ``pathlib.Path``.
PathText = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

ROOT_ENV_VAR = "VALDORIN_VEMO_MOCK_DIR"
DEFAULT_ROOT = "/tmp/valdorin_vemo_mock"
JSON_BUF_SIZE = 65536

_init_lock = threading.Lock()
_initialized = False
_root: Optional[str] = None


# MARK: text -------------------------------------------------------------------------------

def _encode(value: Union[str, bytes, bytearray, memoryview, "os.PathLike[str]",
                         "os.PathLike[bytes]"], what: str) -> bytes:
    if isinstance(value, os.PathLike):
        value = os.fspath(value)
    if isinstance(value, str):
        data = value.encode("utf-8", "surrogateescape")
    elif isinstance(value, (bytes, bytearray, memoryview)):
        data = bytes(value)
    else:
        raise TypeError(f"{what} must be str or bytes, not {type(value).__name__}")
    if b"\0" in data:
        # C would read the text only up to it, and act on what is left.
        raise ValueError(f"{what} contains a NUL character")
    return data


def _opt(value: Optional[PathText], what: str) -> Optional[bytes]:
    return None if value is None else _encode(value, what)


def _decode(data: Optional[bytes]) -> str:
    """Library text as str; bytes that are no UTF-8 survive as surrogate escapes, so the
    str encodes back to the same bytes."""
    return (data or b"").decode("utf-8", "surrogateescape")


def _name(name: Text) -> bytes:
    return _encode(name, "service name")


# MARK: lifecycle and errors ---------------------------------------------------------------

def _last_error(function: str) -> VemoError:
    lib = _native.library()
    message = _decode(lib.vemo_last_error())
    code = error_code(lib.vemo_last_error_code())
    return VemoError(message or f"{function} failed", code, function)


def _ready() -> ctypes.CDLL:
    """The library, initialised on first use."""
    if not _initialized:
        init()
    return _native.library()


def _check(rc: int, function: str) -> None:
    if rc != 0:
        raise _last_error(function)


def init() -> None:
    """Initialises the library (``vemo_init``): decides the store root from
    ``VALDORIN_VEMO_MOCK_DIR`` (default ``/tmp/valdorin_vemo_mock``) and creates it.

    Every operation of this package calls it on first use, so calling it is needed only to
    see a refused root at a chosen moment, or again after :func:`cleanup` to take up a new
    root. A second call while initialised does nothing.
    """
    global _initialized, _root
    lib = _native.library()
    with _init_lock:
        if _initialized:
            return
        if lib.vemo_init() != 0:
            raise _last_error("vemo_init")
        _root = os.environ.get(ROOT_ENV_VAR) or DEFAULT_ROOT
        _initialized = True


def cleanup() -> None:
    """Returns the library to its uninitialised state (``vemo_cleanup``); the store stays.
    Only while no other thread uses the library."""
    global _initialized, _root
    lib = _native.library()
    with _init_lock:
        lib.vemo_cleanup()
        _initialized = False
        _root = None


def initialized() -> bool:
    """Whether this package has initialised the library."""
    return _initialized


def store_root() -> Optional[str]:
    """The store root that :func:`init` took up, or ``None`` before it."""
    return _root


def version() -> str:
    """The library's version (``vemo_version``), such as ``"1.8.0"``."""
    return _decode(_native.library().vemo_version())


def last_error() -> str:
    """The calling thread's last error message (``vemo_last_error``); "" when none."""
    return _decode(_native.library().vemo_last_error())


def last_error_code() -> Union[ErrorCode, int]:
    """The kind of the calling thread's last error message (``vemo_last_error_code``)."""
    return error_code(_native.library().vemo_last_error_code())


def set_error(message: Text) -> None:
    """Sets the calling thread's error message (``vemo_set_error``), cut to 511 bytes; its
    code becomes :attr:`ErrorCode.OTHER`. The text is never taken for a format."""
    _native.library().vemo_set_error(b"%s", _encode(message, "message"))


def clear_error() -> None:
    """Empties the calling thread's error message (``vemo_clear_error``)."""
    _native.library().vemo_clear_error()


def status_name(status: int) -> str:
    """The constant name of a status code (``vemo_status_to_string``): "SERVICE_RUNNING",
    "UNKNOWN" outside 1..7."""
    return _decode(_native.library().vemo_status_to_string(int(status)))


# MARK: registry ---------------------------------------------------------------------------

def _args_text(args: Union[None, Text, Sequence[Text]]) -> Optional[bytes]:
    """An argument string. The library splits it on blanks and tabs and knows no quoting,
    so a sequence is joined with blanks and an element it could not give back whole (empty,
    or with a blank or tab) is refused."""
    if args is None or isinstance(args, (str, bytes)):
        return _opt(args, "args")
    words = [_encode(a, "argument") for a in args]
    for w in words:
        if not w or b" " in w or b"\t" in w:
            raise ValueError(f"argument {w!r} would not reach the program as one word: the "
                             "library splits the argument string on blanks and tabs")
    return b" ".join(words)


def install(name: Text, exe_path: PathText,
            args: Union[None, Text, Sequence[Text]] = None,
            display_name: Optional[Text] = None, description: Optional[Text] = None,
            start_type: int = StartType.MANUAL) -> "Service":
    """Installs a service (``vemo_service_install``) with status stopped and the default
    parameters, and returns it. ``args`` is the argument string, or a sequence of words;
    ``display_name`` defaults to the name. Nothing is started."""
    lib = _ready()
    _check(lib.vemo_service_install(_name(name), _encode(exe_path, "exe_path"),
                                    _args_text(args), _opt(display_name, "display_name"),
                                    _opt(description, "description"), int(start_type)),
           "vemo_service_install")
    return Service(name)


def remove(name: Text, force: bool = False) -> None:
    """Removes a service (``vemo_service_remove``). A running one is refused unless
    ``force``, which ends its process first (SIGTERM, SIGKILL after 200 ms)."""
    lib = _ready()
    _check(lib.vemo_service_remove(_name(name), 1 if force else 0), "vemo_service_remove")


def set_param(name: Text, param: Text, value: Optional[PathText]) -> None:
    """Stores a named parameter (``vemo_service_set_param``); ``None`` stores ""."""
    lib = _ready()
    _check(lib.vemo_service_set_param(_name(name), _encode(param, "parameter name"),
                                      _opt(value, "value")), "vemo_service_set_param")


def get_param(name: Text, param: Text) -> str:
    """A parameter's value (``vemo_service_get_param``, at most 4095 bytes). A parameter that
    is not set raises :class:`VemoError` with code :attr:`ErrorCode.NOT_SET`."""
    lib = _ready()
    value = lib.vemo_service_get_param(_name(name), _encode(param, "parameter name"))
    # The fallback text is "": an empty result is a failure exactly when a reason is set.
    if not value and lib.vemo_last_error_code() != ErrorCode.NONE:
        raise _last_error("vemo_service_get_param")
    return _decode(value)


def reset_param(name: Text, param: Text) -> None:
    """Deletes a parameter (``vemo_service_reset_param``); a missing one is no failure."""
    lib = _ready()
    _check(lib.vemo_service_reset_param(_name(name), _encode(param, "parameter name")),
           "vemo_service_reset_param")


# MARK: settings ---------------------------------------------------------------------------

def set_start_type(name: Text, start_type: int) -> None:
    """Stores the start type (``vemo_service_set_start_type``): a :class:`StartType`."""
    lib = _ready()
    _check(lib.vemo_service_set_start_type(_name(name), int(start_type)),
           "vemo_service_set_start_type")


def set_delayed_start(name: Text, delayed: bool) -> None:
    """Stores the delayed-start flag (``vemo_service_set_delayed_start``)."""
    lib = _ready()
    _check(lib.vemo_service_set_delayed_start(_name(name), 1 if delayed else 0),
           "vemo_service_set_delayed_start")


def get_delayed_start(name: Text) -> bool:
    """The delayed-start flag (``vemo_plat_get_delayed_start``, which has no front entry);
    ``False`` when it was never set."""
    lib = _ready()
    encoded = _name(name)
    flag = ctypes.c_int(0)
    lib.vemo_clear_error()
    _check(lib.vemo_plat_get_delayed_start(encoded, ctypes.byref(flag)),
           "vemo_plat_get_delayed_start")
    return flag.value != 0


def set_recovery(name: Text, first: int = RecoveryAction.NONE,
                 second: int = RecoveryAction.NONE, subsequent: int = RecoveryAction.NONE,
                 reset_seconds: int = 0) -> None:
    """Stores the recovery actions (``vemo_service_set_recovery``): a
    :class:`RecoveryAction` for the first, second and every later failure, and the reset
    period in seconds."""
    lib = _ready()
    _check(lib.vemo_service_set_recovery(_name(name), int(first), int(second),
                                         int(subsequent), int(reset_seconds)),
           "vemo_service_set_recovery")


def get_recovery(name: Text) -> Recovery:
    """The recovery settings (``vemo_service_get_recovery_json``)."""
    lib = _ready()
    document = lib.vemo_service_get_recovery_json(_name(name))
    if document == b"{}":
        raise _last_error("vemo_service_get_recovery_json")
    return Recovery.from_json(parse_json(document))


# MARK: identity ---------------------------------------------------------------------------

def set_identity(name: Text, display_name: Optional[Text] = None,
                 description: Optional[Text] = None) -> None:
    """Stores the display name (``None`` or "" means the name) and, unless it is ``None``,
    the description (``vemo_service_set_identity``)."""
    lib = _ready()
    _check(lib.vemo_service_set_identity(_name(name), _opt(display_name, "display_name"),
                                         _opt(description, "description")),
           "vemo_service_set_identity")


def set_dependencies(name: Text, dependencies: Union[None, Text, Iterable[Text]]) -> None:
    """Stores the dependency list (``vemo_service_set_dependencies``): service names, or one
    text with a name per line. ``None`` or an empty list clears it."""
    lib = _ready()
    if dependencies is None or isinstance(dependencies, (str, bytes)):
        text = _opt(dependencies, "dependencies")
    else:
        names = [_encode(d, "dependency") for d in dependencies]
        for d in names:
            if b"\n" in d or b"\r" in d:
                raise ValueError(f"dependency {d!r} holds a line break")
        text = b"\n".join(names)
    _check(lib.vemo_service_set_dependencies(_name(name), text),
           "vemo_service_set_dependencies")


def set_account(name: Text, account: Optional[Text], password: Optional[Text] = None) -> None:
    """Stores the account the service is configured for (``vemo_service_set_account``).
    An account other than the well-known ones and the current user's needs a password,
    which is never stored: only the fact that one was given."""
    lib = _ready()
    _check(lib.vemo_service_set_account(_name(name), _opt(account, "account"),
                                        _opt(password, "password")),
           "vemo_service_set_account")


# MARK: reports ----------------------------------------------------------------------------

def _sized_report(function: str, call: Callable[..., int], *args: object) -> bytes:
    """A report through the back end's sized call, for one that does not fit the 64 KiB of
    the front's buffer: retried with the size the library says it needs (and more, should
    the store grow meanwhile)."""
    lib = _native.library()
    size = 2 * JSON_BUF_SIZE
    for _ in range(8):
        buf = ctypes.create_string_buffer(size)
        needed = ctypes.c_size_t(0)
        lib.vemo_clear_error()
        if call(*args, buf, size, ctypes.byref(needed)) == 0:
            return buf.value
        if lib.vemo_last_error_code() != ErrorCode.BUFFER_TOO_SMALL:
            break
        size = max(needed.value, size) * 2
    raise _last_error(function)


def list_json() -> str:
    """The service list as the library's JSON document (``vemo_service_list_json``), also
    when it is larger than the front's 64 KiB buffer."""
    return _decode(_list_document())


def _list_document() -> bytes:
    lib = _ready()
    reaper.reap()
    document: bytes = lib.vemo_service_list_json()
    if document == b"[]" and lib.vemo_last_error_code() != ErrorCode.NONE:
        if lib.vemo_last_error_code() != ErrorCode.BUFFER_TOO_SMALL:
            raise _last_error("vemo_service_list_json")
        document = _sized_report("vemo_plat_list_json_sized", lib.vemo_plat_list_json_sized)
    return document


def services() -> List[ServiceInfo]:
    """Every service of the store, each as a :class:`ServiceInfo`, in the library's order."""
    return [ServiceInfo.from_json(o) for o in parse_json(_list_document())]


def config_json(name: Text) -> str:
    """One service's configuration as the library's JSON document
    (``vemo_service_get_config_json``)."""
    return _decode(_config_document(name))


def _config_document(name: Text) -> bytes:
    lib = _ready()
    reaper.reap()
    encoded = _name(name)
    document: bytes = lib.vemo_service_get_config_json(encoded)
    if document == b"{}":
        if lib.vemo_last_error_code() != ErrorCode.BUFFER_TOO_SMALL:
            raise _last_error("vemo_service_get_config_json")
        document = _sized_report("vemo_plat_config_json_sized",
                                 lib.vemo_plat_config_json_sized, encoded)
    return document


def get_config(name: Text) -> ServiceConfig:
    """One service's configuration as a :class:`ServiceConfig`."""
    return ServiceConfig.from_json(parse_json(_config_document(name)))


# MARK: control ----------------------------------------------------------------------------

#: How long a start watches its program by default, in seconds (vemoctl's 200 ms).
START_WAIT = 0.2


def _start_wait(wait: float) -> float:
    seconds = float(wait)
    if not seconds >= 0:  # also NaN
        raise ValueError(f"wait must be a number of seconds, 0 or more, not {wait!r}")
    return seconds


def _ended_at_once(name: str, status: int) -> str:
    """What a start that watched its program says of one that ended within the watch, in
    vemoctl's words."""
    code = os.waitstatus_to_exitcode(status)
    if code == 0:
        # A daemon that forks into the background and returns looks just like this, and what
        # it left running is nothing that stop could reach.
        return (f"{name}: the program ended at once with exit code 0; if it forked into the "
                "background, run it in the foreground instead (redis-server --daemonize no, "
                "for example), or stop cannot reach it")
    if code > 0:
        return f"{name}: the program ended at once with exit code {code}"
    return f"{name}: the program was ended at once by signal {-code}"


def _start_process(lib: ctypes.CDLL, name: bytes) -> _native.StartResult:
    """Starts a service through ``vemo_service_start_with``, which hands back its pid and a
    pidfd of it: a program that cannot be run, or a directory that cannot be entered, raises
    :class:`VemoError` with the library's reason, and leaves the service stopped."""
    options = _native.StartOptions(size=ctypes.sizeof(_native.StartOptions), flags=0)
    started = _native.StartResult(size=ctypes.sizeof(_native.StartResult), pid=-1, pidfd=-1,
                                  stdout_fd=-1, stderr_fd=-1)
    _check(lib.vemo_service_start_with(name, ctypes.byref(options), ctypes.byref(started)),
           "vemo_service_start_with")
    return started


def _watch_started(lib: ctypes.CDLL, name: bytes, started: _native.StartResult,
                   wait: float) -> None:
    """Hands the process just started, with its pidfd, to the reaper and watches it for wait
    seconds: one that ends meanwhile did not really start, and raises :class:`VemoError`.
    The pidfd is the reaper's, or closed here when reaping is disabled."""
    pid, pidfd = started.pid, started.pidfd
    status: Optional[int] = None
    if reaper.enabled:
        watched = reaper._take(pid, pidfd)
        if wait > 0 and pid > 0:
            status = reaper.wait(pid, wait) if watched else reaper.peek(pid, wait)
    else:
        try:
            if wait > 0 and pid > 0:
                status = reaper._peek(pid, pidfd, wait)
        finally:
            if pidfd >= 0:
                os.close(pidfd)
    if status is None:
        return
    lib.vemo_service_status(name)  # records the ended process as stopped
    raise VemoError(_ended_at_once(_decode(name), status), ErrorCode.OTHER,
                    "vemo_service_start_with")


def start(name: Text, wait: float = START_WAIT) -> None:
    """Starts a service (``vemo_service_start_with``): its process becomes a child of this
    one, which :data:`vemo.reaper` reaps once it ends. A program that cannot be run, or whose
    directory (``AppDirectory``) cannot be entered, raises :class:`VemoError` at once with the
    library's reason ("cannot run PROGRAM: REASON"), and the service stays stopped.

    The program is then watched for ``wait`` seconds (0.2 by default, as ``vemoctl start``
    watches it; 0 not at all): one that ends within that time did not really start, and
    :class:`VemoError` says how it ended, by its exit code or signal. One that ends at once
    with exit code 0 has most likely forked into the background, which a service must not
    do. The service is stopped again by then. With reaping disabled the watch leaves the
    process to the host.
    """
    lib = _ready()
    encoded = _name(name)
    seconds = _start_wait(wait)
    reaper.reap()
    _watch_started(lib, encoded, _start_process(lib, encoded), seconds)


def stop(name: Text, timeout_ms: int = 0) -> None:
    """Stops a service (``vemo_service_stop``): SIGTERM, then SIGKILL after ``timeout_ms``
    (5000 when 0 or less). Blocks meanwhile."""
    lib = _ready()
    _check(lib.vemo_service_stop(_name(name), int(timeout_ms)), "vemo_service_stop")


def restart(name: Text, timeout_ms: int = 0, wait: float = START_WAIT) -> None:
    """Stops a service as :func:`stop` does, if it runs, then starts it and watches the new
    program for ``wait`` seconds as :func:`start` does."""
    lib = _ready()
    encoded = _name(name)
    seconds = _start_wait(wait)
    reaper.reap()
    _check(lib.vemo_service_stop(encoded, int(timeout_ms)), "vemo_service_stop")
    _watch_started(lib, encoded, _start_process(lib, encoded), seconds)


def pause(name: Text) -> None:
    """Pauses a running service with SIGSTOP (``vemo_service_pause``)."""
    lib = _ready()
    _check(lib.vemo_service_pause(_name(name)), "vemo_service_pause")


def resume(name: Text) -> None:
    """Continues a paused service with SIGCONT (``vemo_service_continue``)."""
    lib = _ready()
    _check(lib.vemo_service_continue(_name(name)), "vemo_service_continue")


def status(name: Text) -> Status:
    """The service's status (``vemo_service_status``), reconciled with the process table.
    :attr:`Status.UNKNOWN` when its status file is missing or unreadable, or holds a value
    outside 1..7."""
    lib = _ready()
    reaper.reap()
    code = lib.vemo_service_status(_name(name))
    if code < 0:
        if lib.vemo_last_error_code() != ErrorCode.NONE:
            raise _last_error("vemo_service_status")
        return Status.UNKNOWN
    return status_of(code)


def status_string(name: Text) -> str:
    """The name of the service's status (``vemo_service_status_string``), such as
    "SERVICE_RUNNING"; "ERROR" when its status file is missing or unreadable. A failure
    (no such service, a refused name) raises :class:`VemoError`."""
    lib = _ready()
    reaper.reap()
    text = lib.vemo_service_status_string(_name(name))
    if text == b"ERROR" and lib.vemo_last_error_code() != ErrorCode.NONE:
        raise _last_error("vemo_service_status_string")
    return _decode(text)


# MARK: services as objects ----------------------------------------------------------------

class Parameters(MutableMapping[str, str]):
    """A service's named parameters as a mapping backed by the store: reading a key reads
    the parameter, assigning stores it, ``del`` resets it, iteration lists the parameters
    that the configuration report shows. Nothing is cached."""

    def __init__(self, service: "Service") -> None:
        self._service = service

    def __getitem__(self, key: str) -> str:
        try:
            return get_param(self._service.name, key)
        except VemoError as e:
            if e.code == ErrorCode.NOT_SET:
                raise KeyError(key) from None
            raise

    def __setitem__(self, key: str, value: str) -> None:
        set_param(self._service.name, key, value)

    def __delitem__(self, key: str) -> None:
        if key not in self:
            raise KeyError(key)
        reset_param(self._service.name, key)

    def __contains__(self, key: object) -> bool:
        if not isinstance(key, (str, bytes)):
            return False
        try:
            get_param(self._service.name, key)
        except VemoError as e:
            if e.code == ErrorCode.NOT_SET:
                return False
            raise
        return True

    def __iter__(self) -> Iterator[str]:
        return iter(list(get_config(self._service.name).parameters))

    def __len__(self) -> int:
        return len(get_config(self._service.name).parameters)

    def __repr__(self) -> str:
        return f"Parameters({self._service.name!r}: {dict(self.items())!r})"


class Service:
    """A service by name. It holds nothing but the name: every method asks the store."""

    __slots__ = ("name",)

    def __init__(self, name: Text) -> None:
        _name(name)  # refuses a NUL now rather than at the first call
        self.name: str = name if isinstance(name, str) else _decode(name)

    def __repr__(self) -> str:
        return f"Service({self.name!r})"

    def __eq__(self, other: object) -> bool:
        return isinstance(other, Service) and other.name == self.name

    def __hash__(self) -> int:
        return hash(self.name)

    @property
    def params(self) -> Parameters:
        """The named parameters, as a mapping."""
        return Parameters(self)

    def exists(self) -> bool:
        """Whether the store holds this service."""
        try:
            get_config(self.name)
        except VemoError as e:
            if e.code == ErrorCode.NOT_FOUND:
                return False
            raise
        return True

    def remove(self, force: bool = False) -> None:
        """See :func:`vemo.remove`."""
        remove(self.name, force)

    def start(self, wait: float = START_WAIT) -> None:
        """See :func:`vemo.start`."""
        start(self.name, wait)

    def stop(self, timeout_ms: int = 0) -> None:
        """See :func:`vemo.stop`."""
        stop(self.name, timeout_ms)

    def restart(self, timeout_ms: int = 0, wait: float = START_WAIT) -> None:
        """See :func:`vemo.restart`."""
        restart(self.name, timeout_ms, wait)

    def pause(self) -> None:
        """See :func:`vemo.pause`."""
        pause(self.name)

    def resume(self) -> None:
        """See :func:`vemo.resume` (``vemo_service_continue``)."""
        resume(self.name)

    def status(self) -> Status:
        """See :func:`vemo.status`."""
        return status(self.name)

    def status_string(self) -> str:
        """See :func:`vemo.status_string`."""
        return status_string(self.name)

    def config(self) -> ServiceConfig:
        """See :func:`vemo.get_config`."""
        return get_config(self.name)

    def config_json(self) -> str:
        """See :func:`vemo.config_json`."""
        return config_json(self.name)

    def set_start_type(self, start_type: int) -> None:
        """See :func:`vemo.set_start_type`."""
        set_start_type(self.name, start_type)

    def set_delayed_start(self, delayed: bool) -> None:
        """See :func:`vemo.set_delayed_start`."""
        set_delayed_start(self.name, delayed)

    def delayed_start(self) -> bool:
        """See :func:`vemo.get_delayed_start`."""
        return get_delayed_start(self.name)

    def set_recovery(self, first: int = RecoveryAction.NONE,
                     second: int = RecoveryAction.NONE,
                     subsequent: int = RecoveryAction.NONE, reset_seconds: int = 0) -> None:
        """See :func:`vemo.set_recovery`."""
        set_recovery(self.name, first, second, subsequent, reset_seconds)

    def recovery(self) -> Recovery:
        """See :func:`vemo.get_recovery`."""
        return get_recovery(self.name)

    def set_identity(self, display_name: Optional[Text] = None,
                     description: Optional[Text] = None) -> None:
        """See :func:`vemo.set_identity`."""
        set_identity(self.name, display_name, description)

    def set_dependencies(self, dependencies: Union[None, Text, Iterable[Text]]) -> None:
        """See :func:`vemo.set_dependencies`."""
        set_dependencies(self.name, dependencies)

    def set_account(self, account: Optional[Text], password: Optional[Text] = None) -> None:
        """See :func:`vemo.set_account`."""
        set_account(self.name, account, password)

    def dispatch(self) -> "Dispatch":
        """Runs this service under the supervisor on a thread of its own; see
        :func:`vemo.dispatch`."""
        from ._supervise import dispatch
        return dispatch(self.name)

    def run_dispatcher(self) -> int:
        """Runs this service under the supervisor on the calling thread; see
        :func:`vemo.run_dispatcher`."""
        from ._supervise import run_dispatcher
        return run_dispatcher(self.name)


if TYPE_CHECKING:
    from ._supervise import Dispatch
