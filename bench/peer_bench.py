"""The Python client against what a user would write instead, in one run against one orvel-local.

    pip install -r bench/requirements.txt
    python3 bench/peer_bench.py [--seconds 2] [--windows 1,16,256,4096] [--loops asyncio,uvloop]
                                [--peer-encoding json|compact] [--fingerprint HEX]

Six clients, each driven the same way: W asyncio workers, each looping over one awaited round
trip on one connection (for the floor, no connection), for a fixed time per cell.

  ours        `await client.get_grader_config("bench")` on one `get_client(...)` connection.
  websockets  a multiplexing client written on the `websockets` library the way a careful user
              would: one reader task, a dict of futures by request id, the real session
              handshake (the upgrade to /api/v1/recipe with use_case and compute_pool, the
              JobRequest event, the protocol fingerprint received and checked, Log events
              passed over until the session id arrives), then GetGraderConfig requests. The
              answer, a GraderConfigResponse, becomes the same compact JSON text ours returns,
              built as a Python str; every answer is checked to be the expected variant.
  aiohttp     the same client on aiohttp's ClientSession.ws_connect (only the transport calls
              differ; the protocol code is shared, so both peers handle answers alike).
  transport   the same client with no WebSocket library: asyncio's own transport
              (loop.create_connection and a Protocol), the upgrade and the frames written by hand,
              each answer handed from data_received straight to its future. It always sends
              compact requests, as ours does.
  io-floor    the least a client on asyncio's own sockets can do per round trip: the transport
              peer's connection, a request that differs from the last only by its id, and an
              answer of which only the kind and the id are read. Between `floor` and `io-floor`
              lies what the loop's own socket I/O costs.
  floor       asyncio's own floor: a future resolved by loop.call_soon, no I/O.

What orvel-local speaks decides how the peers talk: it takes only the compact subprotocol
("application/postcard") and always answers in the compact encoding, while it reads a text frame
as a JSON message. So the websockets and aiohttp peers send each request as JSON text built
with json.dumps (with --peer-encoding compact: as compact bytes, as ours does), and every peer
reads the compact answers with a few lines of varint and string decoding.

The peers need the protocol fingerprint to check the service's against. It comes from
--fingerprint, else from `orvel-wire fingerprint` (found as tessel_orvel_local finds tools:
$ORVEL_WIRE, the scripts directory, PATH); without either the first peer session takes the
fingerprint it is sent (it must be 40 hexadecimal digits) and every later one is held to it.

Columns of each cell: round trips per second; the client's CPU µs per round trip
(getrusage(RUSAGE_SELF) user+sys over the cell: every thread of this process, so our client's
runtime threads count too); orvel-local's CPU µs per request (utime+stime of /proc/PID/stat over
the cell). Then the ratios of ours to each other client: throughput (above 1: ours is faster) and
CPU per round trip (below 1: ours is cheaper). Then the latency at W=1: every await is timed,
median and 99th percentile.

The cells run W by W, and within each W client by client, so that a change in the machine's
load touches the clients of one row alike. The first cell of each client is preceded by a short
warm-up at the same W. The whole table is repeated on uvloop (--loops asyncio,uvloop, the
default). Before measuring, the script checks that all six clients return the same answer text
(the io-floor's once decoded).
It prints figures; it asserts nothing about time.
"""

from __future__ import annotations

import argparse
import asyncio
import base64
import hashlib
import json
import os
import re
import statistics
import subprocess
import sys
import time
import urllib.parse
import uuid
from dataclasses import dataclass, field
from typing import Any, Awaitable, Callable, Dict, List, Optional, Union

try:
    import aiohttp
    import uvloop
    import websockets
    from websockets.asyncio.client import ClientConnection
    from websockets.asyncio.client import connect as websockets_connect
except ImportError as missing:
    sys.exit(f"{__file__}: {missing.name} is missing: pip install -r bench/requirements.txt")

# The client's log lines (one per connect and close) would drown the tables.
os.environ.setdefault("TESSEL_LOGGING_LEVEL", "warn")

from model_bench import client_cpu, process_cpu  # noqa: E402  (bench/ is the script's directory)
from tessel_orvel import get_client  # noqa: E402
from tessel_orvel_local import LocalService, find_executable  # noqa: E402

GRADER_KEY = "bench"
USE_CASE = "default"
SESSION_PATH = "/api/v1/recipe"
COMPACT_SUBPROTOCOL = "application/postcard"
LARGEST_MESSAGE = 128 << 20
# Indexes in the compact encoding: ServerMessage Response and Event; SSE SessionId; the result's
# Err; Response GraderConfigResponse, whose five texts come in this order.
RESPONSE, EVENT, SESSION_ID, ERR, GRADER_CONFIG_RESPONSE = 0, 2, 1, 1, 16
GRADER_CONFIG_FIELDS = ("grader_id", "key", "name", "orvel_url", "grader_config_json")
FINGERPRINT_FORM = re.compile(r"[0-9a-f]{40}")
WEBSOCKET_GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"

Frame = Union[str, bytes]
Call = Callable[[str], Awaitable[str]]


# ---- the compact encoding, as much of it as the peers need -----------------------------------


def read_varint(data: bytes, pos: int) -> tuple[int, int]:
    value = shift = 0
    while True:
        byte = data[pos]
        pos += 1
        value |= (byte & 0x7F) << shift
        if byte < 0x80:
            return value, pos
        shift += 7


def read_text(data: bytes, pos: int) -> tuple[str, int]:
    size, pos = read_varint(data, pos)
    end = pos + size
    return data[pos:end].decode(), end


def write_varint(value: int) -> bytes:
    out = bytearray()
    while value >= 0x80:
        out.append(value & 0x7F | 0x80)
        value >>= 7
    out.append(value)
    return bytes(out)


def write_text(text: str) -> bytes:
    data = text.encode()
    return write_varint(len(data)) + data


def grader_config_body(key: str) -> bytes:
    """The compact body of a GetGraderConfig request, which follows the Request kind and the id:
    FrontRequest, GeneralReq, GetGraderConfig{grader_key, use_case: Some}."""
    return b"\x0f\x01\x02" + write_text(key) + b"\x01" + write_text(USE_CASE)


def grader_config_text(data: bytes, pos: int) -> str:
    """The compact JSON text of the GraderConfigResponse answer that starts at `pos` (after the
    request id); PeerError for an error answer or another variant."""
    result, pos = read_varint(data, pos)
    if result == ERR:
        raise PeerError(read_text(data, pos)[0])
    variant, pos = read_varint(data, pos)
    if variant != GRADER_CONFIG_RESPONSE:
        raise PeerError(f"answer variant {variant}, expected GraderConfigResponse")
    fields = {}
    for name in GRADER_CONFIG_FIELDS:
        fields[name], pos = read_text(data, pos)
    return json.dumps(fields, ensure_ascii=False, separators=(",", ":"))


# ---- the peers -------------------------------------------------------------------------------


class PeerError(Exception):
    pass


class PeerClient:
    """A session over one WebSocket: the protocol side. Subclasses bring the transport:
    `_connect(url)`, `_receive()` (the next text or binary message, None once closed),
    `_send` (the library's send for the request encoding), `_read_loop()` and `close()`."""

    name = "peer"

    def __init__(self, encoding: str) -> None:
        self._compact = encoding == "compact"
        self._pending: Dict[int, asyncio.Future[str]] = {}
        self._next_id = 0
        self._reader: Optional[asyncio.Task[None]] = None
        self._send: Callable[[Any], Awaitable[None]]
        self.session_id: Optional[uuid.UUID] = None

    async def open(self, address: str, fingerprint: Optional[str]) -> str:
        """Opens the session; returns the fingerprint the service sent, which must equal
        `fingerprint` (when None: have the form of one)."""
        self._loop = asyncio.get_running_loop()
        await self._connect(f"{address}{SESSION_PATH}?use_case={USE_CASE}&compute_pool=default")
        await self._send_event({"JobRequest": {"num_gpus": 1}})
        sent = await self._receive()
        if not isinstance(sent, str):
            raise PeerError(f"the service's first message is not its protocol fingerprint: {sent!r:.80}")
        if sent != fingerprint and (fingerprint is not None or not FINGERPRINT_FORM.fullmatch(sent)):
            raise PeerError(f"protocol mismatch: ours {fingerprint}, the service's {sent!r:.80}")
        while self.session_id is None:
            message = await self._receive()
            if message is None:
                raise PeerError("the connection closed while waiting for the session id")
            self._on_opening_message(message)
        self._reader = self._loop.create_task(self._read_loop())
        return sent

    async def _send_event(self, event: Dict[str, Any]) -> None:
        # The compact form of the one event sent, JobRequest: Event, JobRequest, num_gpus.
        num_gpus = event["JobRequest"]["num_gpus"]
        await self._send(b"\x02\x01" + write_varint(num_gpus) if self._compact else json.dumps({"Event": event}))

    def _on_opening_message(self, message: Frame) -> None:
        """Log events and raw text pass; the session id ends the wait."""
        if isinstance(message, str):
            try:
                event = json.loads(message).get("Event", {})
            except (ValueError, AttributeError):
                return  # raw text
            if isinstance(event, dict) and "SessionId" in event:
                self.session_id = uuid.UUID(event["SessionId"])
            return
        kind, pos = read_varint(message, 0)
        if kind != EVENT:
            raise PeerError(f"message kind {kind} before the session id")
        event_kind, pos = read_varint(message, pos)
        if event_kind == SESSION_ID:
            size, pos = read_varint(message, pos)
            self.session_id = uuid.UUID(bytes=message[pos : pos + size])

    async def get_grader_config(self, key: str) -> str:
        request_id = self._next_id
        self._next_id += 1
        future = self._loop.create_future()
        self._pending[request_id] = future
        try:
            if self._compact:
                request: Frame = b"\x00" + write_varint(request_id) + grader_config_body(key)
            else:
                body = {"FrontRequest": {"GeneralReq": {"GetGraderConfig": {"grader_key": key, "use_case": USE_CASE}}}}
                request = json.dumps({"Request": {"id": request_id, "body": body}})
            await self._send(request)
            return await future
        finally:
            self._pending.pop(request_id, None)  # a cancelled caller leaves nothing behind

    def _on_answer(self, data: bytes) -> None:
        kind, pos = read_varint(data, 0)
        if kind != RESPONSE:
            return  # events after the session id: nothing waits for them
        request_id, pos = read_varint(data, pos)
        future = self._pending.pop(request_id, None)
        if future is None or future.done():
            return  # its caller was cancelled
        try:
            future.set_result(grader_config_text(data, pos))
        except PeerError as error:
            future.set_exception(error)

    def _fail_pending(self) -> None:
        pending, self._pending = self._pending, {}
        for future in pending.values():
            if not future.done():
                future.set_exception(PeerError("the connection closed"))

    async def _stop_reader(self) -> None:
        if self._reader is not None:
            self._reader.cancel()
            await asyncio.gather(self._reader, return_exceptions=True)

    async def _connect(self, url: str) -> None:
        raise NotImplementedError

    async def _receive(self) -> Optional[Frame]:
        raise NotImplementedError

    async def _read_loop(self) -> None:
        raise NotImplementedError

    async def close(self) -> None:
        raise NotImplementedError


class CompactSubprotocolConnection(ClientConnection):
    """websockets offers only subprotocols that are HTTP tokens, which "application/postcard"
    (with its "/") is not: the offer goes as a plain header, and this connection accepts the
    service's choice of it."""

    def __init__(self, protocol: Any, **kwargs: Any) -> None:
        protocol.process_subprotocol = self._chosen_subprotocol
        super().__init__(protocol, **kwargs)

    @staticmethod
    def _chosen_subprotocol(headers: Any) -> str:
        chosen = headers.get("Sec-WebSocket-Protocol")
        if chosen != COMPACT_SUBPROTOCOL:
            raise websockets.NegotiationError(f"the service chose the subprotocol {chosen!r}")
        return chosen


class WebsocketsPeer(PeerClient):
    name = "websockets"

    async def _connect(self, url: str) -> None:
        self._ws = await websockets_connect(
            url,
            additional_headers={"Sec-WebSocket-Protocol": COMPACT_SUBPROTOCOL},
            create_connection=CompactSubprotocolConnection,
            max_size=LARGEST_MESSAGE,
        )
        self._send = self._ws.send

    async def _receive(self) -> Optional[Frame]:
        try:
            return await self._ws.recv()
        except websockets.ConnectionClosed:
            return None

    async def _read_loop(self) -> None:
        try:
            async for message in self._ws:
                if isinstance(message, bytes):
                    self._on_answer(message)
        finally:
            self._fail_pending()

    async def close(self) -> None:
        await self._stop_reader()
        await self._ws.close()


class AiohttpPeer(PeerClient):
    name = "aiohttp"

    async def _connect(self, url: str) -> None:
        self._session = aiohttp.ClientSession()
        try:
            self._ws = await self._session.ws_connect(
                url, protocols=(COMPACT_SUBPROTOCOL,), max_msg_size=LARGEST_MESSAGE
            )
        except BaseException:
            await self._session.close()
            raise
        self._send = self._ws.send_bytes if self._compact else self._ws.send_str

    async def _receive(self) -> Optional[Frame]:
        message = await self._ws.receive()
        if message.type in (aiohttp.WSMsgType.TEXT, aiohttp.WSMsgType.BINARY):
            return message.data
        return None

    async def _read_loop(self) -> None:
        try:
            async for message in self._ws:
                if message.type is aiohttp.WSMsgType.BINARY:
                    self._on_answer(message.data)
        finally:
            self._fail_pending()

    async def close(self) -> None:
        await self._stop_reader()
        await self._ws.close()
        await self._session.close()


class _FrameReader(asyncio.Protocol):
    """The socket side of TransportPeer: the upgrade's response, then the service's frames (never
    masked; a message of several frames is put together). Each message goes to `on_message`, a
    ping is answered at once, and a close frame or a lost connection ends `lost`."""

    def __init__(self, key: bytes, on_message: Callable[[Frame], None]) -> None:
        self._accept = base64.b64encode(hashlib.sha1(key + WEBSOCKET_GUID).digest())
        self._on_message = on_message
        self._buffer = bytearray()
        self._upgraded = False
        self._parts: List[bytes] = []
        self._opcode = 0
        self.upgraded: asyncio.Future[None] = asyncio.get_running_loop().create_future()
        self.lost: asyncio.Future[None] = asyncio.get_running_loop().create_future()

    def connection_made(self, transport: asyncio.BaseTransport) -> None:
        self.transport: asyncio.Transport = transport  # type: ignore[assignment]

    def connection_lost(self, exc: Optional[Exception]) -> None:
        if not self.upgraded.done():
            self.upgraded.set_exception(PeerError("the connection closed during the upgrade"))
        if not self.lost.done():
            self.lost.set_result(None)

    def data_received(self, data: bytes) -> None:
        buffer = self._buffer
        buffer += data
        if not self._upgraded and not self._read_upgrade():
            return
        pos, end = 0, len(buffer)
        while end - pos >= 2:
            first, size = buffer[pos], buffer[pos + 1] & 0x7F
            head = 2
            if size == 126:
                if end - pos < 4:
                    break
                size, head = int.from_bytes(buffer[pos + 2 : pos + 4], "big"), 4
            elif size == 127:
                if end - pos < 10:
                    break
                size, head = int.from_bytes(buffer[pos + 2 : pos + 10], "big"), 10
            if end - pos < head + size:
                break
            payload = bytes(buffer[pos + head : pos + head + size])
            pos += head + size
            self._on_frame(first, payload)
        del buffer[:pos]

    def _read_upgrade(self) -> bool:
        head_end = self._buffer.find(b"\r\n\r\n")
        if head_end < 0:
            return False
        lines = bytes(self._buffer[:head_end]).split(b"\r\n")
        del self._buffer[: head_end + 4]
        headers = {name.strip().lower(): value.strip() for name, _, value in (line.partition(b":") for line in lines[1:])}
        if lines[0].split(b" ")[1:2] != [b"101"] or headers.get(b"sec-websocket-accept") != self._accept:
            self.upgraded.set_exception(PeerError(f"the upgrade was refused: {lines[0]!r}"))
            self.transport.close()
            return False
        self._upgraded = True
        self.upgraded.set_result(None)
        return True

    def _on_frame(self, first: int, payload: bytes) -> None:
        opcode = first & 0x0F
        if opcode >= 8:  # control frames come whole, also between the frames of a message
            if opcode == 9:
                self.transport.write(frame(0xA, payload))
            elif opcode == 8:
                self.transport.close()
            return
        if opcode:
            self._opcode = opcode
        self._parts.append(payload)
        if first & 0x80:  # the message's last frame
            message = b"".join(self._parts) if len(self._parts) > 1 else payload
            self._parts = []
            self._on_message(message.decode() if self._opcode == 1 else message)


def frame(opcode: int, payload: bytes) -> bytes:
    """A client's frame of one whole message. The masking key is all zeros, which leaves the
    payload as it is: the least a client can do (RFC 6455 asks for an unpredictable key)."""
    size = len(payload)
    if size < 126:
        head = bytes((0x80 | opcode, 0x80 | size))
    elif size < 1 << 16:
        head = bytes((0x80 | opcode, 0x80 | 126)) + size.to_bytes(2, "big")
    else:
        head = bytes((0x80 | opcode, 0x80 | 127)) + size.to_bytes(8, "big")
    return head + b"\0\0\0\0" + payload


class TransportPeer(PeerClient):
    """The peer with no WebSocket library: asyncio's own transport, and the framing by hand. It
    sends compact requests whatever --peer-encoding says (as ours does), and an answer goes
    from data_received straight to its future, with no reader task in between."""

    name = "transport"

    def __init__(self, encoding: str) -> None:
        super().__init__("compact")
        self._inbox: Optional[asyncio.Queue[Optional[Frame]]] = asyncio.Queue()

    async def _connect(self, url: str) -> None:
        parts = urllib.parse.urlsplit(url)
        key = base64.b64encode(os.urandom(16))
        loop = asyncio.get_running_loop()
        _, self._protocol = await loop.create_connection(
            lambda: _FrameReader(key, self._deliver), parts.hostname, parts.port
        )
        self._protocol.transport.write(
            f"GET {parts.path}?{parts.query} HTTP/1.1\r\nHost: {parts.netloc}\r\nUpgrade: websocket\r\n"
            f"Connection: Upgrade\r\nSec-WebSocket-Key: {key.decode()}\r\nSec-WebSocket-Version: 13\r\n"
            f"Sec-WebSocket-Protocol: {COMPACT_SUBPROTOCOL}\r\n\r\n".encode()
        )
        await self._protocol.upgraded
        self._write = write = self._protocol.transport.write

        async def send(message: Frame) -> None:
            write(frame(0x1, message.encode()) if isinstance(message, str) else frame(0x2, message))

        self._send = send

    def _deliver(self, message: Frame) -> None:
        if self._inbox is not None:
            self._inbox.put_nowait(message)
        elif isinstance(message, bytes):
            self._on_answer(message)

    async def _receive(self) -> Optional[Frame]:
        assert self._inbox is not None
        receiving = asyncio.ensure_future(self._inbox.get())
        await asyncio.wait((receiving, self._protocol.lost), return_when=asyncio.FIRST_COMPLETED)
        if not receiving.done():
            receiving.cancel()
            return None
        return receiving.result()

    async def _read_loop(self) -> None:
        # What came after the session id and before this task, then every answer as it arrives.
        inbox, self._inbox = self._inbox, None
        while inbox is not None and not inbox.empty():
            self._deliver(inbox.get_nowait())
        try:
            await self._protocol.lost
        finally:
            self._fail_pending()

    async def close(self) -> None:
        await self._stop_reader()
        transport = self._protocol.transport
        if not transport.is_closing():
            transport.write(frame(0x8, (1000).to_bytes(2, "big")))
            transport.close()


PEERS = (WebsocketsPeer, AiohttpPeer, TransportPeer)


class IoFloor(TransportPeer):
    """The least any client on asyncio's own sockets can do for a round trip: TransportPeer's
    connection, a request whose bytes only differ by their id, and an answer of which only the
    kind and the id are read; its future gets the message itself."""

    name = "io-floor"

    async def open(self, address: str, fingerprint: Optional[str]) -> str:
        sent = await super().open(address, fingerprint)
        self._body = grader_config_body(GRADER_KEY)
        return sent

    async def get_grader_config(self, key: str) -> bytes:  # type: ignore[override]
        request_id = self._next_id
        self._next_id += 1
        future: asyncio.Future[bytes] = self._loop.create_future()
        self._pending[request_id] = future  # type: ignore[assignment]
        try:
            self._write(frame(0x2, b"\x00" + write_varint(request_id) + self._body))
            return await future
        finally:
            self._pending.pop(request_id, None)

    def _on_answer(self, data: bytes) -> None:
        if data[0] != RESPONSE:
            return
        future = self._pending.pop(read_varint(data, 1)[0], None)
        if future is not None and not future.done():
            future.set_result(data)  # type: ignore[arg-type]


class Floor:
    """asyncio's floor for one awaited round trip: a future resolved by call_soon, no I/O."""

    name = "floor"

    def __init__(self, answer: str) -> None:
        self._loop = asyncio.get_running_loop()
        self._answer = answer

    def get_grader_config(self, key: str) -> asyncio.Future[str]:
        future = self._loop.create_future()
        self._loop.call_soon(future.set_result, self._answer)
        return future


def pinned_fingerprint(given: Optional[str]) -> Optional[str]:
    """The fingerprint the peers hold the service to: given, else orvel-wire's, else None."""
    if given:
        return given
    try:
        tool = find_executable("orvel-wire")
    except FileNotFoundError:
        print("note: orvel-wire not found (set ORVEL_WIRE or pass --fingerprint): the first peer session "
              "takes the fingerprint it is sent and later ones are held to it")
        return None
    return subprocess.run([tool, "fingerprint"], capture_output=True, text=True, check=True).stdout.strip()


async def open_peer(kind: type, address: str, encoding: str, fingerprint: Optional[str]) -> tuple[PeerClient, str]:
    """An open peer session, and the fingerprint it was sent."""
    peer = kind(encoding)
    return peer, await peer.open(address, fingerprint)


def run_on(loop_name: str, main: Awaitable[Any]) -> Any:
    return uvloop.run(main) if loop_name == "uvloop" else asyncio.run(main)  # type: ignore[arg-type]


# ---- measuring -------------------------------------------------------------------------------


@dataclass
class Cell:
    round_trips: int
    wall: float
    client_cpu: float
    service_cpu: Optional[float]
    latencies: List[float] = field(default_factory=list)

    @property
    def rate(self) -> float:
        return self.round_trips / self.wall

    @property
    def client_us(self) -> float:
        return self.client_cpu / self.round_trips * 1e6

    @property
    def service_us(self) -> Optional[float]:
        return None if self.service_cpu is None else self.service_cpu / self.round_trips * 1e6


async def worker(call: Call, deadline: float, latencies: Optional[List[float]]) -> int:
    done = 0
    clock = time.perf_counter
    if latencies is None:
        while clock() < deadline:
            await call(GRADER_KEY)
            done += 1
        return done
    while (start := clock()) < deadline:
        await call(GRADER_KEY)
        latencies.append(clock() - start)
        done += 1
    return done


async def measure(call: Call, window: int, seconds: float, service_pid: Optional[int], warm: float) -> Cell:
    if warm:
        deadline = time.perf_counter() + warm
        await asyncio.gather(*(worker(call, deadline, None) for _ in range(window)))
    latencies: Optional[List[float]] = [] if window == 1 else None
    cpu, service = client_cpu(), process_cpu(service_pid) if service_pid else None
    start = time.perf_counter()
    counts = await asyncio.gather(*(worker(call, start + seconds, latencies) for _ in range(window)))
    wall = time.perf_counter() - start
    service_cpu = process_cpu(service_pid) - service if service_pid and service is not None else None
    return Cell(sum(counts), wall, client_cpu() - cpu, service_cpu, latencies or [])


async def run_table(
    address: str, service_pid: int, args: argparse.Namespace, fingerprint: Optional[str]
) -> tuple[Dict[tuple[int, str], Cell], Optional[str]]:
    with await get_client(address, 1) as client:
        peers: List[PeerClient] = []
        try:
            for kind in PEERS:
                peer, sent = await open_peer(kind, address, args.peer_encoding, fingerprint)
                peers.append(peer)
                fingerprint = fingerprint or sent
            io_floor, _ = await open_peer(IoFloor, address, "compact", fingerprint)
            peers.append(io_floor)
            answer = await client.get_grader_config(GRADER_KEY)
            for peer in peers:
                theirs = await peer.get_grader_config(GRADER_KEY)
                if isinstance(theirs, bytes):  # the io-floor's undecoded answer
                    theirs = grader_config_text(theirs, read_varint(theirs, 1)[1])
                if theirs != answer:
                    raise SystemExit(f"{peer.name} answers {theirs!r}, ours {answer!r}")
            clients: List[tuple[str, Call, Optional[int]]] = [("ours", client.get_grader_config, service_pid)]
            clients += [(peer.name, peer.get_grader_config, service_pid) for peer in peers]
            clients.append(("floor", Floor(answer).get_grader_config, None))
            cells: Dict[tuple[int, str], Cell] = {}
            warm = min(0.25, args.seconds / 8)
            for index, window in enumerate(args.windows):
                for name, call, pid in clients:
                    cells[window, name] = await measure(call, window, args.seconds, pid, warm if index == 0 else 0.0)
            return cells, fingerprint
        finally:
            for peer in peers:
                await peer.close()


# ---- printing --------------------------------------------------------------------------------

NAMES = ("ours", "websockets", "aiohttp", "transport", "io-floor", "floor")
OTHERS = NAMES[1:]


def number(value: Optional[float], width: int, digits: int = 1) -> str:
    return f"{'-':>{width}}" if value is None else f"{value:{width}.{digits}f}"


def print_table(title: str, cells: Dict[tuple[int, str], Cell], windows: List[int]) -> None:
    print(f"\n== {title} ==")
    print(f"{'W':>5}  {'client':<11}{'rt/s':>10}  {'client µs/rt':>12}  {'orvel-local µs/rt':>17}")
    for window in windows:
        for name in NAMES:
            cell = cells[window, name]
            print(
                f"{window:>5}  {name:<11}{cell.rate:>10.0f}  {number(cell.client_us, 12)}  "
                f"{number(cell.service_us, 17)}"
            )
    ratios = (
        ("throughput (above 1: ours faster)", lambda cell: cell.rate),
        ("client CPU per round trip (below 1: ours cheaper)", lambda cell: cell.client_us),
    )
    for what, value in ratios:
        print(f"\nours / other: {what}")
        print(f"{'W':>5}" + "".join(f"{name:>12}" for name in OTHERS))
        for window in windows:
            ours = value(cells[window, "ours"])
            print(f"{window:>5}" + "".join(f"{ours / value(cells[window, name]):>12.2f}" for name in OTHERS))
    if 1 not in windows:
        return
    print("\nlatency at W=1 (µs)")
    print(f"{'client':<11}{'median':>9}{'p99':>9}")
    for name in NAMES:
        latencies = cells[1, name].latencies
        if len(latencies) >= 2:
            p99 = statistics.quantiles(latencies, n=100)[98]
            print(f"{name:<11}{statistics.median(latencies) * 1e6:>9.1f}{p99 * 1e6:>9.1f}")


def window_list(text: str) -> List[int]:
    return [int(part) for part in text.split(",") if part]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seconds", type=float, default=2.0, help="time per cell")
    parser.add_argument("--windows", type=window_list, default=[1, 16, 256, 4096], help="workers per cell, comma-separated")
    parser.add_argument("--loops", default="asyncio,uvloop", help="event loops, comma-separated: asyncio, uvloop")
    parser.add_argument("--peer-encoding", choices=("json", "compact"), default="json", help="how the peers send requests")
    parser.add_argument("--fingerprint", help="the protocol fingerprint the peers expect (default: orvel-wire's)")
    args = parser.parse_args()
    loops = [name for name in args.loops.split(",") if name]
    if unknown := set(loops) - {"asyncio", "uvloop"}:
        parser.error(f"unknown loop {', '.join(sorted(unknown))}")

    fingerprint = pinned_fingerprint(args.fingerprint)
    with LocalService() as service:
        assert service.pid is not None
        print(f"orvel-local pid {service.pid}; {args.seconds:g} s per cell; peers send {args.peer_encoding} requests")
        for loop_name in loops:
            cells, fingerprint = run_on(loop_name, run_table(service.address, service.pid, args, fingerprint))
            print_table(f"{loop_name} loop", cells, args.windows)


if __name__ == "__main__":
    main()
