"""Interpreter exit while a daemon thread still holds the module's objects: Python stops such a
thread where it stands and never releases what its frames hold, so the exit must neither hang,
crash nor report those objects as leaked."""

import subprocess
import sys
import textwrap

import pytest

# A daemon thread runs `body` inside an async function holding `client`; the main thread waits
# until the body says it is ready (or has failed) and then exits.
SCRIPT = """
import asyncio, sys, threading
from tessel_orvel import StringThread, get_client
from tessel_orvel_local import LocalService

ready = threading.Event()
failure = []

def worker():
    async def main():
        client = await get_client({address!r}, 1, default_headers={headers!r})
{body}
    try:
        asyncio.run(main())
    except BaseException as error:
        failure.append(repr(error))
        ready.set()

threading.Thread(target=worker, daemon=True).start()
if not ready.wait(30) or failure:
    print("not ready:", failure, file=sys.stderr)
    sys.exit(3)
print("finished", file=sys.stderr)  # stdout carries the client's log lines
"""

CASES = {
    # An idle client in a loop that sleeps.
    "idle client": ("", """
        await client.get_grader_config("exit")
        ready.set()
        await asyncio.sleep(3600)
    """),
    # A call the service never answers is pending at exit.
    "pending call": ("ignore-first", """
        pending = asyncio.ensure_future(client.get_grader_config("exit"))
        await asyncio.sleep(0.1)
        ready.set()
        await pending
    """),
    # A model and a client in the locals of a thread blocked outside any loop.
    "model, thread blocked": ("", """
        model = await (await client.model("exit").spawn_inference_with_progress("m")).get()
        await model.generate(StringThread([("user", "hi")]))
        ready.set()
        threading.Event().wait()
    """),
    # The client was closed, and the thread still holds it.
    "closed client": ("", """
        client.close()
        ready.set()
        await asyncio.sleep(3600)
    """),
}


@pytest.mark.parametrize("fault, body", CASES.values(), ids=CASES.keys())
def test_exit_with_a_daemon_thread_holding_a_client(local_service, fault, body):
    headers = {"x-orvel-local-fault": fault} if fault else {}
    code = SCRIPT.format(address=local_service.address, headers=headers, body=textwrap.indent(textwrap.dedent(body), "    " * 2))
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stderr.splitlines() == ["finished"], done.stderr
