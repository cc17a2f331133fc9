"""The module's awaitables under asyncio's ways of driving coroutines."""

import asyncio
import collections.abc
import gc
import json
import sys
import threading
import warnings

import pytest

from tessel_orvel import OrvelClient, OrvelError, get_client
from tessel_orvel_local import LocalService


@pytest.fixture
async def client(local_service):
    with await get_client(local_service.address, 1) as opened:
        yield opened


@pytest.fixture
async def silent_client(local_service):
    """A client whose first request the service never answers."""
    headers = LocalService.fault_headers("ignore-first")
    with await get_client(local_service.address, 1, default_headers=headers) as opened:
        yield opened


def unanswered_ids(service):
    return [line.split(" request ")[1].split()[0] for line in service.output() if "left unanswered" in line]


async def until(condition):
    for _ in range(200):
        if condition():
            return
        await asyncio.sleep(0.01)
    raise AssertionError("condition not reached")


async def test_awaitable_is_a_named_coroutine(local_service):
    pending = get_client(local_service.address, 1)
    assert isinstance(pending, collections.abc.Coroutine)
    assert asyncio.iscoroutine(pending)
    assert pending.__name__ == "get_client" and pending.__qualname__ == "get_client"
    assert "get_client" in repr(pending)
    client = await pending
    grader = client.get_grader_config("judge")
    assert grader.__name__ == "get_grader_config"
    assert grader.__qualname__ == "OrvelClient.get_grader_config"
    assert json.loads(await grader)
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        await grader
    client.close()


def test_asyncio_run_accepts_it_directly(local_service):
    client = asyncio.run(get_client(local_service.address, 1))
    try:
        # asyncio.run returns the awaited value: the connected client, with its session id.
        assert isinstance(client, OrvelClient)
        assert client.session_id()
    finally:
        client.close()


async def test_create_task_gather_and_task_group(client):
    task = asyncio.create_task(client.get_grader_config("a"))
    gathered = await asyncio.gather(*(client.get_grader_config(str(i)) for i in range(10)))
    async with asyncio.TaskGroup() as group:
        grouped = [group.create_task(client.get_grader_config(str(i))) for i in range(10)]
    for text in [await task, *gathered, *(t.result() for t in grouped)]:
        assert json.loads(text)


async def test_thousand_concurrent_awaits(client):
    results = await asyncio.gather(*(client.get_grader_config(f"g{i}") for i in range(1000)))
    assert len(results) == 1000 and all(json.loads(r) for r in results)


async def test_body_starts_on_first_await_and_dropping_sends_nothing(local_service, silent_client):
    dropped = silent_client.get_grader_config("never")
    with pytest.warns(RuntimeWarning, match="was never awaited"):
        del dropped
        gc.collect()
    closed = silent_client.get_grader_config("closed")
    closed.close()
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(silent_client.get_grader_config("sent"), 0.2)
    await until(lambda: unanswered_ids(local_service))
    # Only the awaited request reached the service, under the connection's first id.
    assert unanswered_ids(local_service) == ["0"]


async def test_timeout_cancels_and_connection_stays_usable(silent_client):
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(silent_client.get_grader_config("unanswered"), 0.1)
    results = await asyncio.gather(*(silent_client.get_grader_config(str(i)) for i in range(15)))
    assert all(json.loads(r) for r in results)


async def test_task_cancel_raises_cancelled_error(silent_client):
    task = asyncio.create_task(silent_client.get_grader_config("x"))
    await asyncio.sleep(0.05)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task


async def test_cancelling_get_client_leaves_the_process_sound(local_service):
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(get_client(local_service.address, 1), 0.0001)
    with await get_client(local_service.address, 1) as client:
        assert json.loads(await client.get_grader_config("judge"))


def test_coroutine_protocol_by_hand(local_service):
    async def main():
        client = await get_client(local_service.address, 1)
        coroutine = client.get_grader_config("judge")
        with pytest.raises(TypeError, match="just-started"):
            coroutine.send(1)
        coroutine.close()
        fresh = client.get_grader_config("judge")
        future = fresh.send(None)
        assert isinstance(future, asyncio.Future) and fresh.cr_await is future
        with pytest.raises(KeyError):
            fresh.throw(KeyError("stop"))
        with pytest.raises(RuntimeError):
            fresh.send(None)
        client.close()

    asyncio.run(main())


def test_an_answer_for_a_future_cancelled_meanwhile_is_dropped_quietly(local_service, monkeypatch):
    # The task cancels the future it waits on before it throws into the coroutine; an answer that
    # comes in between finds the future done.
    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", unraisable.append)

    async def main():
        with await get_client(local_service.address, 1) as client:
            coroutine = client.get_grader_config("judge")
            future = coroutine.send(None)
            future.cancel()
            await asyncio.sleep(0.3)  # the answer arrives and the loop's waker runs
            with pytest.raises(StopIteration) as finished:
                coroutine.send(None)
            return finished.value.value

    assert json.loads(asyncio.run(main()))
    assert unraisable == []


def test_awaiting_outside_a_loop_fails_cleanly(local_service):
    pending = get_client(local_service.address, 1)
    with pytest.raises(RuntimeError, match="no running event loop"):
        pending.send(None)


def test_uvloop(local_service):
    uvloop = pytest.importorskip("uvloop")

    async def main():
        with await get_client(local_service.address, 1) as client:
            results = await asyncio.gather(*(client.get_grader_config(str(i)) for i in range(50)))
            return len(results)

    assert uvloop.run(main()) == 50


def test_many_loops_one_after_another(local_service):
    async def main():
        with await get_client(local_service.address, 1) as client:
            return json.loads(await client.get_grader_config("judge"))

    with warnings.catch_warnings():
        warnings.simplefilter("error")
        for _ in range(20):
            assert asyncio.run(main())


def test_one_client_awaited_on_loops_in_two_threads(local_service):
    # Each loop takes the client's work over when it awaits; the other thread's loop must still
    # have every one of its calls answered.
    client = asyncio.run(get_client(local_service.address, 1))
    results = {}

    async def calls(tag):
        answers = []
        for round in range(20):
            answers += await asyncio.gather(*(client.get_grader_config(f"{tag}{round}.{i}") for i in range(10)))
        return answers

    def run(tag):
        results[tag] = asyncio.run(asyncio.wait_for(calls(tag), 60))

    with client:
        threads = [threading.Thread(target=run, args=(tag,)) for tag in "ab"]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(90)
    assert [len(results.get(tag, ())) for tag in "ab"] == [200, 200]
    assert all(json.loads(answer) for answer in results["a"] + results["b"])


async def test_errors_arrive_through_the_awaitable(local_service):
    headers = LocalService.fault_headers("error")
    with await get_client(local_service.address, 1, default_headers=headers) as client:
        outcomes = await asyncio.gather(*(client.get_grader_config(str(i)) for i in range(5)), return_exceptions=True)
        assert all(isinstance(o, OrvelError) for o in outcomes)
