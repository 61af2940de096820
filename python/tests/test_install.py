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
# The README's commands name the system's Python, whose packages hold Debian's pip, setuptools
# and wheel; another python3 first on PATH (a pyenv one, say) may have no wheel.
SYSTEM_PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable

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


def run(argv, fails=False, **kwargs):
    """The standard output of a command that succeeds; of one that fails when fails is true,
    all that it printed."""
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "LD_PRELOAD")}
    env["PIP_NO_INDEX"] = "1"  # offline: nothing may be fetched
    env["PIP_DISABLE_PIP_VERSION_CHECK"] = "1"
    env["PIP_NO_CACHE_DIR"] = "1"  # nothing written to the user's cache
    env.update(kwargs.pop("env", {}))
    out = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=240, **kwargs)
    assert (out.returncode != 0) == fails, f"{argv}:\n{out.stdout}\n{out.stderr}"
    return out.stdout + out.stderr if fails else out.stdout


@pytest.fixture
def source(scratch):
    """A copy of python/, so that the build's files stay out of the source tree."""
    copy = os.path.join(scratch, "python")
    shutil.copytree(PROJECT, copy, ignore=shutil.ignore_patterns(
        "build", "*.egg-info", "__pycache__", ".pytest_cache", "dist"))
    return copy


def venv(path):
    # The system's site packages hold Debian's pip, setuptools and wheel.
    run([SYSTEM_PYTHON, "-m", "venv", "--system-site-packages", "--without-pip", path])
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


def test_a_build_without_wheel_says_what_to_install(scratch, source):
    # A virtual environment of its own site packages gets pip and setuptools from ensurepip,
    # and no wheel: setuptools before 70.1 then has no bdist_wheel command.
    path = os.path.join(scratch, "bare")
    made = subprocess.run([SYSTEM_PYTHON, "-m", "venv", path], capture_output=True, timeout=240)
    python = os.path.join(path, "bin", "python")
    probe = ("import importlib.util as u, setuptools; "
             "print(u.find_spec('wheel') is None and u.find_spec('setuptools.command.bdist_wheel')"
             " is None)")
    if made.returncode != 0 or subprocess.run([python, "-c", probe], capture_output=True,
                                              text=True).stdout.strip() != "True":
        pytest.skip("no virtual environment with setuptools and without bdist_wheel here")
    said = run([python, "-m", "pip", "install", "--no-build-isolation", "./python"], fails=True,
               cwd=os.path.dirname(source))
    assert "invalid command 'bdist_wheel'" not in said
    assert "has no bdist_wheel command without the wheel package" in said, said
    assert "apt-get install python3-wheel" in said and "pip install wheel" in said
    assert "/usr/bin/python3 -m venv --system-site-packages" in said


def test_a_built_wheel_installs_and_works(scratch, source):
    dist = os.path.join(scratch, "dist")
    run([SYSTEM_PYTHON, "-m", "pip", "wheel", "--no-build-isolation", "--no-deps",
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
