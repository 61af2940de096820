"""Drives libvemo.so through Python's ctypes, as a scripting host would."""
import ctypes
import os
import sys
import tempfile

lib = ctypes.CDLL(sys.argv[1])
lib.vemo_version.restype = ctypes.c_char_p
lib.vemo_last_error.restype = ctypes.c_char_p
lib.vemo_service_get_param.restype = ctypes.c_char_p

assert lib.vemo_version() == b"1.8.0"
with tempfile.TemporaryDirectory() as root:
    os.environ["VALDORIN_VEMO_MOCK_DIR"] = root
    assert lib.vemo_init() == 0, lib.vemo_last_error()
    assert lib.vemo_service_install(b"py", b"/bin/true", None, None, None, 3) == 0
    assert lib.vemo_service_set_param(b"py", b"AppThrottle", b"250") == 0
    assert lib.vemo_service_get_param(b"py", b"AppThrottle") == b"250"
    assert lib.vemo_service_get_param(b"py", b"Nope") == b""
    assert lib.vemo_last_error() == b"parameter not set: Nope"
    assert lib.vemo_service_remove(b"py", 0) == 0
    lib.vemo_cleanup()
print("ctypes: ok")
