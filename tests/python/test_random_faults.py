"""orvel-local's random faults: what each does to a session, the same again for the same seed."""

import asyncio

import pytest
from tessel_orvel import OrvelError, get_client

from conftest import wait_for_output

CALLS = 40


async def outcomes(address, fault, seed):
    """One session under `fault` and `seed`: "ok" or the first line of the error, per call, one
    call at a time."""
    headers = {"x-orvel-local-fault": fault, "x-orvel-local-fault-seed": str(seed)}
    seen = []
    with await get_client(address, 1, default_headers=headers) as client:
        for index in range(CALLS):
            try:
                await asyncio.wait_for(client.get_grader_config(f"k{index}"), 10)
                seen.append("ok")
            except OrvelError as error:
                seen.append(str(error).splitlines()[0])
    return seen


def broken_at(seen):
    """The call at which the connection ended: answered before it, nothing answered from it on;
    None for any other pattern."""
    failed = [index for index, outcome in enumerate(seen) if outcome != "ok"]
    return failed[0] if failed and "ok" not in seen[failed[0]:] else None


@pytest.mark.parametrize(
    "fault, check",
    [
        # The drop comes within the first 32 requests.
        ("random-drop", lambda seen: broken_at(seen) is not None and broken_at(seen) < 32),
        # The first garbage frame ends the connection.
        ("random-garbage", lambda seen: broken_at(seen) is not None),
        # Error answers among the others; the connection goes on.
        ("random-error", lambda seen: set(seen) == {"ok", "FenmoorError: injected service error"}),
        # Every call answered, however late.
        ("random-delay", lambda seen: seen == ["ok"] * CALLS),
    ],
)
async def test_a_seed_replays_its_faults(local_service, fault, check):
    first = await outcomes(local_service.address, fault, 7)
    assert check(first), first
    assert await outcomes(local_service.address, fault, 7) == first
    if fault != "random-delay":
        seeds = [await outcomes(local_service.address, fault, seed) for seed in (1, 2, 3)]
        assert any(other != first for other in seeds), "the seed changes nothing"


async def test_random_drop_is_logged_by_the_service(local_service):
    await outcomes(local_service.address, "random-drop", 5)
    lines = wait_for_output(local_service, lambda lines: any("connection dropped at request" in line for line in lines))
    assert any("connection dropped at request" in line for line in lines), lines


@pytest.mark.parametrize("seed", ["", "-1", "12x", "18446744073709551616"])
async def test_a_bad_seed_is_refused(local_service, seed):
    headers = {"x-orvel-local-fault": "random-error", "x-orvel-local-fault-seed": seed}
    with pytest.raises(OrvelError, match="400") as refused:
        await get_client(local_service.address, 1, default_headers=headers)
    assert "bad fault seed" in str(refused.value)
