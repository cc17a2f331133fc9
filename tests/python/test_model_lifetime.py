"""The model handle at the edges of a process's life: interpreter exit with live models and open
clients, releases after the connection ended, releases from a task that was cancelled."""

import subprocess
import sys
import textwrap

import pytest

RELEASE_WARNING = "Error when deallocating model in drop: "


def run_recipe(address, body, timeout=60):
    """Runs `body` inside an async recipe holding `client` and a spawned model `model` (tag "m");
    a hang fails the test through the timeout. Returns the finished process."""
    code = textwrap.dedent(
        f"""
        import asyncio, gc, sys
        from tessel_orvel import get_client, StringThread
        async def main():
            global client, model
            client = await get_client({address!r}, 1)
            future = await client.model("lifetime").spawn_inference_with_progress("m")
            model = await future.get()
            del future
        """
    ) + textwrap.indent(textwrap.dedent(body), "    ") + textwrap.dedent(
        """
        asyncio.run(main())
        print("finished", file=sys.stderr)  # stdout carries the client's log lines
        """
    )
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=timeout)


@pytest.mark.parametrize(
    "body, warnings",
    [
        ("pass", 0),  # live model and open client at interpreter exit
        ("await model.generate(StringThread([('user', 'hi')]))", 0),
        ("del model; gc.collect()", 0),  # released while connected: freed, no warning
        ("await model.dealloc(); client.close(); del model", 0),  # freed before: nothing to send
        ("client.close(); del model; gc.collect()", 1),  # the connection is gone: one warning
        ("client.close()", 0),  # still held at exit: the exit hook closed the runtimes first
    ],
)
def test_exit_and_release_never_hang_or_raise(local_service, body, warnings):
    done = run_recipe(local_service.address, body)
    assert done.returncode == 0, done.stderr
    assert done.stderr.splitlines()[-1] == "finished", done.stderr
    assert done.stdout.count(RELEASE_WARNING) == warnings, done.stdout


def test_release_warning_names_the_unsent_request(local_service):
    done = run_recipe(local_service.address, "client.close(); del model; gc.collect()")
    line = next(line for line in done.stdout.splitlines() if RELEASE_WARNING in line)
    assert "WARN" in line and "orvel::model" in line
    # Refused by the closed queue, or taken just before the connection finished and dropped.
    unsent = 'WebSocketDisconnectionError(DeallocModel(DeallocModelRequest { model_tag: "m" }))'
    assert line.endswith(unsent) or line.endswith("WebSocketReceiveError"), line


def test_cancelled_operation_still_frees_the_model_once(local_service):
    # The awaitable of a cancelled call holds the handle; when it goes last, the instance is
    # freed all the same, and the session stays usable.
    done = run_recipe(
        local_service.address,
        """
        pending = asyncio.ensure_future(model.generate(StringThread([('user', 'hi')])))
        await asyncio.sleep(0)
        del model
        pending.cancel()
        try:
            await pending
        except asyncio.CancelledError:
            pass
        del pending
        gc.collect()
        await asyncio.sleep(0.1)
        other = await (await client.model("other").spawn_inference_with_progress("m")).get()
        print("respawned", other.is_scalar())
        """,
    )
    assert done.returncode == 0, done.stderr
    assert "respawned False" in done.stdout, done.stdout + done.stderr
    assert RELEASE_WARNING not in done.stdout
