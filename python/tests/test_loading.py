"""Where the package finds libvemo, and what it says when it finds none.

Each case runs in a fresh interpreter with an environment made for it, since a process loads
the library once."""
import json
import os
import re
import shutil
import subprocess
import sys
import sysconfig

import pytest

import vemo

from conftest import SANITIZER_PRELOAD

HERE = os.path.dirname(os.path.abspath(__file__))
PACKAGE_SRC = os.path.join(os.path.dirname(HERE), "src")
BUILT = os.environ["VEMO_LIBRARY"]

PROBE = """
import json, vemo
try:
    lib = vemo.library()
    print(json.dumps({"loaded": lib._name, "version": vemo.version(), "file": vemo.__file__}))
except vemo.LibraryNotFoundError as e:
    print(json.dumps({"error": str(e), "tried": e.tried}))
"""


def probe(env_changes, pythonpath=PACKAGE_SRC):
    env = {k: v for k, v in os.environ.items()
           if k not in ("VEMO_LIBRARY", "LD_LIBRARY_PATH", "PYTHONPATH")}
    env.update(env_changes)
    env["PYTHONPATH"] = pythonpath
    if SANITIZER_PRELOAD:
        env["LD_PRELOAD"] = SANITIZER_PRELOAD
    out = subprocess.run([sys.executable, "-c", PROBE], env=env, capture_output=True,
                         text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout)


def loader_finds_an_installed_copy():
    """Whether this machine has a libvemo.so.1 that the loader finds without help."""
    return "loaded" in probe({"VEMO_LIBRARY": "libvemo.so.1"})


def test_vemo_library_is_taken_first_and_alone():
    assert probe({"VEMO_LIBRARY": BUILT})["loaded"] == BUILT
    missing = "/nonexistent/libvemo.so.1"
    result = probe({"VEMO_LIBRARY": missing, "LD_LIBRARY_PATH": os.path.dirname(BUILT)})
    # A wrong path fails, naming it, rather than load some other copy.
    assert [path for path, _ in result["tried"]] == [missing]
    assert missing in result["error"] and "VEMO_LIBRARY" in result["error"]


def test_a_file_that_is_no_libvemo_is_refused_with_its_reason():
    result = probe({"VEMO_LIBRARY": "/bin/true"})
    [(path, reason)] = result["tried"]
    assert path == "/bin/true" and reason
    libc = "libc.so.6"
    result = probe({"VEMO_LIBRARY": libc})
    [(path, reason)] = result["tried"]
    assert path == libc and "not a usable libvemo" in reason


def test_the_loaders_search_comes_next():
    result = probe({"LD_LIBRARY_PATH": os.path.dirname(BUILT)})
    assert result["loaded"] == "libvemo.so.1"
    assert result["version"] == vemo.version()


def fake_prefix(root):
    """A prefix with the package installed under lib/pythonX.Y/site-packages and the
    library in lib/, as a user's `cmake --install` and `pip install` would leave them."""
    site = os.path.join(root, "lib", f"python{sys.version_info[0]}.{sys.version_info[1]}",
                        "site-packages")
    shutil.copytree(os.path.join(PACKAGE_SRC, "vemo"), os.path.join(site, "vemo"))
    return site


def test_the_install_prefixs_lib_directory_comes_last(scratch):
    if loader_finds_an_installed_copy():
        pytest.skip("the loader finds an installed libvemo.so.1 before any prefix")
    site = fake_prefix(scratch)
    shutil.copy(BUILT, os.path.join(scratch, "lib", "libvemo.so.1"))
    result = probe({}, pythonpath=site)
    assert result["file"].startswith(site)
    assert result["loaded"] == os.path.join(scratch, "lib", "libvemo.so.1")
    # The multiarch directory of the prefix serves as well.
    multiarch = sysconfig.get_config_var("MULTIARCH")
    if multiarch:
        os.remove(os.path.join(scratch, "lib", "libvemo.so.1"))
        os.makedirs(os.path.join(scratch, "lib", multiarch))
        shutil.copy(BUILT, os.path.join(scratch, "lib", multiarch, "libvemo.so.1"))
        result = probe({}, pythonpath=site)
        assert result["loaded"] == os.path.join(scratch, "lib", multiarch, "libvemo.so.1")


def test_when_nothing_loads_the_error_names_every_path_tried(scratch):
    if loader_finds_an_installed_copy():
        pytest.skip("the loader finds an installed libvemo.so.1")
    site = fake_prefix(scratch)
    result = probe({}, pythonpath=site)
    tried = [path for path, _ in result["tried"]]
    assert tried[0] == "libvemo.so.1"
    assert os.path.join(scratch, "lib", "libvemo.so.1") in tried
    assert os.path.join(sys.prefix, "lib", "libvemo.so.1") in tried
    assert "/usr/local/lib/libvemo.so.1" in tried
    for path, reason in result["tried"]:
        assert path in result["error"] and reason


def test_the_versions_agree():
    header = os.path.join(HERE, "..", "..", "include", "vemo", "vemo.h")
    with open(header) as f:
        parts = dict(re.findall(r"#define VEMO_VERSION_(MAJOR|MINOR|PATCH) (\d+)", f.read()))
    from_header = f"{parts['MAJOR']}.{parts['MINOR']}.{parts['PATCH']}"
    with open(os.path.join(HERE, "..", "pyproject.toml")) as f:
        from_project = re.search(r'^version = "([^"]+)"', f.read(), re.M).group(1)
    assert from_header == from_project == vemo.__version__ == vemo.version()
