"""Shared helpers of the Python tests: where the installed command-line tools are."""

import os
import shutil
import sysconfig
from pathlib import Path


def tool_path(name: str) -> str:
    """The path of an installed tool: $ORVEL_<NAME> if set, else the interpreter's scripts
    directory (where `pip install .` puts it), else PATH. Fails when the tool is missing, so a
    missing build can never pass as skipped tests."""
    override = os.environ.get("ORVEL_" + name.replace("orvel-", "").replace("-", "_").upper())
    if override:
        return override
    candidate = Path(sysconfig.get_path("scripts")) / name
    if candidate.exists():
        return str(candidate)
    found = shutil.which(name)
    if found:
        return found
    raise RuntimeError(f"{name} is not installed: run `python3 -m pip install .` first")
