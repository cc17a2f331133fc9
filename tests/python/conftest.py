"""Shared helpers of the Python tests: where the installed command-line tools are, and a local
service per test."""

import base64
import os
import struct
import sys
import time
import zlib
from pathlib import Path
from typing import Any, Callable, Dict, Iterator, List, Tuple

import pytest

# The tests name their models freely ("tiny", "m", ...); orvel-tiny serves every such name, fast.
os.environ.setdefault("ORVEL_LOCAL_DEFAULT_MODEL", "orvel-tiny")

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


def wait_for_output(service: LocalService, wanted: Callable[[List[str]], bool]) -> List[str]:
    """The service's output once `wanted` accepts it, or as it is when giving up. Its lines are
    read apart from the connection, so a line written before an answer can be read after it."""
    deadline = time.monotonic() + 30
    lines = service.output()
    while not wanted(lines) and time.monotonic() < deadline:
        time.sleep(0.05)
        lines = service.output()
    return lines


@pytest.fixture
def local_service() -> Iterator[LocalService]:
    """A running orvel-local of this test alone, stopped and reaped when the test ends."""
    with LocalService() as service:
        yield service


@pytest.fixture
def recording_service() -> Iterator[LocalService]:
    """A running orvel-local of this test alone that records every request it receives."""
    with LocalService(record=True) as service:
        yield service


def request_kind(request: Dict[str, Any]) -> Tuple[str, Any]:
    """The innermost variant name of a recorded request and its payload: {"FrontRequest":
    {"ModelReq": {"ChatRequest": {...}}}} is ("ChatRequest", {...})."""
    name, payload = "", request
    while isinstance(payload, dict) and len(payload) == 1:
        (key, inner), = payload.items()
        if not key[:1].isupper():
            break
        name, payload = key, inner
    return name, payload


class Recorded:
    """What a recording orvel-local received, read back as requests arrive."""

    def __init__(self, service: LocalService) -> None:
        self._service = service

    def all(self) -> List[Tuple[str, Any]]:
        """(kind, payload) of every request so far, oldest first."""
        return [request_kind(entry["request"]) for entry in self._service.recorded_requests()]

    def entries(self) -> List[Dict[str, Any]]:
        """The raw records: {"session", "id", "stream", "request"}."""
        return self._service.recorded_requests()

    def count(self) -> int:
        return len(self._service.recorded_requests())

    def of(self, kind: str, since: int = 0) -> List[Any]:
        """The payloads of the requests of one kind, from record number `since` on."""
        return [payload for name, payload in self.all()[since:] if name == kind]

    def last(self, kind: str) -> Any:
        found = self.of(kind)
        assert found, f"no {kind} request was recorded; the requests were {[name for name, _ in self.all()]}"
        return found[-1]


@pytest.fixture
def recorded(recording_service: LocalService) -> Recorded:
    """The requests `recording_service` received."""
    return Recorded(recording_service)


def png(width: int, height: int, rgb: tuple = (200, 30, 10)) -> bytes:
    """A truecolour PNG of one colour."""

    def chunk(kind: bytes, data: bytes) -> bytes:
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    rows = b"".join(b"\x00" + bytes(rgb) * width for _ in range(height))
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b"")


def data_url(picture: bytes) -> str:
    return "data:image/png;base64," + base64.b64encode(picture).decode()
