"""The module's names, get_client and OrvelClient, against orvel-local."""

import asyncio
import json
import subprocess
import sys
import textwrap

import pytest

import tessel_orvel
from tessel_orvel import OrvelError, get_client
from tessel_orvel_local import LocalService

MODULE_NAMES = [
    "OrvelError",
    "InferenceModel",
    "TrainingModel",
    "OrvelClient",
    "ModelBuilder",
    "StringThread",
    "TokenizedThread",
    "get_client",
    "JobNotifier",
    "OrvelJobNotifier",
    "StageNotifier",
    "JobArtifact",
    "EvalSample",
    "EvalSampleInteraction",
    "Grade",
    "EvaluationArtifactBase",
]

SESSION_ENVIRONMENT = ("TESSEL_API_KEY", "TESSEL_USE_CASE", "TESSEL_COMPUTE_POOL", "CF_ACCESS_TOKEN")


@pytest.fixture(autouse=True)
def clean_environment(monkeypatch):
    for name in SESSION_ENVIRONMENT:
        monkeypatch.delenv(name, raising=False)


def fatal_error_of(excinfo):
    """The fatal-error class, which is deliberately not a module attribute."""
    return type(excinfo.value)


def test_module_has_exactly_its_names_in_order():
    names = [name for name in vars(tessel_orvel) if not name.startswith("__")]
    assert names == MODULE_NAMES
    assert not tessel_orvel.__doc__
    assert issubclass(tessel_orvel.TrainingModel, tessel_orvel.InferenceModel)
    assert issubclass(tessel_orvel.OrvelJobNotifier, tessel_orvel.JobNotifier)


def test_orvel_error_class():
    assert OrvelError.__module__ == "tessel_orvel"
    assert OrvelError.__qualname__ == "OrvelError"
    assert OrvelError.__bases__ == (Exception,)
    assert OrvelError.__doc__ is None


def test_client_has_no_constructor():
    with pytest.raises(TypeError):
        tessel_orvel.OrvelClient()


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((1, 1), {}),
        (("ws://127.0.0.1:1", -1), {}),
        (("ws://127.0.0.1:1", "1"), {}),
        (("ws://127.0.0.1:1", 1), {"api_key": 5}),
        (("ws://127.0.0.1:1", 1), {"default_headers": {"x-a": 1}}),
        (("ws://127.0.0.1:1", 1), {"default_headers": [("x-a", "b")]}),
    ],
)
def test_get_client_checks_arguments_when_called(args, kwargs):
    with pytest.raises(TypeError):
        get_client(*args, **kwargs)


async def test_connects_with_defaults(local_service):
    client = await get_client(local_service.address, 1)
    with client:
        assert repr(client) == (
            f"OrvelClient(uri={local_service.address}/api/v1/recipe?use_case=default&compute_pool=default, "
            f"session_id={client.session_id()})"
        )
        session_id = client.session_id()
        assert len(session_id) == 36 and session_id == session_id.lower() and session_id.count("-") == 4


async def test_argument_wins_over_environment(local_service, monkeypatch):
    monkeypatch.setenv("TESSEL_USE_CASE", "from-env")
    monkeypatch.setenv("TESSEL_COMPUTE_POOL", "pool-env")
    with await get_client(local_service.address, 1, use_case="from-arg") as client:
        assert "?use_case=from-arg&compute_pool=pool-env)" in repr(client).replace(", session_id", ")")


async def test_two_clients_are_independent(local_service):
    first = await get_client(local_service.address, 1)
    second = await get_client(local_service.address, 2)
    assert first.session_id() != second.session_id()
    first.close()
    # The second connection does not care that the first one ended.
    assert json.loads(await second.get_grader_config("judge"))
    second.close()


async def test_grader_config_is_compact_json_of_the_answer(local_service):
    with await get_client(local_service.address, 1, use_case="uc") as client:
        text = await client.get_grader_config("judge")
        assert json.loads(text)
        assert ": " not in text and "\n" not in text


async def test_with_block_closes_also_on_exception(local_service):
    client = await get_client(local_service.address, 1)
    with pytest.raises(KeyError):
        with client as entered:
            assert entered is client
            raise KeyError("inside")
    with pytest.raises(OrvelError, match="channel closed"):
        await client.get_grader_config("judge")
    # Still usable for what needs no connection; close is idempotent.
    assert client.session_id() in repr(client)
    client.close()


@pytest.mark.parametrize(
    "fault, message",
    [
        ("wrong-fingerprint", "Cannot establish connection: mismatch between the orvel client protocol (hash="),
        ("close-after-fingerprint", "Connection closed while waiting for resources"),
        (
            "event-first",
            "protocol error: the server should first send its version of the protocol. Something different was received",
        ),
    ],
)
async def test_establishment_failures_raise_orvel_error(local_service, fault, message):
    with pytest.raises(OrvelError) as excinfo:
        await get_client(local_service.address, 1, default_headers=LocalService.fault_headers(fault))
    assert str(excinfo.value).startswith(message)


async def test_an_address_that_is_no_url_raises_orvel_error():
    with pytest.raises(OrvelError) as excinfo:
        await get_client("no url at all", 1)
    assert str(excinfo.value).startswith("InvalidUri: ")


async def test_requests_fail_once_the_service_closed(local_service):
    headers = LocalService.fault_headers("close-after-session")
    with await get_client(local_service.address, 1, default_headers=headers) as client:
        # Queued before or after the close arrives, the request fails either way.
        with pytest.raises(OrvelError, match="channel closed"):
            await client.get_grader_config("judge")


async def test_refused_handshake_shows_the_response(local_service):
    with pytest.raises(OrvelError) as excinfo:
        await get_client(local_service.address, 1, default_headers=LocalService.fault_headers("refuse-403"))
    text = str(excinfo.value)
    head, body = text.split("\nbody: ")
    assert head.startswith("Response {\n    status: 403,\n    version: HTTP/1.1,\n    headers: {\n")
    assert body.startswith("Some(\n    \"") and body.endswith("\",\n)")


async def test_unreachable_service(unused_tcp_port):
    with pytest.raises(OrvelError, match="(?i)refused"):
        await get_client(f"ws://127.0.0.1:{unused_tcp_port}", 1)


async def test_service_error_answer_raises_orvel_error(local_service):
    headers = LocalService.fault_headers("error")
    with await get_client(local_service.address, 1, default_headers=headers) as client:
        with pytest.raises(OrvelError, match="injected service error"):
            await client.get_grader_config("judge")


async def test_unexpected_answer_is_a_fatal_error(local_service):
    headers = LocalService.fault_headers("unexpected-variant")
    with await get_client(local_service.address, 1, default_headers=headers) as client:
        with pytest.raises(BaseException) as excinfo:
            await client.get_grader_config("judge")
        fatal = fatal_error_of(excinfo)
        assert fatal.__qualname__ == "FatalError" and fatal.__module__ == "tessel_orvel"
        assert not issubclass(fatal, Exception) and fatal is not OrvelError
        assert str(excinfo.value).startswith("did not receive the expected response type GetGraderConfigRequest")
        # The connection goes on.
        with pytest.raises(BaseException):
            await client.get_grader_config("judge")


def run_python(code, timeout=60):
    """Runs `code` in a fresh interpreter; a hang fails the test through the timeout."""
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=timeout
    )


@pytest.mark.parametrize(
    "ending",
    [
        "pass",  # open clients at exit
        "del client; import gc; gc.collect()",
        "client.close()",
    ],
)
def test_interpreter_exit_is_clean(local_service, ending):
    done = run_python(
        f"""
        import asyncio, sys
        from tessel_orvel import get_client
        async def main():
            global client
            client = await get_client({local_service.address!r}, 1)
            await client.get_grader_config("judge")
        asyncio.run(main())
        {ending}
        print("finished", file=sys.stderr)  # stdout carries the log lines of the runtime threads
        """
    )
    assert done.returncode == 0, done.stderr
    assert done.stderr.splitlines()[-1] == "finished"


def test_last_reference_released_on_a_runtime_thread(local_service):
    # The cancelled request keeps the client's shared state alive on the runtime until the
    # cancellation reaches it there: the last release then happens on a runtime thread.
    done = run_python(
        f"""
        import asyncio, gc
        from tessel_orvel import get_client
        from tessel_orvel_local import LocalService
        async def main():
            client = await get_client({local_service.address!r}, 1,
                                      default_headers=LocalService.fault_headers("ignore-first"))
            pending = asyncio.ensure_future(client.get_grader_config("judge"))
            await asyncio.sleep(0.05)
            del client
            pending.cancel()
            try:
                await pending
            except asyncio.CancelledError:
                pass
            del pending
            gc.collect()
            await asyncio.sleep(0.1)
            again = await get_client({local_service.address!r}, 1)
            print(len(await again.get_grader_config("judge")) > 0)
        asyncio.run(main())
        """
    )
    assert done.returncode == 0, done.stderr
    assert "True" in done.stdout


def test_runtime_threads_are_joined_across_many_clients(local_service):
    # Open, one request, close, 300 times; two clients in three let their last reference go on
    # one of their own runtime threads (as above), which cannot join themselves. Every runtime's
    # threads must still be joined: once the last client's threads are gone, the stacks mapped
    # are those of the warmed-up process again, give or take what the C library keeps cached
    # for new threads (at most 40 MiB of stacks). The loop ran each client's work, watching a
    # descriptor of it: the descriptors open are those of the warmed-up process again, give or
    # take the last client's.
    done = run_python(
        f"""
        import asyncio, os, resource
        os.environ["TESSEL_LOGGING_LEVEL"] = "warn"  # no log line per connect and close
        from tessel_orvel import get_client
        from tessel_orvel_local import LocalService

        ADDRESS = {local_service.address!r}
        STACK = resource.getrlimit(resource.RLIMIT_STACK)[0]
        STACK = 2 << 20 if STACK == resource.RLIM_INFINITY else STACK
        CACHED = (40 << 20) // STACK + 1

        def threads():
            return len(os.listdir("/proc/self/task"))

        def descriptors():
            return len(os.listdir("/proc/self/fd"))

        def stacks():
            count = 0
            with open("/proc/self/maps") as maps:
                for line in maps:
                    fields = line.split()
                    start, end = (int(x, 16) for x in fields[0].split("-"))
                    count += end - start == STACK and fields[1] == "rw-p" and len(fields) == 5
            return count

        async def plain():
            with await get_client(ADDRESS, 1) as client:
                await client.get_grader_config("judge")

        async def released_on_a_runtime_thread():
            client = await get_client(ADDRESS, 1, default_headers=LocalService.fault_headers("ignore-first"))
            # The service answers one of the two and leaves the other pending.
            requests = {{asyncio.ensure_future(client.get_grader_config(k)) for k in "ab"}}
            _, (pending,) = await asyncio.wait(requests, return_when=asyncio.FIRST_COMPLETED)
            del client, requests
            pending.cancel()
            try:
                await pending
            except asyncio.CancelledError:
                pass

        async def cycles(count):
            for i in range(count):
                await (plain() if i % 3 == 0 else released_on_a_runtime_thread())

        async def settled(idle):
            # Waits, a bounded number of times, for the released runtimes' threads to end.
            for _ in range(1000):
                if threads() <= idle:
                    break
                await asyncio.sleep(0.01)
            return threads(), stacks(), descriptors()

        async def main():
            await plain()
            idle = threads() + 1  # what the process keeps between clients, and one thread to spare
            await cycles(30)
            before = await settled(idle)
            await cycles(300)
            after = await settled(idle)
            print("counts", idle, CACHED, *before, *after)

        asyncio.run(main())
        """,
        timeout=600,
    )
    assert done.returncode == 0, done.stderr
    counts = [line.split()[1:] for line in done.stdout.splitlines() if line.startswith("counts ")]
    assert len(counts) == 1, done.stdout
    idle, cached, threads_before, stacks_before, fds_before, threads_after, stacks_after, fds_after = map(
        int, counts[0]
    )
    assert threads_after <= idle and threads_before <= idle
    assert stacks_after <= stacks_before + cached, (stacks_before, stacks_after)
    assert fds_after <= fds_before + 2, (fds_before, fds_after)


def test_pings_go_on_while_no_loop_runs(local_service):
    # Between two run_until_complete calls nothing runs the loop the client was used on: the
    # client's own thread takes its connection back, so the keepalive goes on (a pong comes back
    # every period) until the loop runs again, and the connection is still there after.
    done = run_python(
        f"""
        import asyncio, os, time
        os.environ["TESSEL_KEEPALIVE"] = "0.1"
        os.environ["TESSEL_LOGGING_LEVEL"] = "trace"
        from tessel_orvel import get_client
        loop = asyncio.new_event_loop()
        client = loop.run_until_complete(get_client({local_service.address!r}, 1))
        loop.run_until_complete(client.get_grader_config("judge"))
        # The log lines go to stdout too, from another thread: each line here is one write, which
        # no log line can split (print writes the line and its end separately when unbuffered).
        print("stopped\\n", end="", flush=True)
        time.sleep(1.0)
        print("running\\n", end="", flush=True)
        answered = len(loop.run_until_complete(client.get_grader_config("judge"))) > 0
        print(str(answered) + "\\n", end="", flush=True)
        client.close()
        loop.close()
        """
    )
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert "True" in lines[lines.index("running") :]  # the log line of the close may come after
    quiet = lines[lines.index("stopped") + 1 : lines.index("running")]
    assert sum("pong received" in line for line in quiet) >= 5, quiet


def test_closed_clients_descriptors_go_without_another_await(local_service):
    # The loop watches a descriptor of each client it awaits. Clients closed together, and let
    # go, leave none of them behind, though nothing awaits a client afterwards.
    done = run_python(
        f"""
        import asyncio, os
        os.environ["TESSEL_LOGGING_LEVEL"] = "warn"
        from tessel_orvel import get_client

        ADDRESS = {local_service.address!r}

        def descriptors():
            return len(os.listdir("/proc/self/fd"))

        async def together(count):
            clients = [await get_client(ADDRESS, 1) for _ in range(count)]
            await asyncio.gather(*(client.get_grader_config("judge") for client in clients))
            for client in clients:
                client.close()

        async def settled(limit):
            for _ in range(500):
                if descriptors() <= limit:
                    break
                await asyncio.sleep(0.01)
            return descriptors()

        async def main():
            await together(1)  # what the process keeps between clients
            await asyncio.sleep(0.5)
            warm = descriptors()
            await together(4)
            print("counts", warm, await settled(warm))

        asyncio.run(main())
        """
    )
    assert done.returncode == 0, done.stderr
    counts = [line.split()[1:] for line in done.stdout.splitlines() if line.startswith("counts ")]
    assert len(counts) == 1, done.stdout
    warm, after = map(int, counts[0])
    assert after <= warm, (warm, after)


@pytest.mark.parametrize(
    "arguments, named",
    [
        ({"default_headers": {"x-a": "v\r\nInjected: yes"}}, "default_headers"),
        ({"default_headers": {"bad name": "v"}}, "default_headers"),
        ({"default_headers": {"x-a\r\nInjected": "v"}}, "default_headers"),
        ({"default_headers": {"x-a": "v\0w"}}, "default_headers"),
        ({"default_headers": {"": "v"}}, "default_headers"),
        ({"api_key": "k\r\nInjected3: yes"}, "api_key"),
        ({"api_key": "k\nInjected4: yes"}, "api_key"),
    ],
)
def test_header_injection_is_refused_before_connecting(local_service, arguments, named):
    with pytest.raises(ValueError, match=f"argument '{named}'"):
        get_client(local_service.address, 1, **arguments)


async def test_header_injection_through_the_environment_fails_the_connect(local_service, monkeypatch):
    monkeypatch.setenv("TESSEL_API_KEY", "k\r\nInjected: yes")
    with pytest.raises(OrvelError, match="holds CR, LF or NUL"):
        await get_client(local_service.address, 1)
