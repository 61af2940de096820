"""Finding and loading libvemo, and the prototypes of every function it exports.

The library is looked for, in this order:

1. the path in the environment variable ``VEMO_LIBRARY``, when it is set and not empty (no
   other place is tried then, so a wrong path fails rather than load some other copy);
2. ``libvemo.so.1`` through the dynamic loader's own search (``LD_LIBRARY_PATH``, the loader
   cache, the system's library directories);
3. the ``lib`` directory (and its multiarch subdirectory) of the prefix this package is
   installed under, of the interpreter's prefixes, and of ``/usr/local``, for a library
   installed with ``cmake --install`` whose directory the loader cache does not know yet.

When none loads, :class:`LibraryNotFoundError` names every path tried and why each failed.
"""

from __future__ import annotations

import ctypes
import os
import sys
import sysconfig
import threading
from typing import Dict, List, Optional, Sequence, Tuple

ENV_VAR = "VEMO_LIBRARY"
SONAME = "libvemo.so.1"
#: The interface this package is written for: a library of another major version is refused.
MAJOR_VERSION = 1


class LibraryNotFoundError(OSError):
    """libvemo could not be loaded. ``tried`` lists ``(path, reason)`` for every attempt."""

    def __init__(self, tried: Sequence[Tuple[str, str]]) -> None:
        self.tried: List[Tuple[str, str]] = list(tried)
        lines = "".join(f"\n  {path}: {reason}" for path, reason in self.tried)
        super().__init__(f"cannot load libvemo (set {ENV_VAR} to its path); tried:{lines}")


class SupervisorConfig(ctypes.Structure):
    """``vemo_supervisor_config``, field for field."""

    _fields_ = [
        ("exe_path", ctypes.c_char_p),
        ("args", ctypes.c_char_p),
        ("work_dir", ctypes.c_char_p),
        ("stdout_path", ctypes.c_char_p),
        ("stderr_path", ctypes.c_char_p),
        ("env_extra", ctypes.c_char_p),
        ("restart_on_exit", ctypes.c_int),
        ("throttle_ms", ctypes.c_int),
        ("rotate_files", ctypes.c_int),
        ("rotate_bytes", ctypes.c_uint64),
        ("stop_timeout_ms", ctypes.c_int),
    ]


class StartOptions(ctypes.Structure):
    """``vemo_start_options``, field for field; ``size`` is set to ``ctypes.sizeof`` of it."""

    _fields_ = [
        ("size", ctypes.c_size_t),
        ("flags", ctypes.c_uint),
    ]


class StartResult(ctypes.Structure):
    """``vemo_start_result``, field for field; ``size`` is set to ``ctypes.sizeof`` of it."""

    _fields_ = [
        ("size", ctypes.c_size_t),
        ("pid", ctypes.c_int),
        ("pidfd", ctypes.c_int),
        ("stdout_fd", ctypes.c_int),
        ("stderr_fd", ctypes.c_int),
    ]


_s = ctypes.c_char_p
_i = ctypes.c_int
_sz = ctypes.c_size_t
_buf = ctypes.c_char_p  # a caller's buffer, passed as a ctypes string buffer
_cfg = ctypes.POINTER(SupervisorConfig)
_opts = ctypes.POINTER(StartOptions)
_res = ctypes.POINTER(StartResult)

# name: (restype, argtypes). Every function the header declares; text results are c_char_p,
# so ctypes copies them into bytes before the next call can replace the per-thread buffer.
PROTOTYPES: Dict[str, Tuple[object, Tuple[object, ...]]] = {
    # lifecycle, errors and buffers
    "vemo_init": (_i, ()),
    "vemo_cleanup": (None, ()),
    "vemo_version": (_s, ()),
    "vemo_last_error": (_s, ()),
    "vemo_last_error_code": (_i, ()),
    "vemo_set_error": (None, (_s, _s)),  # always called with the format "%s"
    "vemo_clear_error": (None, ()),
    "vemo_tls_buf": (ctypes.c_void_p, (ctypes.POINTER(_sz),)),
    "vemo_tls_json_buf": (ctypes.c_void_p, (ctypes.POINTER(_sz),)),
    "vemo_status_to_string": (_s, (_i,)),
    # registry
    "vemo_service_install": (_i, (_s, _s, _s, _s, _s, _i)),
    "vemo_service_remove": (_i, (_s, _i)),
    "vemo_service_set_param": (_i, (_s, _s, _s)),
    "vemo_service_get_param": (_s, (_s, _s)),
    "vemo_service_reset_param": (_i, (_s, _s)),
    # settings
    "vemo_service_set_start_type": (_i, (_s, _i)),
    "vemo_service_set_delayed_start": (_i, (_s, _i)),
    "vemo_service_set_recovery": (_i, (_s, _i, _i, _i, _i)),
    "vemo_service_get_recovery_json": (_s, (_s,)),
    # identity
    "vemo_service_set_identity": (_i, (_s, _s, _s)),
    "vemo_service_set_dependencies": (_i, (_s, _s)),
    "vemo_service_set_account": (_i, (_s, _s, _s)),
    # reports
    "vemo_service_list_json": (_s, ()),
    "vemo_service_get_config_json": (_s, (_s,)),
    # control
    "vemo_service_start": (_i, (_s,)),
    "vemo_service_start_with": (_i, (_s, _opts, _res)),
    "vemo_set_start_as_account": (None, (_i,)),
    "vemo_service_stop": (_i, (_s, _i)),
    "vemo_service_restart": (_i, (_s, _i)),
    "vemo_service_pause": (_i, (_s,)),
    "vemo_service_continue": (_i, (_s,)),
    "vemo_service_status": (_i, (_s,)),
    "vemo_service_status_string": (_s, (_s,)),
    # supervisor and dispatcher
    "vemo_supervisor_run": (_i, (_cfg,)),
    "vemo_supervisor_request_stop": (None, ()),
    "vemo_service_run_dispatcher": (_i, (_s,)),
    # back end
    "vemo_plat_init": (_i, ()),
    "vemo_plat_cleanup": (None, ()),
    "vemo_plat_install": (_i, (_s, _s, _s, _s, _s, _i)),
    "vemo_plat_remove": (_i, (_s, _i)),
    "vemo_plat_set_param": (_i, (_s, _s, _s)),
    "vemo_plat_get_param": (_i, (_s, _s, _buf, _sz)),
    "vemo_plat_reset_param": (_i, (_s, _s)),
    "vemo_plat_set_start_type": (_i, (_s, _i)),
    "vemo_plat_set_delayed_start": (_i, (_s, _i)),
    "vemo_plat_get_delayed_start": (_i, (_s, ctypes.POINTER(_i))),
    "vemo_plat_set_recovery": (_i, (_s, _i, _i, _i, _i)),
    "vemo_plat_get_recovery_json": (_i, (_s, _buf, _sz)),
    "vemo_plat_set_identity": (_i, (_s, _s, _s)),
    "vemo_plat_set_dependencies": (_i, (_s, _s)),
    "vemo_plat_set_account": (_i, (_s, _s, _s)),
    "vemo_plat_list_json": (_i, (_buf, _sz)),
    "vemo_plat_config_json": (_i, (_s, _buf, _sz)),
    "vemo_plat_list_json_sized": (_i, (_buf, _sz, ctypes.POINTER(_sz))),
    "vemo_plat_config_json_sized": (_i, (_s, _buf, _sz, ctypes.POINTER(_sz))),
    "vemo_plat_start": (_i, (_s,)),
    "vemo_plat_start_with": (_i, (_s, _opts, _res)),
    "vemo_plat_stop": (_i, (_s, _i)),
    "vemo_plat_restart": (_i, (_s, _i)),
    "vemo_plat_pause": (_i, (_s,)),
    "vemo_plat_continue": (_i, (_s,)),
    "vemo_plat_status": (_i, (_s,)),
    "vemo_plat_supervisor_run": (_i, (_cfg,)),
    "vemo_plat_supervisor_request_stop": (None, ()),
    "vemo_plat_run_dispatcher": (_i, (_s,)),
}


def _prefix_lib_dirs() -> List[str]:
    """The lib directories of the prefixes that could hold an installed libvemo, in order."""
    prefixes: List[str] = []
    # .../PREFIX/lib/pythonX.Y/site-packages/vemo/_native.py: the prefix this package is in.
    here = os.path.dirname(os.path.abspath(__file__))
    parts = here.split(os.sep)
    if len(parts) > 4 and parts[-2] in ("site-packages", "dist-packages"):
        prefixes.append(os.sep.join(parts[:-4]) or os.sep)
    prefixes += [sys.prefix, sys.base_prefix, "/usr/local"]
    multiarch = sysconfig.get_config_var("MULTIARCH") or ""
    dirs: List[str] = []
    for prefix in prefixes:
        for libdir in ("lib", os.path.join("lib", multiarch) if multiarch else "", "lib64"):
            if not libdir:
                continue
            path = os.path.join(prefix, libdir)
            if path not in dirs:
                dirs.append(path)
    return dirs


def _candidates() -> Tuple[List[str], bool]:
    """The paths to try and whether they came from VEMO_LIBRARY."""
    named = os.environ.get(ENV_VAR, "")
    if named:
        return [named], True
    return [SONAME] + [os.path.join(d, SONAME) for d in _prefix_lib_dirs()], False


def _bind(lib: ctypes.CDLL) -> None:
    for name, (restype, argtypes) in PROTOTYPES.items():
        func = getattr(lib, name)
        func.restype = restype
        func.argtypes = argtypes


def load() -> ctypes.CDLL:
    """Loads libvemo by the rules above and gives every function its prototype."""
    tried: List[Tuple[str, str]] = []
    paths, named = _candidates()
    for path in paths:
        if os.sep in path and not named and not os.path.exists(path):
            tried.append((path, "no such file"))
            continue
        try:
            lib = ctypes.CDLL(path)
        except OSError as e:
            tried.append((path, str(e)))
            continue
        try:
            _bind(lib)
        except AttributeError as e:
            tried.append((path, f"not a usable libvemo: {e}"))
            continue
        version = lib.vemo_version().decode("ascii", "replace")
        if version.split(".")[0] != str(MAJOR_VERSION):
            tried.append((path, f"libvemo {version}, not {MAJOR_VERSION}.x"))
            continue
        return lib
    raise LibraryNotFoundError(tried)


_lock = threading.Lock()
_lib: Optional[ctypes.CDLL] = None


def library() -> ctypes.CDLL:
    """The loaded library, loaded on first use. Raises :class:`LibraryNotFoundError`."""
    global _lib
    lib = _lib
    if lib is not None:
        return lib
    with _lock:
        if _lib is None:
            _lib = load()
        return _lib
