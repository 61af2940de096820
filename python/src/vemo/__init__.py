"""vemo: manage long-running background programs (services) on Linux, from Python.

A pure-Python binding of libvemo over ctypes. Every operation of the C interface is a
function here and a method of :class:`Service`; text goes in as ``str`` (UTF-8) or
``bytes`` and comes out as ``str``; every failure raises :class:`VemoError` with the
library's message and its :class:`ErrorCode`::

    import vemo

    web = vemo.install("web", "/usr/bin/python3", "-m http.server 8080")
    web.params["AppStdout"] = "/var/tmp/web.log"
    web.start()
    print(web.status().name)               # RUNNING
    for s in vemo.services():              # dataclasses parsed from the JSON report
        print(s.name, s.status_string)
    web.stop()
    web.remove()

    with vemo.supervise("/bin/sleep", "30", restart_on_exit=True) as run:
        ...                                # supervised on a thread; the exit stops it

The library is loaded on first use: from ``$VEMO_LIBRARY``, else through the loader's search
for ``libvemo.so.1``, else from the lib directory of the install prefix (see
:mod:`vemo._native`). The store root is ``$VALDORIN_VEMO_MOCK_DIR`` (default
``/tmp/valdorin_vemo_mock``) as it is when the library is initialised, which the first
operation does by itself. Services this process starts are reaped by :data:`reaper` once
their program ends, so that they show stopped (see :mod:`vemo._reaper`).
"""

from ._core import (Parameters, Service, cleanup, clear_error, config_json, get_config,
                    get_delayed_start, get_param, get_recovery, init, initialized, install,
                    last_error, last_error_code, list_json, pause, remove, reset_param,
                    restart, resume, services, set_account, set_delayed_start,
                    set_dependencies, set_error, set_identity, set_param, set_recovery,
                    set_start_type, start, status, status_name, status_string, stop,
                    store_root, version)
from ._native import LibraryNotFoundError, library
from ._reaper import Reaper, reaper
from ._supervise import (Dispatch, Run, Supervisor, dispatch, request_stop, run_dispatcher,
                         supervise)
from ._types import (ErrorCode, Recovery, RecoveryAction, ServiceConfig, ServiceInfo,
                     StartType, Status, VemoError)

#: The version of this package, which is that of the library it is written for.
__version__ = "1.8.0"

__all__ = [
    "Dispatch", "ErrorCode", "LibraryNotFoundError", "Parameters", "Reaper", "Recovery",
    "RecoveryAction", "Run", "Service", "ServiceConfig", "ServiceInfo", "StartType", "Status",
    "Supervisor", "VemoError", "cleanup", "clear_error", "config_json", "dispatch",
    "get_config", "get_delayed_start", "get_param", "get_recovery", "init", "initialized",
    "install", "last_error", "last_error_code", "library", "list_json", "pause", "reaper",
    "remove", "request_stop", "reset_param", "restart", "resume", "run_dispatcher", "services",
    "set_account", "set_delayed_start", "set_dependencies", "set_error", "set_identity",
    "set_param", "set_recovery", "set_start_type", "start", "status", "status_name",
    "status_string", "stop", "store_root", "supervise", "version",
]
