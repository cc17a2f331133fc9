"""A first recipe: open a session with a local service, build a conversation, render it, fetch a
grader configuration and close.

    python3 examples/hello.py                    # starts the bundled orvel-local
    python3 examples/hello.py ws://HOST:PORT     # or talks to a service that is already running
"""

import asyncio
import json
import sys

from tessel_orvel import StringThread, get_client
from tessel_orvel_local import LocalService


async def recipe(address: str) -> None:
    client = await get_client(address, num_gpus=1)
    with client:
        print(f"opened {client!r}")

        thread = StringThread([("system", "You answer briefly.")]).user("What is the capital of France?")
        thread = thread.assistant("Paris.").user("And of Italy?")
        print(f"built a thread of {len(thread.messages())} messages:")
        for turn in thread.get_turns():
            print(f"  {turn.role:>9}: {turn.content}")
        print(f"as JSON: {thread.to_json()}")

        weighted = thread.assistant("Rome.").with_weight_last_assistant_turn()
        print(f"training weights, last assistant turn only: {json.loads(weighted.to_json())['turns'][-1][1]}")

        config = json.loads(await client.get_grader_config("default-grader"))
        print(f"grader configuration: {config}")
    print("closed the session")


def main() -> None:
    if len(sys.argv) > 1:
        asyncio.run(recipe(sys.argv[1]))
        return
    with LocalService() as service:
        print(f"started orvel-local at {service.address}")
        asyncio.run(recipe(service.address))


if __name__ == "__main__":
    main()
