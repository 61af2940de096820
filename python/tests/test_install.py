"""The package installs offline with what Debian ships, from its source tree and from a
built wheel, exactly as the README says, and the installed copy works."""
import glob
import os
import shutil
import subprocess
import sys
import zipfile

import pytest

from conftest import SANITIZER_PRELOAD

PROJECT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILT = os.environ["VEMO_LIBRARY"]

USE = """
import os, sys, tempfile, vemo
assert vemo.__file__.startswith(sys.prefix), vemo.__file__
root = tempfile.mkdtemp()
os.environ["VALDORIN_VEMO_MOCK_DIR"] = root
svc = vemo.install("installed", "/bin/true")
assert svc.status() is vemo.Status.STOPPED
assert os.path.exists(os.path.join(os.path.dirname(vemo.__file__), "py.typed"))
print(vemo.version(), [s.name for s in vemo.services()])
"""


def run(argv, **kwargs):
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "LD_PRELOAD")}
    env["PIP_NO_INDEX"] = "1"  # offline: nothing may be fetched
    env["PIP_DISABLE_PIP_VERSION_CHECK"] = "1"
    env["PIP_NO_CACHE_DIR"] = "1"  # nothing written to the user's cache
    env.update(kwargs.pop("env", {}))
    out = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=240, **kwargs)
    assert out.returncode == 0, f"{argv}:\n{out.stdout}\n{out.stderr}"
    return out.stdout


@pytest.fixture
def source(scratch):
    """A copy of python/, so that the build's files stay out of the source tree."""
    copy = os.path.join(scratch, "python")
    shutil.copytree(PROJECT, copy, ignore=shutil.ignore_patterns(
        "build", "*.egg-info", "__pycache__", ".pytest_cache", "dist"))
    return copy


def venv(path):
    # The system's site packages hold Debian's pip, setuptools and wheel.
    run([sys.executable, "-m", "venv", "--system-site-packages", "--without-pip", path])
    return os.path.join(path, "bin", "python")


def use(python):
    env = {"VEMO_LIBRARY": BUILT}
    if SANITIZER_PRELOAD:
        env["LD_PRELOAD"] = SANITIZER_PRELOAD
    return run([python, "-c", USE], env=env)


def test_pip_install_from_the_source_tree(scratch, source):
    python = venv(os.path.join(scratch, "venv"))
    # The README's command, from the directory that holds python/.
    run([python, "-m", "pip", "install", "--no-build-isolation", "./python"],
        cwd=os.path.dirname(source))
    assert use(python).startswith("1.8.0 ['installed']")


def test_a_built_wheel_installs_and_works(scratch, source):
    dist = os.path.join(scratch, "dist")
    run([sys.executable, "-m", "pip", "wheel", "--no-build-isolation", "--no-deps",
         "-w", dist, source])
    [wheel] = glob.glob(os.path.join(dist, "*.whl"))
    assert os.path.basename(wheel) == "vemo-1.8.0-py3-none-any.whl"  # pure Python
    with zipfile.ZipFile(wheel) as z:
        names = set(z.namelist())
    assert {"vemo/__init__.py", "vemo/py.typed", "vemo/_native.py"} <= names
    assert not any(n.startswith("tests/") or n.endswith(".so") for n in names)
    python = venv(os.path.join(scratch, "venv"))
    run([python, "-m", "pip", "install", wheel])
    assert use(python).startswith("1.8.0 ['installed']")
