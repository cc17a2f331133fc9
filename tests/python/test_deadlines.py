"""get_client's connection deadline, the keepalive settings and capped peer texts, against
orvel-local and small misbehaving servers of our own."""

import asyncio
import socket
import threading

import pytest

from tessel_orvel import OrvelError, get_client

# Every wait is bounded: a hang fails the test instead of blocking the run.
BOUND = 30


@pytest.fixture(autouse=True)
def clean_environment(monkeypatch):
    for name in ("TESSEL_CONNECT_TIMEOUT", "TESSEL_KEEPALIVE", "TESSEL_API_KEY", "CF_ACCESS_TOKEN"):
        monkeypatch.delenv(name, raising=False)


class RawServer:
    """A TCP server on loopback whose every connection gets `reply(request_head)` (bytes, or None
    for no answer at all) and is then held open until the client goes."""

    def __init__(self, reply):
        self._reply = reply
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.address = f"ws://127.0.0.1:{self._listener.getsockname()[1]}"
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while True:
            try:
                connection, _ = self._listener.accept()
            except OSError:
                return
            threading.Thread(target=self._handle, args=(connection,), daemon=True).start()

    def _handle(self, connection):
        with connection:
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = connection.recv(4096)
                if not chunk:
                    return
                head += chunk
            answer = self._reply(head)
            if answer is not None:
                connection.sendall(answer)
            while connection.recv(4096):
                pass

    def close(self):
        self._listener.close()


@pytest.fixture
def raw_server():
    servers = []

    def make(reply):
        servers.append(RawServer(reply))
        return servers[-1]

    yield make
    for server in servers:
        server.close()


async def test_a_silent_upgrade_times_out_naming_the_step(raw_server, monkeypatch):
    server = raw_server(lambda head: None)
    monkeypatch.setenv("TESSEL_CONNECT_TIMEOUT", "0.3")
    with pytest.raises(OrvelError) as excinfo:
        await asyncio.wait_for(get_client(server.address, 1), BOUND)
    assert str(excinfo.value) == "Cannot establish connection: timed out after 0.3 s waiting for the WebSocket upgrade"


async def test_a_huge_refusal_body_is_quoted_capped(raw_server):
    body = b"x" * (1 << 20)
    head = b"HTTP/1.1 403 Forbidden\r\nContent-Length: %d\r\nX-Long: %s\r\n\r\n" % (len(body), b"y" * 5000)
    server = raw_server(lambda request: head + body)
    with pytest.raises(OrvelError) as excinfo:
        await asyncio.wait_for(get_client(server.address, 1), BOUND)
    text = str(excinfo.value)
    assert len(text) < 2000
    assert '"x-long": "' + "y" * 256 + "\u2026 (5000 bytes)" in text.lower()
    assert text.endswith('"' + "x" * 256 + "\u2026 (1048576 bytes)\",\n)")


@pytest.mark.parametrize("keepalive", ["0.1", "0", "not a number"])
async def test_keepalive_settings_leave_a_quiet_session_working(local_service, monkeypatch, keepalive):
    # orvel-local answers pings: several keepalive periods pass without a request.
    monkeypatch.setenv("TESSEL_KEEPALIVE", keepalive)
    monkeypatch.setenv("TESSEL_CONNECT_TIMEOUT", "10")
    with await asyncio.wait_for(get_client(local_service.address, 1), BOUND) as client:
        await asyncio.sleep(0.6)
        assert await asyncio.wait_for(client.get_grader_config("judge"), BOUND)
