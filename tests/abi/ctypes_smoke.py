"""Drives libvemo.so through Python's ctypes, as a scripting host would."""
import ctypes
import json
import os
import sys
import tempfile

lib = ctypes.CDLL(sys.argv[1])
lib.vemo_version.restype = ctypes.c_char_p
lib.vemo_last_error.restype = ctypes.c_char_p
lib.vemo_service_get_param.restype = ctypes.c_char_p
for report in ("vemo_service_list_json", "vemo_service_get_config_json",
               "vemo_service_get_recovery_json"):
    getattr(lib, report).restype = ctypes.c_char_p


class SupervisorConfig(ctypes.Structure):
    _fields_ = [
        ("exe_path", ctypes.c_char_p),
        ("args", ctypes.c_char_p),
        ("work_dir", ctypes.c_char_p),
        ("stdout_path", ctypes.c_char_p),
        ("stderr_path", ctypes.c_char_p),
        ("env_extra", ctypes.c_char_p),
        ("restart_on_exit", ctypes.c_int32),
        ("throttle_ms", ctypes.c_int32),
        ("rotate_files", ctypes.c_int32),
        ("rotate_bytes", ctypes.c_uint64),
        ("stop_timeout_ms", ctypes.c_int32),
    ]


assert lib.vemo_version() == b"1.8.0"
with tempfile.TemporaryDirectory() as root:
    os.environ["VALDORIN_VEMO_MOCK_DIR"] = root
    assert lib.vemo_init() == 0, lib.vemo_last_error()
    assert lib.vemo_service_install(b"py", b"/bin/true", None, None, None, 3) == 0
    assert lib.vemo_service_set_param(b"py", b"AppThrottle", b"250") == 0
    assert lib.vemo_service_get_param(b"py", b"AppThrottle") == b"250"
    assert lib.vemo_service_get_param(b"py", b"Nope") == b""
    assert lib.vemo_last_error() == b"parameter not set: Nope"
    assert lib.vemo_service_set_recovery(b"py", 1, 1, 0, 600) == 0
    assert json.loads(lib.vemo_service_get_recovery_json(b"py")) == {
        "reset_seconds": 600, "first": 1, "second": 1, "subsequent": 0}
    assert [s["name"] for s in json.loads(lib.vemo_service_list_json())] == ["py"]
    assert json.loads(lib.vemo_service_get_config_json(b"py"))["parameters"]["AppThrottle"] == "250"
    assert lib.vemo_service_get_config_json(b"nope") == b"{}"
    assert lib.vemo_service_remove(b"py", 0) == 0
    # A supervised run with the record built in Python: the shell splits "exit$CODE" into
    # "exit 3" only when env_extra reached it, and stdout_path is created.
    out = os.path.join(root, "logs", "out.log").encode()
    config = SupervisorConfig(exe_path=b"/bin/sh", args=b"-c exit$CODE", stdout_path=out,
                              env_extra=b"CODE= 3", restart_on_exit=0, rotate_bytes=1)
    assert lib.vemo_supervisor_run(ctypes.byref(config)) == 3, lib.vemo_last_error()
    assert os.path.exists(out)
    lib.vemo_cleanup()
print("ctypes: ok")
