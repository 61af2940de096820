"""The build of the package: everything it is made of is in pyproject.toml.

This file is here for one thing only. Setuptools before 70.1 takes the command that makes a
wheel, bdist_wheel, from the wheel package, and without it ``pip install
--no-build-isolation ./python`` stops with "invalid command 'bdist_wheel'", which does not say
what is missing. So a build of a wheel, or of its metadata, says what to install instead.
"""
import sys

import setuptools

# The commands of a wheel build that need bdist_wheel: pip runs dist_info for the metadata,
# then bdist_wheel, or editable_wheel for "pip install -e".
_WHEEL_COMMANDS = {"bdist_wheel", "dist_info", "editable_wheel"}


def _has_bdist_wheel() -> bool:
    for module in ("setuptools.command.bdist_wheel", "wheel.bdist_wheel"):
        try:
            __import__(module)
        except ImportError:
            continue
        return True
    return False


if _WHEEL_COMMANDS.intersection(sys.argv[1:]) and not _has_bdist_wheel():
    sys.exit(
        "error: vemo is built as a wheel, and the setuptools of this Python "
        f"({setuptools.__version__}, in {sys.prefix}) has no bdist_wheel command without the "
        "wheel package, which it cannot find. Install wheel: 'apt-get install python3-wheel' "
        "for the system's Python, /usr/bin/python3, whose packages a virtual environment made "
        "by '/usr/bin/python3 -m venv --system-site-packages DIR' sees, or 'pip install wheel' "
        "where pip may fetch it.")

setuptools.setup()
