"""Soak: many requests from many tasks while orvel-local misbehaves on a seeded schedule.

64 tasks issue 10,000 `get_grader_config` calls in all through 8 client slots (8 tasks share
each slot's client). Every slot opens its sessions one after another, each with the next fault
of its schedule and for a drawn number of calls; a client whose connection broke is replaced
at once. The schedules and each session's random faults come from --seed, so a run replays the
same faults; how the tasks' calls interleave still varies from run to run, and with it the
counts. The faults are orvel-local's: dropped
connections, random delays, undecodable frames and error answers (the random-* faults, seeded
per session), the fixed ones that answer with errors, reorder answers, send stray text or break
the protocol, and refusals at connect time.

The checks, each printed with its figures (the script exits 1 when one fails):

- every call and every connect ends (an answer or OrvelError) within --deadline seconds;
- calls on sessions whose fault never fails a call (none, random-delay, shuffle, raw-text) are
  all answered, and those on sessions that only answer errors (random-error, error) fail only
  with the injected error;
- once every client is closed, the process's threads and open descriptors are back to the
  baseline (taken after one client was opened and closed), and its resident memory within
  --rss-slack MB of it;
- the module's log lines at ERROR are only the ones injected faults cause (a connection that
  ended by a reset, an undecodable frame or an answer under an unknown id), at most one per
  session with such a fault; orvel-local logs no failed read, write or task; the process exits
  with status 0 and writes nothing on stderr (no traceback, no leak report).

The calls run in a child process of this script (the same file, --child), so that its log lines
(standard output, TESSEL_LOGGING_LEVEL=info) and its exit can be read whole.

    python3 bench/soak.py [--requests 10000] [--tasks 64] [--slots 8] [--seed 1]
"""

from __future__ import annotations

import argparse
import asyncio
import collections
import gc
import json
import os
import random
import re
import subprocess
import sys
import time
from dataclasses import dataclass, field

from tessel_orvel import OrvelError, get_client
from tessel_orvel_local import LocalService

RESULT_PREFIX = "soak-result: "

# Faults under which every call must be answered.
HARMLESS = ("", "random-delay", "shuffle", "raw-text")
# Faults that fail calls with the injected error only, and leave the connection up.
ERRORS = ("random-error", "error")
# Faults that end the connection at some point (each may cause one ERROR line).
BREAKING = ("random-drop", "random-garbage", "random-mix", "unknown-id", "close-after-session")
# Faults that refuse the session: get_client fails.
REFUSING = ("refuse-403", "close-after-fingerprint")
# Weights of the schedule: mostly misbehaving sessions, a quarter of them sound.
SCHEDULE = {
    "": 12, "random-delay": 8, "shuffle": 3, "raw-text": 3,
    "random-error": 8, "error": 2,
    "random-drop": 10, "random-garbage": 6, "random-mix": 8, "unknown-id": 2, "close-after-session": 2,
    "refuse-403": 1, "close-after-fingerprint": 1,
}
SESSION_CALLS = (20, 400)  # calls one session serves, drawn in this range
INJECTED_ERROR = "injected service error"  # the answer of the error faults

# ERROR lines an injected fault causes: the connection ended by a reset or an end of file (a
# drop; the reading or the writing side may notice it first), by a frame that does not decode
# (garbage), or by an answer under an id nobody waits for (unknown-id). A connection logs one
# ending at most.
ALLOWED_ERRORS = re.compile(
    r"^((read|write) task ended with error `WebSocketError: (Connection reset by peer|End of file|Broken pipe)`"
    r"|read task ended with error `(SerializationDeserializationError: .*|CriticalMissingResponseReceiver: id=99)`)$"
)
LOG_LINE = re.compile(r"^\S+Z\s+(TRACE|DEBUG|INFO|WARN|ERROR)\s+(\S+): (.*)$")


# ---- the child: the calls ------------------------------------------------------------------------


def process_figures() -> dict:
    with open("/proc/self/status") as lines:
        rss_kb = next(int(line.split()[1]) for line in lines if line.startswith("VmRSS:"))
    return {
        "rss_mb": rss_kb / 1024,
        "fds": len(os.listdir("/proc/self/fd")),
        "threads": len(os.listdir("/proc/self/task")),
    }


@dataclass
class SessionStats:
    fault: str
    seed: int
    connected: bool = False
    answered: int = 0
    errors: int = 0
    error_texts: collections.Counter = field(default_factory=collections.Counter)


class Slot:
    """One client at a time, shared by several tasks; the next session follows the schedule."""

    def __init__(self, index: int, address: str, seed: int, deadline: float, record: list) -> None:
        self._address = address
        self._random = random.Random(f"{seed}/{index}")
        self._deadline = deadline
        self._record = record
        self._opening = asyncio.Lock()
        self.client = None
        self.stats: SessionStats | None = None
        self.calls_left = 0
        self.in_flight = 0
        self.retired: list = []  # (client, stats) waiting for their calls to end before closing

    def _next_fault(self) -> tuple[str, int]:
        names = list(SCHEDULE)
        fault = self._random.choices(names, weights=[SCHEDULE[n] for n in names])[0]
        return fault, self._random.getrandbits(63)

    async def current(self, failures: list) -> tuple[object, SessionStats]:
        async with self._opening:
            while self.client is None:
                fault, seed = self._next_fault()
                stats = SessionStats(fault, seed)
                self._record.append(stats)
                headers = {"x-orvel-local-fault": fault, "x-orvel-local-fault-seed": str(seed)} if fault else None
                try:
                    self.client = await asyncio.wait_for(
                        get_client(self._address, 1, default_headers=headers), self._deadline
                    )
                except asyncio.TimeoutError:
                    failures.append(f"connect with fault {fault!r} did not end within {self._deadline} s")
                    continue
                except OrvelError:
                    if fault not in REFUSING + BREAKING:
                        failures.append(f"connect with fault {fault!r} failed")
                    continue
                stats.connected = True
                self.stats = stats
                self.calls_left = self._random.randint(*SESSION_CALLS)
            self.calls_left -= 1
            self.in_flight += 1
            client, stats = self.client, self.stats
            if self.calls_left <= 0:
                self.retire(client)
            return client, stats

    def retire(self, client) -> None:
        """The slot's next call opens a new session; `client` closes once its calls ended."""
        if client is not None and client is self.client:
            self.retired.append((self.client, self.stats))
            self.client, self.stats = None, None

    def call_ended(self) -> None:
        self.in_flight -= 1
        if self.in_flight == 0:
            self.close_retired()

    def close_retired(self) -> None:
        for client, _ in self.retired:
            client.close()
        self.retired.clear()

    def close(self) -> None:
        self.retire(self.client)
        self.close_retired()


async def soak(address: str, args: argparse.Namespace) -> dict:
    # The baseline: one client opened, used and closed, so the process-wide parts (the log
    # set-up, the TLS library, the reaper thread) exist already.
    with await get_client(address, 1) as client:
        await client.get_grader_config("warm-up")
    del client
    baseline = await settle(None)

    sessions: list[SessionStats] = []
    failures: list[str] = []
    slots = [Slot(i, address, args.seed, args.deadline, sessions) for i in range(args.slots)]
    issued = 0
    outcomes = collections.Counter()
    unexpected = collections.Counter()

    async def task(slot: Slot) -> None:
        nonlocal issued
        while issued < args.requests:
            issued += 1
            client, stats = await slot.current(failures)
            try:
                answer = await asyncio.wait_for(client.get_grader_config(f"key-{issued}"), args.deadline)
                json.loads(answer)
                stats.answered += 1
                outcomes["answered"] += 1
            except asyncio.TimeoutError:
                outcomes["overdue"] += 1
                failures.append(f"a call under fault {stats.fault!r} did not end within {args.deadline} s")
                slot.retire(client)
            except OrvelError as error:
                stats.errors += 1
                outcomes["OrvelError"] += 1
                text = str(error)
                stats.error_texts[text.split("\n")[0][:80]] += 1
                if INJECTED_ERROR not in text:
                    slot.retire(client)  # the connection is gone, or going
            except BaseException as error:  # a FatalError, or worse
                outcomes["unexpected"] += 1
                unexpected[f"{type(error).__name__}: {str(error)[:120]}"] += 1
                slot.retire(client)
            finally:
                slot.call_ended()

    started = time.perf_counter()
    await asyncio.gather(*(task(slots[i % args.slots]) for i in range(args.tasks)))
    seconds = time.perf_counter() - started
    for slot in slots:
        slot.close()
    del slots
    gc.collect()
    after = await settle(baseline)

    for stats in sessions:
        if stats.fault in HARMLESS and stats.errors:
            failures.append(
                f"{stats.errors} calls failed under fault {stats.fault!r} (seed {stats.seed}): "
                f"{dict(stats.error_texts)}"
            )
        if stats.fault in ERRORS and any(INJECTED_ERROR not in text for text in stats.error_texts):
            failures.append(f"calls under fault {stats.fault!r} (seed {stats.seed}) failed otherwise: {dict(stats.error_texts)}")
    if unexpected:
        failures.append(f"calls ended otherwise than by an answer or OrvelError: {dict(unexpected)}")
    return {
        "seconds": seconds,
        "issued": issued,
        "outcomes": dict(outcomes),
        "sessions": collections.Counter(s.fault or "none" for s in sessions),
        "connected": sum(s.connected for s in sessions),
        "breaking_sessions": sum(s.connected and s.fault in BREAKING for s in sessions),
        "baseline": baseline,
        "after": after,
        "failures": failures,
    }


async def settle(baseline: dict | None) -> dict:
    """Figures once the closed clients' threads and descriptors are gone (at most 10 s), and
    what they held given back (half a second more)."""
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        gc.collect()
        figures = process_figures()
        if baseline is None or (figures["threads"] <= baseline["threads"] and figures["fds"] <= baseline["fds"]):
            break
        await asyncio.sleep(0.1)
    await asyncio.sleep(0.5)
    gc.collect()
    return process_figures()


def child(args: argparse.Namespace) -> None:
    with LocalService() as service:
        result = asyncio.run(soak(service.address, args))
        service_lines = service.output()
    failed = [line for line in service_lines if re.search(r"(read|write) failed|task failed", line)]
    result["service_failures"] = failed[:10]
    result["service_failure_count"] = len(failed)
    result["service_drops"] = sum("connection dropped at request" in line for line in service_lines)
    print(RESULT_PREFIX + json.dumps(result), flush=True)


# ---- the parent: running the child and judging what it left -----------------------------------------


def judge(args: argparse.Namespace) -> int:
    env = dict(os.environ, TESSEL_LOGGING_LEVEL="info", NO_COLOR="1")
    command = [sys.executable, os.path.abspath(__file__), "--child", *sys.argv[1:]]
    try:
        done = subprocess.run(command, capture_output=True, text=True, env=env, timeout=args.timeout)
    except subprocess.TimeoutExpired:
        print(f"FAIL: the soak did not end within {args.timeout} s")
        return 1
    result = None
    levels = collections.Counter()
    errors = []
    for line in done.stdout.splitlines():
        if line.startswith(RESULT_PREFIX):
            result = json.loads(line[len(RESULT_PREFIX):])
            continue
        match = LOG_LINE.match(line)
        if match:
            levels[match.group(1)] += 1
            if match.group(1) == "ERROR":
                errors.append(match.group(3))
    stray_stderr = [line for line in done.stderr.splitlines() if line.strip()]
    if result is None:
        print(f"FAIL: the soak ended with status {done.returncode} and no result")
        print("\n".join(stray_stderr[-40:]))
        return 1

    failures = list(result["failures"])
    unexplained = [text for text in errors if not ALLOWED_ERRORS.search(text)]
    if unexplained:
        failures.append(f"{len(unexplained)} ERROR lines no injected fault explains, e.g. {unexplained[:3]}")
    if len(errors) > result["breaking_sessions"]:
        failures.append(
            f"{len(errors)} ERROR lines, more than the {result['breaking_sessions']} sessions whose fault ends the connection"
        )
    if result["service_failure_count"]:
        failures.append(f"orvel-local logged {result['service_failure_count']} failures: {result['service_failures']}")
    if done.returncode != 0:
        failures.append(f"the soak process exited with status {done.returncode}")
    if stray_stderr:
        failures.append(f"{len(stray_stderr)} lines on stderr, e.g. {stray_stderr[:5]}")
    base, after = result["baseline"], result["after"]
    if after["threads"] != base["threads"]:
        failures.append(f"threads: {after['threads']} after, {base['threads']} at the baseline")
    if after["fds"] != base["fds"]:
        failures.append(f"open descriptors: {after['fds']} after, {base['fds']} at the baseline")
    if after["rss_mb"] > base["rss_mb"] + args.rss_slack:
        failures.append(f"resident memory: {after['rss_mb']:.1f} MB after, {base['rss_mb']:.1f} MB at the baseline")

    outcomes = result["outcomes"]
    print(f"calls:      {result['issued']} in {result['seconds']:.1f} s from {args.tasks} tasks on {args.slots} slots "
          f"(seed {args.seed})")
    print(f"  answered {outcomes.get('answered', 0)}, OrvelError {outcomes.get('OrvelError', 0)}, "
          f"over the deadline {outcomes.get('overdue', 0)}, other {outcomes.get('unexpected', 0)}")
    print(f"sessions:   {sum(result['sessions'].values())} opened, {result['connected']} connected; by fault: "
          + ", ".join(f"{name} {count}" for name, count in sorted(result["sessions"].items())))
    print(f"  orvel-local dropped {result['service_drops']} connections")
    print(f"log lines:  " + ", ".join(f"{level} {count}" for level, count in sorted(levels.items()))
          + f"; ERROR allowed for at most {result['breaking_sessions']} sessions")
    for text, count in collections.Counter(errors).most_common(5):
        print(f"  {count:5d} x ERROR {text[:110]}")
    print(f"process:    RSS {base['rss_mb']:.1f} -> {after['rss_mb']:.1f} MB (slack {args.rss_slack} MB), "
          f"descriptors {base['fds']} -> {after['fds']}, threads {base['threads']} -> {after['threads']}")
    print(f"exit:       status {done.returncode}, {len(stray_stderr)} lines on stderr")
    if failures:
        for failure in failures:
            print("FAIL: " + failure)
        return 1
    print("all checks passed")
    return 0


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--requests", type=int, default=10_000)
    parser.add_argument("--tasks", type=int, default=64)
    parser.add_argument("--slots", type=int, default=8, help="clients open at once")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--deadline", type=float, default=30.0, help="seconds a call or a connect may take")
    parser.add_argument("--rss-slack", type=float, default=32.0, help="MB resident memory may stay above baseline")
    parser.add_argument("--timeout", type=float, default=900.0, help="seconds the whole soak may take")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args)
    else:
        sys.exit(judge(args))


if __name__ == "__main__":
    main()
