"""LocalService: starting and stopping orvel-local, finding it, reporting why it did not start,
and draining its output."""

import asyncio
import json
import os
import socket
import stat
import sys
import urllib.request
from pathlib import Path
from typing import List

import pytest

from tessel_orvel_local import LocalService, LocalServiceError, find_executable

from conftest import wait_for_output

# Fake services are shell scripts, and the reaping checks use POSIX process calls.
pytestmark = pytest.mark.skipif(sys.platform == "win32", reason="POSIX only")


def assert_reaped(pid: int) -> None:
    with pytest.raises(ChildProcessError):  # already waited for: no zombie left
        os.waitpid(pid, os.WNOHANG)
    with pytest.raises(ProcessLookupError):
        os.kill(pid, 0)


def http_exchange(port: int, headers: str) -> str:
    """Sends one plain HTTP request for the session path and returns the whole answer."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as connection:
        request = f"GET /api/v1/recipe HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n{headers}\r\n"
        connection.sendall(request.encode())
        chunks: List[bytes] = []
        while True:
            chunk = connection.recv(4096)
            if not chunk:
                return b"".join(chunks).decode()
            chunks.append(chunk)


def fake_service(directory: Path, body: str, name: str = "fake-orvel-local") -> str:
    """An executable shell script standing in for orvel-local."""
    script = directory / name
    script.write_text("#!/bin/sh\n" + body + "\n")
    script.chmod(script.stat().st_mode | stat.S_IXUSR)
    return str(script)


# ---- the real service ----------------------------------------------------------------------------


def test_sync_start_and_stop() -> None:
    with LocalService() as service:
        assert service.port > 0
        assert service.address == f"ws://127.0.0.1:{service.port}"
        assert wait_for_output(service, lambda lines: len(lines) >= 2)[:2] == [
            f"orvel-local listening on {service.address}",
            f"orvel-local monitoring page on {service.http_url}/",
        ]
        with socket.create_connection(("127.0.0.1", service.port), timeout=10):
            pass
        pid, port = service.pid, service.port
        assert pid is not None and service.returncode is None

    assert service.returncode == 0  # SIGTERM is a clean shutdown for orvel-local
    assert_reaped(pid)
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", port), timeout=10).close()
    with pytest.raises(LocalServiceError, match="not running"):
        service.address


async def test_async_start_and_stop() -> None:
    async with LocalService() as service:
        assert service.address == f"ws://127.0.0.1:{service.port}"
        reader, writer = await asyncio.open_connection("127.0.0.1", service.port)
        writer.close()
        await writer.wait_closed()
        pid = service.pid
    assert pid is not None and service.returncode == 0
    assert_reaped(pid)


def test_fixture_gives_a_running_service(local_service: LocalService) -> None:
    assert local_service.pid is not None and local_service.returncode is None
    # orvel-local itself answers on the port: its state, before any session, is empty.
    with urllib.request.urlopen(local_service.http_url + "/api/state", timeout=10) as answer:
        assert json.load(answer) == {"sessions": [], "jobs": []}


def test_service_restarts_on_a_new_port_and_refuses_a_second_start() -> None:
    service = LocalService()
    with service:
        first_pid = service.pid
        assert first_pid is not None
        with pytest.raises(LocalServiceError, match="already running"):
            service.start()
        with socket.create_connection(("127.0.0.1", service.port), timeout=10):  # still serving
            pass
    with service:
        assert service.pid != first_pid
        with socket.create_connection(("127.0.0.1", service.port), timeout=10):
            pass
    assert_reaped(first_pid)


def test_fault_header_applies_to_its_session_only(local_service: LocalService) -> None:
    headers = "".join(f"{name}: {value}\r\n" for name, value in LocalService.fault_headers("refuse-403").items())
    refused = http_exchange(local_service.port, headers)
    assert refused.startswith("HTTP/1.1 403"), refused
    assert "x-orvel-local-reason: fault" in refused.lower()

    # The next session carries no fault: a plain GET is told to upgrade instead.
    plain = http_exchange(local_service.port, "")
    assert plain.startswith("HTTP/1.1 426"), plain


# ---- finding the executable ----------------------------------------------------------------------


def test_missing_executable_argument() -> None:
    with pytest.raises(FileNotFoundError, match="/nonexistent/orvel-local"):
        with LocalService(executable="/nonexistent/orvel-local"):
            pass


def test_missing_executable_named_by_the_environment(monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setenv("ORVEL_LOCAL", "/nonexistent/orvel-local")
    with pytest.raises(FileNotFoundError, match=r"\$ORVEL_LOCAL is '/nonexistent/orvel-local'"):
        LocalService().start()


def test_missing_executable_everywhere(monkeypatch: pytest.MonkeyPatch, tmp_path: Path) -> None:
    monkeypatch.delenv("ORVEL_LOCAL", raising=False)
    monkeypatch.setenv("PATH", str(tmp_path))
    monkeypatch.setattr("sysconfig.get_path", lambda name: str(tmp_path / "scripts"))
    with pytest.raises(FileNotFoundError) as raised:
        LocalService().start()
    message = str(raised.value)
    assert "orvel-local" in message and str(tmp_path / "scripts") in message
    assert "PATH" in message and "ORVEL_LOCAL" in message


def test_discovery_order(monkeypatch: pytest.MonkeyPatch, tmp_path: Path) -> None:
    places = {}
    for place in ("argument", "environment", "scripts", "path"):
        (tmp_path / place).mkdir()
        places[place] = fake_service(tmp_path / place, "exit 0", name="orvel-local")
    monkeypatch.setenv("ORVEL_LOCAL", places["environment"])
    monkeypatch.setattr("sysconfig.get_path", lambda name: str(tmp_path / "scripts"))
    monkeypatch.setenv("PATH", str(tmp_path / "path"))

    assert find_executable("orvel-local", places["argument"]) == places["argument"]
    assert find_executable("orvel-local") == places["environment"]
    monkeypatch.delenv("ORVEL_LOCAL")
    assert find_executable("orvel-local") == places["scripts"]
    os.remove(places["scripts"])
    assert find_executable("orvel-local") == places["path"]


# ---- a service that does not start ---------------------------------------------------------------


def test_service_that_exits_before_listening_reports_its_stderr() -> None:
    service = LocalService(extra_args=["--port", "not-a-port"])
    with pytest.raises(LocalServiceError) as raised:
        service.start()
    message = str(raised.value)
    assert "exited with status 2 before it was listening" in message
    assert "usage: orvel-local" in message
    assert service.pid is not None and service.returncode == 2
    assert_reaped(service.pid)


async def test_async_start_failure_reaps_the_process() -> None:
    service = LocalService(extra_args=["--host", "not-an-address"])
    with pytest.raises(LocalServiceError, match="cannot listen on not-an-address"):
        async with service:
            pass
    assert service.pid is not None and service.returncode == 1
    assert_reaped(service.pid)


def test_unexpected_first_line(tmp_path: Path) -> None:
    service = LocalService(executable=fake_service(tmp_path, 'echo "hello"; exec sleep 60'))
    with pytest.raises(LocalServiceError, match="printed 'hello' instead of its address") as raised:
        service.start()
    assert service.pid is not None
    assert_reaped(service.pid)


@pytest.mark.parametrize("run", ["sync", "async"])
def test_silent_service_times_out_and_is_killed(tmp_path: Path, run: str) -> None:
    service = LocalService(executable=fake_service(tmp_path, "exec sleep 60"), startup_timeout=0.5)

    async def enter_async() -> None:
        async with service:
            pass

    with pytest.raises(LocalServiceError, match="did not announce its address"):
        if run == "sync":
            service.start()
        else:
            asyncio.run(enter_async())
    assert service.pid is not None
    assert_reaped(service.pid)


async def test_cancelled_start_reaps_the_process(tmp_path: Path) -> None:
    service = LocalService(executable=fake_service(tmp_path, "exec sleep 60"))

    async def enter() -> None:
        async with service:
            pytest.fail("a silent service cannot have started")

    task = asyncio.ensure_future(enter())
    while service.pid is None:
        await asyncio.sleep(0.01)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert_reaped(service.pid)


# ---- output --------------------------------------------------------------------------------------


def test_output_keeps_draining_after_the_first_line(tmp_path: Path) -> None:
    # Far more than a pipe holds on both streams: a service whose output is not read would block
    # before it prints "done".
    body = (
        'echo "orvel-local listening on ws://127.0.0.1:1"\n'
        "i=0; while [ $i -lt 20000 ]; do echo \"out line $i padded to fill the pipe quickly\"; "
        'echo "err line $i padded to fill the pipe quickly" >&2; i=$((i+1)); done\n'
        'echo "done"\n'
        "exec sleep 60"
    )
    last_out = "out line 19999 padded to fill the pipe quickly"
    last_err = "err line 19999 padded to fill the pipe quickly"
    with LocalService(executable=fake_service(tmp_path, body)) as service:
        assert service.port == 1
        lines = wait_for_output(service, lambda lines: "done" in lines and last_err in lines)
        assert "done" in lines and last_err in lines and last_out in lines, lines[-5:]
        assert "out line 0 padded to fill the pipe quickly" not in lines  # only the recent lines are kept


def test_service_log_lines_reach_output(local_service: LocalService) -> None:
    # An upgrade that passes the service's checks but lacks the WebSocket key fails in the
    # handshake, which the service logs on stderr.
    http_exchange(
        local_service.port,
        "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Protocol: application/postcard\r\n",
    )
    lines = wait_for_output(local_service, lambda lines: any("upgrade failed" in line for line in lines))
    logged = [line for line in lines if "upgrade failed" in line]
    assert logged and logged[0].startswith("orvel-local: "), lines
