"""Who may use orvel-local, and how much: its API key, its refusal to listen beyond loopback
without one, and its caps on live models per session and on sessions at once.

Every request goes to 127.0.0.1, also when the service listens on every address."""

import asyncio
import gc
import os
import subprocess
import urllib.error
import urllib.request

import pytest

from tessel_orvel import OrvelError, get_client
from tessel_orvel_local import LocalService, find_executable

KEY = "orvel-test-key-5d2c81"


@pytest.fixture(autouse=True)
def no_key_from_the_environment(monkeypatch):
    monkeypatch.delenv("TESSEL_API_KEY", raising=False)


def loopback_address(service: LocalService) -> str:
    return f"ws://127.0.0.1:{service.port}"


def page_status(service: LocalService, headers: dict) -> int:
    """The status of GET /api/state on 127.0.0.1, bypassing any proxy."""
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    request = urllib.request.Request(f"http://127.0.0.1:{service.port}/api/state", headers=headers)
    try:
        with opener.open(request, timeout=30) as answer:
            return answer.status
    except urllib.error.HTTPError as refused:
        return refused.code


def start_failure(args, environment=None):
    """The exit status and stderr of an orvel-local that must not start; fails the test when it
    announces an address instead."""
    env = {name: value for name, value in os.environ.items() if name != "ORVEL_LOCAL_API_KEY"}
    env.update(environment or {})
    process = subprocess.Popen(
        [find_executable(), "--port", "0", *args],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env,
    )
    try:
        with process.stdout, process.stderr:
            first_line = process.stdout.readline()
            if first_line:
                pytest.fail(f"orvel-local started: {first_line.strip()}")
            return process.wait(timeout=30), process.stderr.read()
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()


NO_KEY = "refusing to listen on {} without an API key"


@pytest.mark.parametrize(
    "args, environment, message",
    [
        (["--host", "0.0.0.0"], {}, NO_KEY.format("0.0.0.0")),
        (["--host", "::"], {}, NO_KEY.format("::")),
        (["--host", "0.0.0.0"], {"ORVEL_LOCAL_API_KEY": ""}, NO_KEY.format("0.0.0.0")),  # empty is no key
        (["--host", "0.0.0.0", "--api-key", ""], {}, "the API key is empty"),
        (["--api-key", "two words"], {}, "the API key holds a space or a control character"),
        ([], {"ORVEL_LOCAL_API_KEY": "tab\there"}, "the API key holds a space or a control character"),
        (["--max-models", "0"], {}, "usage: orvel-local"),
        (["--max-sessions", "-1"], {}, "usage: orvel-local"),
    ],
)
def test_refuses_to_start(args, environment, message):
    status, stderr = start_failure(args, environment)
    assert status == 2
    assert message in stderr


@pytest.fixture(
    params=[("127.0.0.1", "environment"), ("0.0.0.0", "environment"), ("0.0.0.0", "option")],
    ids=lambda p: f"{p[0]}-key-by-{p[1]}",
)
def keyed_service(request):
    host, given_by = request.param
    if given_by == "environment":
        service = LocalService(api_key=KEY, extra_args=["--host", host])
    else:
        service = LocalService(extra_args=["--host", host, "--api-key", KEY])
    with service:
        yield service


@pytest.mark.parametrize(
    "api_key, served",
    [(None, False), ("not-" + KEY, False), (KEY[:-1], False), (KEY + "x", False), (KEY, True)],
    ids=["none", "wrong", "prefix", "longer", "right"],
)
async def test_sessions_and_pages_need_the_key(keyed_service, api_key, served):
    named = {} if api_key is None else {"api_key": api_key}
    if served:
        with await get_client(loopback_address(keyed_service), 1, **named) as client:
            assert await client.get_grader_config("judge")
    else:
        with pytest.raises(OrvelError, match="status: 401"):
            await get_client(loopback_address(keyed_service), 1, **named)
    headers = {} if api_key is None else {"Authorization": f"Bearer {api_key}"}
    assert page_status(keyed_service, headers) == (200 if served else 401)
    # Neither the key nor what was sent in its place is ever written out.
    output = "\n".join(keyed_service.output())
    assert KEY[:-1] not in output and (api_key is None or api_key not in output)


async def test_loopback_without_a_key_serves_anyone():
    async with LocalService() as service:
        with await get_client(loopback_address(service), 1, api_key="anything") as client:
            assert await client.get_grader_config("judge")
        assert page_status(service, {}) == 200


async def test_spawns_beyond_the_model_cap_fail_naming_it():
    async with LocalService(extra_args=["--max-models", "2"]) as service:
        with await get_client(service.address, 1) as client:

            async def spawn(tag):
                return await (await client.model("tiny").spawn_inference_with_progress(tag)).get()

            kept = [await spawn("a"), await spawn("b")]
            with pytest.raises(OrvelError, match=r"2 live models.*\(--max-models 2\)"):
                await spawn("c")
            assert await client.get_grader_config("still served")
            del kept[0]  # its release is sent before the next spawn: a freed model makes room
            gc.collect()
            kept.append(await spawn("c"))
            for model in kept:
                await model.dealloc()


async def test_sessions_beyond_the_cap_are_refused_with_503():
    async with LocalService(extra_args=["--max-sessions", "1"]) as service:
        first = await get_client(service.address, 1)
        for _ in range(2):  # a refusal holds no slot
            with pytest.raises(OrvelError, match="status: 503"):
                await get_client(service.address, 1)
        assert await first.get_grader_config("still served")
        first.close()
        # The slot comes back once the service has let go of the ended session.
        for attempt in range(500):
            try:
                again = await get_client(service.address, 1)
                break
            except OrvelError as refused:
                assert "status: 503" in str(refused)
                await asyncio.sleep(0.02)
        else:
            pytest.fail("the ended session's slot never came back")
        with again:
            assert await again.get_grader_config("judge")
