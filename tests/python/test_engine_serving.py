"""orvel-local serving real models on a real socket: the real model answers, and every request's
cost stays bounded (capacity, long prompts, one session's long generation, sessions that end,
SIGTERM)."""

import asyncio
import os
import signal
import subprocess
import time
from pathlib import Path

import pytest
from conftest import wait_for_output

from tessel_orvel import OrvelError, StringThread, get_client
from tessel_orvel_local import LocalService, find_executable

SMOLLM2 = Path(os.environ.get("XDG_CACHE_HOME") or Path.home() / ".cache") / "orvel-local/models/SmolLM2-135M-Instruct.Q4_1.gguf"


async def spawn(client, name, tag, **sizes):
    future = await client.model(name, **sizes).spawn_inference_with_progress(tag)
    return await future.get()


@pytest.fixture
def real_model_file():
    assert SMOLLM2.is_file(), f"{SMOLLM2} is missing: scripts/setup.sh fetches it"
    return SMOLLM2


@pytest.mark.parametrize(
    "question, expected",
    [
        ("What is the capital of France?", "Paris"),
        ("What is the capital of Japan?", "Tokyo"),
        ("How many legs does a spider have? Answer with a number.", "8"),
    ],
)
async def test_the_real_model_answers_questions(local_service, real_model_file, question, expected):
    with await get_client(local_service.address, 1) as client:
        model = await spawn(client, "model_registry://smollm2-135m-instruct", "smol", tokens_to_generate=48)
        reply = await model.temperature(0.0).generate(StringThread([("user", question)]))
        await model.dealloc()
        answer = reply.last_content()
        assert expected.lower() in answer.lower(), answer


async def test_an_unknown_name_lists_the_models_unless_a_default_serves_it(real_model_file, monkeypatch):
    monkeypatch.delenv("ORVEL_LOCAL_DEFAULT_MODEL", raising=False)
    with LocalService() as service:
        with await get_client(service.address, 1) as client:
            with pytest.raises(OrvelError) as refused:
                await spawn(client, "meta-llama/some-large-model", "x")
            assert "orvel-tiny" in str(refused.value) and "smollm2-135m-instruct" in str(refused.value)
    with LocalService(default_model="orvel-tiny") as service:
        with await get_client(service.address, 1) as client:
            for tag in ("x", "y"):
                model = await spawn(client, "meta-llama/some-large-model", tag)
                assert await model.tokenize("hello")
                await model.dealloc()
        lines = wait_for_output(service, lambda lines: any("served by the default model" in l for l in lines))
        assert sum("served by the default model" in line for line in lines) == 1, lines


async def test_generation_stops_at_the_capacity_and_long_prompts_are_refused(local_service):
    with await get_client(local_service.address, 1) as client:
        model = await spawn(client, "orvel-tiny", "tiny", kv_cache_len=64)
        tokens = await model.max_gen_len(4_294_967_295).raw_token_create([1, 2, 3, 4])
        assert len(tokens) <= 60
        with pytest.raises(OrvelError, match="leaves no room"):
            await model.raw_token_create(list(range(5, 100)))
        await model.dealloc()


async def test_a_long_generation_does_not_hold_up_another_session(local_service):
    with await get_client(local_service.address, 1) as busy, await get_client(local_service.address, 1) as other:
        long_model = await spawn(busy, "orvel-tiny", "long", kv_cache_len=8192)
        quick_model = await spawn(other, "orvel-tiny", "quick")
        generation = asyncio.ensure_future(long_model.max_gen_len(8000).raw_token_create([1, 2, 3]))
        await asyncio.sleep(0.2)
        for _ in range(5):
            assert await quick_model.tokenize("a short request")
            assert await quick_model.max_gen_len(4).raw_token_create([7, 8]) is not None
        assert not generation.done(), "the quick requests were answered only after the long generation"
        generation.cancel()
        await long_model.dealloc()
        await quick_model.dealloc()


async def test_a_session_that_ends_cancels_its_generations(local_service):
    client = await get_client(local_service.address, 1)
    model = await spawn(client, "orvel-tiny", "doomed", kv_cache_len=8192)
    pending = asyncio.ensure_future(model.max_gen_len(8000).raw_token_create([1, 2, 3]))
    await asyncio.sleep(0.3)
    client.close()
    with pytest.raises(BaseException):
        await pending
    wait_for_output(local_service, lambda lines: any("cancelled" in line and "doomed" in line for line in lines))


def test_sigterm_ends_the_service_during_a_generation(tmp_path):
    process = subprocess.Popen(
        [find_executable(), "--home", str(tmp_path)], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True
    )
    try:
        address = process.stdout.readline().split()[-1]

        async def generate_then_stop():
            client = await get_client(address, 1)
            model = await spawn(client, "orvel-tiny", "busy", kv_cache_len=8192)
            asyncio.ensure_future(model.max_gen_len(8000).raw_token_create([1, 2, 3]))
            await asyncio.sleep(0.5)
            started = time.monotonic()
            process.send_signal(signal.SIGTERM)
            await asyncio.get_running_loop().run_in_executor(None, process.wait, 10)
            return time.monotonic() - started

        elapsed = asyncio.run(generate_then_stop())
        assert elapsed < 2.5, f"orvel-local took {elapsed:.1f} s to stop"
    finally:
        process.kill()
        process.wait()


async def test_models_directories_serve_their_files_by_name(real_model_file, tmp_path, monkeypatch):
    monkeypatch.delenv("ORVEL_LOCAL_DEFAULT_MODEL", raising=False)
    (tmp_path / "mine.gguf").symlink_to(real_model_file)
    (tmp_path / "notes.txt").write_text("not a model")
    with LocalService(extra_args=["--models", str(tmp_path)]) as service:
        with await get_client(service.address, 1) as client:
            by_stem = await spawn(client, "mine", "a")
            by_file = await spawn(client, "model_registry://mine.gguf", "b")
            assert await by_stem.tokenize("Paris") == await by_file.tokenize("Paris")
            with pytest.raises(OrvelError, match="mine"):
                await spawn(client, "notes.txt", "c")  # refused, and the error lists what is served
            await by_stem.dealloc()
            await by_file.dealloc()


async def test_a_model_too_large_for_the_budget_is_refused_at_spawn(real_model_file, monkeypatch):
    monkeypatch.delenv("ORVEL_LOCAL_DEFAULT_MODEL", raising=False)
    with LocalService(extra_args=["--max-model-bytes", "100000000"]) as service:
        with await get_client(service.address, 1) as client:
            with pytest.raises(OrvelError, match="max-model-bytes"):
                await spawn(client, "smollm2-135m-instruct", "big")
            assert await (await spawn(client, "orvel-tiny", "small")).tokenize("still served")
