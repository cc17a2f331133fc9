"""Runs the bundled local service, `orvel-local`, for tests and for recipes without a service.

    with LocalService() as service:
        ...  # connect to service.address ("ws://127.0.0.1:PORT")

    async with LocalService() as service:
        ...

The service listens on a free loopback port and announces it on the first line of its standard
output. Both of its output streams are drained by background threads for as long as it runs, so
it never stalls on a full pipe; the most recent lines stay available through `output()`.

Saved models live in the service's home directory. With `home=None` (the default) every start
gets a fresh temporary directory, removed again on stop, so tests never touch the user's data
directory; pass a path to keep saves between runs. `seed` changes the weights of every fresh
model. With `record=True` (a temporary file) or `record=PATH` the service writes each request it
receives to that file before answering it; `recorded_requests()` reads them back:

    with LocalService(record=True) as service:
        ...  # run a recipe against service.address
        spawns = [r for r in service.recorded_requests() if "Spawn" in r["request"]]

With `job_log=True` (a temporary file) or `job_log=PATH` the service writes each job report it
receives (what a recipe's OrvelJobNotifier sends) to that file; `job_events()` reads them back:

    with LocalService(job_log=True) as service:
        ...  # run a recipe that reports on job "j1"
        errors = [e["ReportError"] for e in service.job_events("j1") if "ReportError" in e]

The service also serves a monitoring page of its sessions, models and jobs at `http_url`.

With `api_key=KEY` the service requires "Authorization: Bearer KEY" of every request, which is
what `get_client(service.address, ..., api_key=KEY)` sends. The key reaches the service through
its environment ($ORVEL_LOCAL_API_KEY), never its command line; without `api_key` that variable
is removed from the service's environment, so the service asks for no key whatever the caller's
environment holds.
"""

from __future__ import annotations

import asyncio
import collections
import json
import os
import re
import shutil
import subprocess
import sysconfig
import tempfile
import threading
import weakref
from pathlib import Path
from types import TracebackType
from typing import IO, Any, Deque, Dict, List, Optional, Sequence, Type, Union

StrPath = Union[str, "os.PathLike[str]"]

__all__ = ["LocalService", "LocalServiceError", "find_executable"]

SERVICE_NAME = "orvel-local"
FAULT_HEADER = "x-orvel-local-fault"
API_KEY_VARIABLE = "ORVEL_LOCAL_API_KEY"

_LISTENING_LINE = re.compile(r"orvel-local listening on (ws://(.+):(\d+))")
_KEPT_LINES = 2000
_STOP_GRACE_SECONDS = 5.0
_PIPE_CLOSE_SECONDS = 5.0


class LocalServiceError(RuntimeError):
    """The local service could not be started."""


def _environment_variable(name: str) -> str:
    # orvel-local -> ORVEL_LOCAL, orvel-wire -> ORVEL_WIRE
    return "ORVEL_" + name.replace("orvel-", "", 1).replace("-", "_").upper()


def _is_executable(path: Path) -> bool:
    return path.is_file() and os.access(path, os.X_OK)


def _executable_file(path: str) -> Optional[str]:
    """`path` when it is an executable file, else the command of that name on PATH."""
    if _is_executable(Path(path)):
        return path
    return shutil.which(path)


def find_executable(name: str = SERVICE_NAME, executable: Optional[str] = None) -> str:
    """The path of an installed tool of this package: `executable` when given, else the
    environment variable ORVEL_<NAME> (ORVEL_LOCAL for orvel-local), else the interpreter's
    scripts directory (where installing the package puts it), else PATH.

    Raises FileNotFoundError saying where it looked, so that a missing build never passes
    unnoticed."""
    if executable is not None:
        found = _executable_file(os.fspath(executable))
        if found is None:
            raise FileNotFoundError(f"{name} executable not found: {executable!r} is not an executable file")
        return found

    variable = _environment_variable(name)
    override = os.environ.get(variable)
    if override:
        found = _executable_file(override)
        if found is None:
            raise FileNotFoundError(f"{name} executable not found: ${variable} is {override!r}, not an executable file")
        return found

    scripts = Path(sysconfig.get_path("scripts"))
    for file_name in (name, name + ".exe") if os.name == "nt" else (name,):
        if _is_executable(scripts / file_name):
            return str(scripts / file_name)

    found = shutil.which(name)
    if found is not None:
        return found
    raise FileNotFoundError(
        f"{name} executable not found: not in {scripts} and not on PATH; install the package "
        f"(python3 -m pip install .) or set ${variable} to its path"
    )


def _remove_file(path: str) -> None:
    try:
        os.remove(path)
    except OSError:
        pass


def _job_id_of(event: Dict[str, Any]) -> Optional[str]:
    """The job id of a job-log entry: the one key besides "session" and "received" holds the report."""
    for key, report in event.items():
        if key not in ("session", "received") and isinstance(report, dict):
            job_id = report.get("job_id")
            return job_id if isinstance(job_id, str) else None
    return None


def _reap(process: "subprocess.Popen[str]", temporary_home: Optional[str] = None) -> None:
    """Ends the process (politely first) and collects its exit status; then removes its
    temporary home, if it has one."""
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=_STOP_GRACE_SECONDS)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
    if temporary_home is not None:
        shutil.rmtree(temporary_home, ignore_errors=True)


class _Drain:
    """Reads a running service's stdout and stderr until they close, keeping the last lines.

    The first stdout line is kept apart: it is the announcement the starter waits for."""

    def __init__(self, process: "subprocess.Popen[str]") -> None:
        self._lock = threading.Lock()
        self._lines: Deque[str] = collections.deque(maxlen=_KEPT_LINES)
        self._stderr_lines: Deque[str] = collections.deque(maxlen=_KEPT_LINES)
        self.first_line: Optional[str] = None  # None at end of output without any line
        self.first_line_ready = threading.Event()
        assert process.stdout is not None and process.stderr is not None
        self._threads = [
            threading.Thread(target=self._read, args=(process.stdout, False), name="orvel-local stdout", daemon=True),
            threading.Thread(target=self._read, args=(process.stderr, True), name="orvel-local stderr", daemon=True),
        ]
        for thread in self._threads:
            thread.start()

    def _read(self, stream: IO[str], is_stderr: bool) -> None:
        try:
            for raw in stream:
                line = raw.rstrip("\r\n")
                with self._lock:
                    self._lines.append(line)
                    if is_stderr:
                        self._stderr_lines.append(line)
                if not is_stderr and not self.first_line_ready.is_set():
                    self.first_line = line
                    self.first_line_ready.set()
        except (OSError, ValueError):
            pass
        finally:
            # The stream is closed here, by its reader: closing it from another thread would wait
            # for this blocked read, that is, for every process holding the pipe to end.
            stream.close()
            if not is_stderr:
                self.first_line_ready.set()

    def lines(self) -> List[str]:
        with self._lock:
            return list(self._lines)

    def stderr_text(self) -> str:
        with self._lock:
            return "\n".join(self._stderr_lines)

    def join(self, timeout: float) -> None:
        for thread in self._threads:
            thread.join(timeout)


class LocalService:
    """One orvel-local process on a free loopback port, for the duration of a `with` block."""

    def __init__(
        self,
        *,
        extra_args: Sequence[str] = (),
        executable: Optional[str] = None,
        startup_timeout: float = 30.0,
        record: Union[bool, StrPath] = False,
        home: Optional[StrPath] = None,
        seed: Optional[int] = None,
        job_log: Union[None, bool, StrPath] = None,
        api_key: Optional[str] = None,
        default_model: Optional[str] = None,
    ) -> None:
        """`record`: False, True (a temporary file, removed with this object) or the path of the
        file to append requests to. `home`: the service's home directory, or None for a
        temporary one per start. `seed`: the service's --seed. `job_log`: None (or False), True
        (a temporary file, removed with this object) or the path of the file to append job
        reports to. `api_key`: the key every request must carry, or None for none. `default_model`:
        the model that serves every model name the service does not know (its --default-model),
        so that a recipe written for the remote service's names runs unchanged; None: unknown
        names fail their spawn, unless $ORVEL_LOCAL_DEFAULT_MODEL names a default."""
        if api_key is not None and not api_key:
            raise ValueError("api_key must not be empty: pass None for a service that requires no key")
        self._extra_args = [str(arg) for arg in extra_args]
        self._api_key = api_key
        self._home = None if home is None else Path(home)
        self._seed = seed
        self._default_model = default_model
        self._temporary_home: Optional[str] = None
        self._record_path = self._output_file(record, "orvel-local-requests-")
        self._job_log_path = self._output_file(job_log, "orvel-local-jobs-")
        self._executable = executable
        self._startup_timeout = startup_timeout
        self._lock = threading.Lock()
        self._process: Optional["subprocess.Popen[str]"] = None
        self._drain: Optional[_Drain] = None
        self._finalizer: Optional[weakref.finalize[[subprocess.Popen[str], Optional[str]], LocalService]] = None
        self._address: Optional[str] = None
        self._port: Optional[int] = None
        self._pid: Optional[int] = None
        self._returncode: Optional[int] = None

    # ---- what a caller reads ----------------------------------------------------------------

    @property
    def address(self) -> str:
        """The service's WebSocket address, "ws://127.0.0.1:PORT"."""
        if self._address is None:
            raise LocalServiceError("the local service is not running")
        return self._address

    @property
    def http_url(self) -> str:
        """The service's plain HTTP address, "http://127.0.0.1:PORT": its monitoring page is
        there, and the data behind it at http_url + "/api/state"."""
        return "http" + self.address[len("ws"):]

    @property
    def api_key(self) -> Optional[str]:
        """The key the service requires of every request; None when it requires none."""
        return self._api_key

    @property
    def port(self) -> int:
        if self._port is None:
            raise LocalServiceError("the local service is not running")
        return self._port

    @property
    def pid(self) -> Optional[int]:
        """The process id of the current or most recent service process."""
        return self._pid

    @property
    def returncode(self) -> Optional[int]:
        """The exit status of the last stopped process; None while running or before the first start."""
        return self._returncode

    def output(self) -> List[str]:
        """The most recent lines the service wrote, stdout and stderr in the order they were read."""
        drain = self._drain
        return drain.lines() if drain is not None else []

    @property
    def record_path(self) -> Optional[Path]:
        """The file requests are recorded in; None when recording is off."""
        return self._record_path

    @property
    def home(self) -> Optional[Path]:
        """The home directory of the running service (a temporary one unless `home` was given)."""
        if self._temporary_home is not None:
            return Path(self._temporary_home)
        return self._home

    def recorded_requests(self) -> List[Dict[str, Any]]:
        """The requests the service received so far, oldest first, each as
        {"session": uuid text, "id": int, "stream": bool, "request": the request's JSON form}.
        An API key in a request reads "<redacted>". Raises LocalServiceError when recording is off."""
        if self._record_path is None:
            raise LocalServiceError("requests are not recorded: create the LocalService with record=True or record=PATH")
        try:
            text = self._record_path.read_text(encoding="utf-8")
        except FileNotFoundError:
            return []
        return [json.loads(line) for line in text.splitlines() if line.strip()]

    @property
    def job_log_path(self) -> Optional[Path]:
        """The file job reports are written to; None when the job log is off."""
        return self._job_log_path

    def job_events(self, job_id: Optional[str] = None) -> List[Dict[str, Any]]:
        """The job reports the service received so far, oldest first, of every job or of the job
        `job_id`. Each is the report's JSON form, {"JobUpdate": {"job_id": ..., ...}} and so on,
        with two more keys: "session" (the id of the session that sent it) and "received" (when
        it arrived, RFC 3339 UTC text). Raises LocalServiceError when the job log is off."""
        if self._job_log_path is None:
            raise LocalServiceError(
                "job reports are not logged: create the LocalService with job_log=True or job_log=PATH"
            )
        try:
            text = self._job_log_path.read_text(encoding="utf-8")
        except FileNotFoundError:
            return []
        # Only whole lines: the last one may still be being written.
        events = [json.loads(line) for line in text.split("\n")[:-1] if line.strip()]
        if job_id is None:
            return events
        return [event for event in events if _job_id_of(event) == job_id]

    @staticmethod
    def fault_headers(name: str) -> Dict[str, str]:
        """The upgrade-request header that makes one session misbehave in the named way
        (see the fault table of orvel-local)."""
        return {FAULT_HEADER: name}

    # ---- starting and stopping ------------------------------------------------------------

    def start(self) -> "LocalService":
        """Starts the service and waits until it listens. Prefer `with LocalService() as ...`."""
        self._spawn()
        try:
            self._await_listening()
        except BaseException:
            self.stop()
            raise
        return self

    def stop(self) -> None:
        """Ends the service (SIGTERM, then SIGKILL after a grace period) and reaps it. Idempotent."""
        with self._lock:
            process, drain, finalizer = self._process, self._drain, self._finalizer
            self._process = self._finalizer = None
            self._address = self._port = None
        if process is None:
            return
        if finalizer is not None:
            finalizer.detach()
        _reap(process)
        self._returncode = process.returncode
        if drain is not None:
            drain.join(_PIPE_CLOSE_SECONDS)
        self._remove_temporary_home()

    def _remove_temporary_home(self) -> None:
        home, self._temporary_home = self._temporary_home, None
        if home is not None:
            shutil.rmtree(home, ignore_errors=True)

    def __enter__(self) -> "LocalService":
        return self.start()

    def __exit__(
        self,
        exc_type: Optional[Type[BaseException]],
        exc: Optional[BaseException],
        traceback: Optional[TracebackType],
    ) -> None:
        self.stop()

    async def __aenter__(self) -> "LocalService":
        self._spawn()
        try:
            # Waiting for the first line blocks; a worker thread does it so the loop keeps running.
            await asyncio.get_running_loop().run_in_executor(None, self._await_listening)
        except BaseException:
            # Also on cancellation: the process must not outlive the block that started it. Its
            # end closes its output, which also ends the wait in the worker thread.
            self.stop()
            raise
        return self

    async def __aexit__(
        self,
        exc_type: Optional[Type[BaseException]],
        exc: Optional[BaseException],
        traceback: Optional[TracebackType],
    ) -> None:
        await asyncio.get_running_loop().run_in_executor(None, self.stop)

    # ---- internals ------------------------------------------------------------------------

    def _output_file(self, setting: Union[None, bool, StrPath], prefix: str) -> Optional[Path]:
        """The file of an output setting: None for None or False, a new temporary file (removed
        with this object) for True, else the path given."""
        if setting is None or setting is False:
            return None
        if setting is True:
            descriptor, name = tempfile.mkstemp(prefix=prefix, suffix=".jsonl")
            os.close(descriptor)
            weakref.finalize(self, _remove_file, name)
            return Path(name)
        return Path(setting)

    def _service_args(self) -> List[str]:
        """The options from this object's settings; a temporary home is made here."""
        if self._home is None:
            self._temporary_home = tempfile.mkdtemp(prefix="orvel-local-home-")
        args = ["--home", str(self.home)]
        if self._seed is not None:
            args += ["--seed", str(self._seed)]
        if self._record_path is not None:
            args += ["--record", str(self._record_path)]
        if self._job_log_path is not None:
            args += ["--job-log", str(self._job_log_path)]
        if self._default_model is not None:
            args += ["--default-model", self._default_model]
        return args

    def _environment(self) -> Dict[str, str]:
        """The service's environment: this process's, with the API key of this object only."""
        environment = dict(os.environ)
        environment.pop(API_KEY_VARIABLE, None)
        if self._api_key is not None:
            environment[API_KEY_VARIABLE] = self._api_key
        return environment

    def _spawn(self) -> None:
        executable = find_executable(SERVICE_NAME, self._executable)
        with self._lock:
            if self._process is not None:
                raise LocalServiceError("the local service is already running")
            try:
                process = subprocess.Popen(
                    [executable, "--port", "0", *self._service_args(), *self._extra_args],
                    stdin=subprocess.DEVNULL,
                    env=self._environment(),
                    stdout=subprocess.PIPE,
                    stderr=subprocess.PIPE,
                    text=True,
                    encoding="utf-8",
                    errors="replace",
                )
            except BaseException:
                self._remove_temporary_home()
                raise
            self._process = process
            self._pid = process.pid
            self._returncode = None
            self._drain = _Drain(process)
            # A service nobody stopped (a forgotten start(), an interpreter exiting) is still reaped,
            # and its temporary home removed.
            self._finalizer = weakref.finalize(self, _reap, process, self._temporary_home)

    def _await_listening(self) -> None:
        process, drain = self._process, self._drain
        if process is None or drain is None:
            raise LocalServiceError("the local service was stopped while starting")
        if not drain.first_line_ready.wait(self._startup_timeout):
            raise LocalServiceError(
                f"{SERVICE_NAME} did not announce its address within {self._startup_timeout:g} s"
                + self._stderr_suffix(drain)
            )
        line = drain.first_line
        if line is None:
            # The output closed: the process is ending. Wait for it so its status and its last
            # stderr lines are in the message.
            try:
                status = f"exited with status {process.wait(timeout=_STOP_GRACE_SECONDS)}"
            except subprocess.TimeoutExpired:
                status = "closed its output"
            drain.join(_PIPE_CLOSE_SECONDS)
            raise LocalServiceError(f"{SERVICE_NAME} {status} before it was listening" + self._stderr_suffix(drain))
        match = _LISTENING_LINE.fullmatch(line)
        if match is None:
            raise LocalServiceError(
                f"{SERVICE_NAME} printed {line!r} instead of its address" + self._stderr_suffix(drain)
            )
        self._address = match.group(1)
        self._port = int(match.group(3))

    @staticmethod
    def _stderr_suffix(drain: _Drain) -> str:
        text = drain.stderr_text()
        return f"; its stderr:\n{text}" if text else " (nothing on stderr)"
