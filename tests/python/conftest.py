"""Shared helpers of the Python tests: where the installed command-line tools are, and a local
service per test."""

import sys
from pathlib import Path
from typing import Iterator

import pytest

try:
    from tessel_orvel_local import LocalService, find_executable
except ImportError:  # not installed: the copy in the source tree
    sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "python"))
    from tessel_orvel_local import LocalService, find_executable


def tool_path(name: str) -> str:
    """The path of an installed tool: $ORVEL_<NAME> if set, else the interpreter's scripts
    directory (where `pip install .` puts it), else PATH. Fails when the tool is missing, so a
    missing build can never pass as skipped tests."""
    return find_executable(name)


@pytest.fixture
def local_service() -> Iterator[LocalService]:
    """A running orvel-local of this test alone, stopped and reaped when the test ends."""
    with LocalService() as service:
        yield service
