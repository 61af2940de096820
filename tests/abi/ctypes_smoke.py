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
    lib.vemo_cleanup()
print("ctypes: ok")
