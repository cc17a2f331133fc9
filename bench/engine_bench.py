"""orvel-local's model engine against llama.cpp (through llama-cpp-python) on the same GGUF file,
the same prompt tokens and the same number of threads.

    bash bench/engine_venv.sh          # once: bench/.venv-engine with llama-cpp-python
    python3 bench/engine_bench.py      # --gguf PATH --model NAME --threads 2 --repeats 3
    python3 bench/engine_bench.py --llama-only     # llama.cpp's figures alone

Training figures (fine-tuning throughput, model FLOP utilisation, step time, peak memory) come
from bench/train_bench.py, which needs neither llama.cpp nor its environment.

The llama.cpp side runs in a child process under bench/.venv-engine's interpreter (this same
file, with --llama-worker); ours uses the installed `tessel_orvel` and starts one orvel-local.
Both sides see the same token ids: llama.cpp's tokenizer turns the prompts (ChatML text) into
ids once, and both sides are given those ids. Our side is driven with the token calls of the API
(`raw_token_create`, which is the `generate` path without a chat template) so that neither side
adds a system prompt of its own. The two sides take turns: each run of llama.cpp is followed by
the same run of ours, so that both meet about the same load from other work on the machine. The
figures, each the best of --repeats runs after one warm-up run (other work only ever slows a run
down):

- **prefill**: a 512-token prompt through the network, tokens/s. llama.cpp: `eval` of the 512
  tokens after `reset` (one batch of 512, logits of the last position only). Ours:
  `raw_token_create` of the 512 tokens with `max_gen_len(1)` at temperature 0: one forward pass
  of the prompt with the last position's logits and one greedy token, which is what llama.cpp's
  eval does. (`raw_logprobs` of 512 tokens would also run the output matrix and a log-softmax
  at all 512 positions, about 13 % more arithmetic for this model.) Each repeat uses a prompt
  of its own, so that no side can answer from a cache of an earlier prompt.
- **one stream**: a short chat prompt and up to 64 greedy tokens (stopping at the end token),
  generated tokens / wall time, prompt included. llama.cpp: `eval` of the prompt, then one
  `eval` per token.
- **16 replies**: 16 different chat prompts, up to 64 greedy tokens each, all generated tokens
  / wall time. llama.cpp: one reply after another in one context (what one llama.cpp context
  serves); ours: the 16 `raw_token_create` calls at once (`asyncio.gather`) on one connection.
- **load**: llama.cpp: the `Llama(...)` constructor; ours: from the spawn request until the
  model is ready (`spawn_inference_with_progress` then `future.get()`), on an orvel-local that
  has loaded nothing yet.
- **memory**: ours: the resident set of the orvel-local process (VmRSS of /proc/PID/status)
  after the load minus before it, and again after all the workloads; against the float32 size
  of the file's weights (4 bytes per parameter). llama.cpp's resident growth of its child is
  shown beside it.

llama.cpp's threads spin between steps by default (OpenMP's active waiting, and its own
barriers), which is fastest on idle cores and collapses on cores that other work shares: on two
busy cores it decoded 1 token/s, against 45 with OMP_WAIT_POLICY=passive. So the script first
times a short run under each policy and measures llama.cpp under the faster one
(--llama-wait-policy fixes it instead); the report names the policy and the load average.

Goals (ours / llama.cpp): prefill >= 1.5, 16 replies >= 2, one stream >= 0.2; load <= 3 s;
memory <= 1.3 times the float32 weight bytes. Prints figures; asserts nothing.
"""

from __future__ import annotations

import argparse
import asyncio
import contextlib
import json
import os
import subprocess
import sys
import time
from pathlib import Path
from typing import Any, Dict, List, Optional, Tuple

HERE = Path(__file__).resolve().parent
# where orvel-local finds the file it serves as smollm2-135m-instruct
MODELS = Path(os.environ.get("XDG_CACHE_HOME") or Path.home() / ".cache") / "orvel-local/models"
DEFAULT_GGUF = MODELS / "SmolLM2-135M-Instruct.Q4_1.gguf"
DEFAULT_MODEL = "smollm2-135m-instruct"
LLAMA_PYTHON = HERE / ".venv-engine/bin/python"
KV_CACHE_LEN = 4096

QUESTIONS = [
    "What is the capital of France?",
    "Write a short poem about the sea.",
    "Explain how a bicycle stays upright.",
    "Give me three tips for learning to cook.",
    "Why is the sky blue?",
    "Describe a walk through a forest in autumn.",
    "What are the planets of the solar system?",
    "How do bees make honey?",
    "Tell me a story about a lost cat.",
    "What is the difference between weather and climate?",
    "How does a refrigerator keep food cold?",
    "Suggest a plan for a rainy Sunday.",
    "What should I pack for a week of hiking?",
    "Explain what a prime number is.",
    "Why do leaves change colour?",
    "How do trains run on time?",
]
STREAM_QUESTION = "Write a long story about a lighthouse keeper and a storm."
LONG_TEXT = (
    "Rivers carry water from high ground to the sea, shaping valleys as they go. Over thousands of "
    "years a river can cut a canyon, build a delta or wander across a plain in wide loops. People "
    "have settled beside rivers for as long as there have been towns: they bring water for fields, "
    "fish for food and a road for boats. The Loire, the Rhine and the Danube each tell a long story "
    "of trade, of floods and of bridges built and rebuilt. "
)


def chatml(question: str) -> str:
    return f"<|im_start|>user\n{question}<|im_end|>\n<|im_start|>assistant\n"


def rss_kib(pid: int, field: str = "VmRSS") -> int:
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {field} in /proc/{pid}/status")


def f32_weight_bytes(gguf_path: str) -> int:
    """4 bytes per parameter of the file (the `gguf` package, only to count elements)."""
    from gguf import GGUFReader

    return 4 * sum(int(t.n_elements) for t in GGUFReader(gguf_path).tensors)


# ---- the llama.cpp side: a child process under bench/.venv-engine's python ---------------------

REPLY_MARK = "@@ "  # starts each line the worker answers with, apart from anything a library prints


def llama_worker(spec: Dict[str, Any]) -> None:
    """Loads the model, answers with its load figures and the prompts' token ids, then answers
    one command per line of standard input until it closes."""
    import llama_cpp
    import numpy as np
    from llama_cpp import Llama

    def answer(value: Dict[str, Any]) -> None:
        print(REPLY_MARK + json.dumps(value), flush=True)

    rss_before = rss_kib(os.getpid())
    started = time.perf_counter()
    llm = Llama(
        model_path=spec["gguf"],
        n_ctx=KV_CACHE_LEN,
        n_batch=512,
        n_ubatch=512,
        n_threads=spec["threads"],
        n_threads_batch=spec["threads"],
        logits_all=False,
        verbose=False,
    )
    load_s = time.perf_counter() - started
    load_rss_kib = rss_kib(os.getpid()) - rss_before

    def tokenize(text: str) -> List[int]:
        return llm.tokenize(text.encode(), add_bos=False, special=True)

    n_vocab, eos = llm.n_vocab(), llm.token_eos()

    def greedy_token() -> int:
        # the last position's logits, read in place (eval keeps none without logits_all)
        row = np.ctypeslib.as_array(llama_cpp.llama_get_logits_ith(llm.ctx, -1), shape=(n_vocab,))
        return int(row.argmax())

    # the long prompts: ChatML around a long user text cut to size, a different cut for each run
    prompt_len = spec["prompt_tokens"]
    head, tail = tokenize("<|im_start|>user\n"), tokenize("<|im_end|>\n<|im_start|>assistant\n")
    body = tokenize(LONG_TEXT * (prompt_len // 40 + 8))
    long_prompts = []
    for run in range(spec["repeats"] + 1):
        middle = body[37 * run : 37 * run + prompt_len - len(head) - len(tail)]
        long_prompts.append(head + middle + tail)
    assert all(len(p) == prompt_len for p in long_prompts)
    answer(
        {
            "version": llama_cpp.__version__,
            "load_s": load_s,
            "load_rss_kib": load_rss_kib,
            "long_prompts": long_prompts,
            "stream_prompt": tokenize(chatml(STREAM_QUESTION)),
            "reply_prompts": [tokenize(chatml(q)) for q in QUESTIONS[: spec["replies"]]],
        }
    )

    def reply(prompt: List[int], limit: int) -> List[int]:
        llm.reset()
        llm.eval(prompt)
        generated: List[int] = []
        while True:
            token = greedy_token()
            generated.append(token)
            if token == eos or len(generated) == limit:
                return generated
            llm.eval([token])

    for line in sys.stdin:
        command = json.loads(line)
        op, started = command["op"], time.perf_counter()
        if op == "prefill":
            llm.reset()
            llm.eval(command["tokens"])
            answer({"s": time.perf_counter() - started})
        elif op == "replies":
            replies = [reply(prompt, command["limit"]) for prompt in command["prompts"]]
            answer({"s": time.perf_counter() - started, "replies": replies})
        elif op == "probe":  # a short prefill and a few decoded tokens
            for _ in range(2):
                reply(long_prompts[0][:128], 8)
            answer({"s": time.perf_counter() - started})
        elif op == "peak":
            answer({"peak_rss_kib": rss_kib(os.getpid(), "VmHWM") - rss_before})
        else:
            raise ValueError(f"unknown command {op!r}")


class LlamaChild:
    """The worker above, started under one OpenMP wait policy; `ask` blocks, so call it through
    asyncio.to_thread from a running loop."""

    def __init__(self, args: argparse.Namespace, policy: str) -> None:
        spec = {k: getattr(args, k) for k in ("threads", "prompt_tokens", "replies", "repeats")}
        spec["gguf"] = str(args.gguf)
        environment = dict(os.environ)
        environment.pop("OMP_WAIT_POLICY", None)
        if policy != "default":
            environment["OMP_WAIT_POLICY"] = policy
        self.policy = policy
        self.process = subprocess.Popen(
            [str(args.llama_python), str(Path(__file__).resolve()), "--llama-worker", json.dumps(spec)],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
            env=environment,
        )
        self.hello = self._read()

    def _read(self) -> Dict[str, Any]:
        assert self.process.stdout is not None
        for line in self.process.stdout:
            if line.startswith(REPLY_MARK):
                return json.loads(line[len(REPLY_MARK) :])
        raise RuntimeError(f"the llama.cpp worker ended (exit status {self.process.wait()})")

    def ask(self, **command: Any) -> Dict[str, Any]:
        assert self.process.stdin is not None
        self.process.stdin.write(json.dumps(command) + "\n")
        self.process.stdin.flush()
        return self._read()

    def close(self) -> None:
        assert self.process.stdin is not None
        self.process.stdin.close()
        self.process.wait()


def choose_policy(args: argparse.Namespace) -> str:
    """The OpenMP wait policy under which llama.cpp runs faster on this machine now (see the
    docstring): the best of two short runs under each."""
    if args.llama_wait_policy != "probe":
        return args.llama_wait_policy
    probes = {}
    for policy in ("default", "passive"):
        child = LlamaChild(args, policy)
        probes[policy] = min(child.ask(op="probe")["s"] for _ in range(2))
        child.close()
    print("llama.cpp probe, s: " + ", ".join(f"OMP_WAIT_POLICY {p} {t:.2f}" for p, t in probes.items()))
    return min(probes, key=probes.__getitem__)


# ---- our side -----------------------------------------------------------------------------------


class Ours:
    """orvel-local with the model spawned, the same operations as the llama.cpp worker."""

    def __init__(self, args: argparse.Namespace) -> None:
        self.args = args

    async def __aenter__(self) -> "Ours":
        from tessel_orvel import get_client
        from tessel_orvel_local import LocalService

        # a model name orvel-local does not know must fail, not be served by a stand-in
        os.environ.pop("ORVEL_LOCAL_DEFAULT_MODEL", None)
        self.stack = contextlib.ExitStack()
        service = self.stack.enter_context(LocalService(extra_args=self.args.ours_arg))
        assert service.pid is not None
        self.pid = service.pid
        client = self.stack.enter_context(await get_client(service.address, 1))
        rss_before = rss_kib(self.pid)
        started = time.perf_counter()
        builder = client.model(self.args.model, kv_cache_len=KV_CACHE_LEN, tokens_to_generate=self.args.gen_tokens)
        future = await builder.spawn_inference_with_progress("bench")
        self.model = await future.get()
        self.load_s = time.perf_counter() - started
        self.rss_before = rss_before
        self.load_rss_kib = rss_kib(self.pid) - rss_before
        greedy = self.model.temperature(0.0)
        self.one, self.limited = greedy.max_gen_len(1), greedy.max_gen_len(self.args.gen_tokens)
        return self

    async def __aexit__(self, *exc: Any) -> None:
        await self.model.dealloc()
        self.stack.close()

    async def prefill(self, tokens: List[int]) -> float:
        started = time.perf_counter()
        await self.one.raw_token_create(tokens)
        return time.perf_counter() - started

    async def replies(self, prompts: List[List[int]]) -> Tuple[float, List[List[int]]]:
        started = time.perf_counter()
        replies = await asyncio.gather(*(self.limited.raw_token_create(p) for p in prompts))
        return time.perf_counter() - started, [list(r) for r in replies]


# ---- the runs, the two sides taking turns ------------------------------------------------------


async def measure(args: argparse.Namespace) -> Tuple[Dict[str, Any], Optional[Dict[str, Any]]]:
    """Each run of llama.cpp is followed by the same run of ours, so that both meet about the same
    load from other work on the machine."""
    policy = choose_policy(args)
    load_before = os.getloadavg()[0]
    child = LlamaChild(args, policy)
    hello = child.hello
    llama: Dict[str, Any] = {"version": hello["version"], "policy": policy, "load_s": hello["load_s"],
                             "load_rss_kib": hello["load_rss_kib"], "prefill_s": [], "stream": [], "replies": []}
    ours: Optional[Dict[str, Any]] = None
    limit = args.gen_tokens

    async def theirs(**command: Any) -> Dict[str, Any]:
        return await asyncio.to_thread(child.ask, **command)

    async with contextlib.AsyncExitStack() as stack:
        engine = None if args.llama_only else await stack.enter_async_context(Ours(args))
        if engine is not None:
            ours = {"load_s": engine.load_s, "load_rss_kib": engine.load_rss_kib,
                    "prefill_s": [], "stream": [], "replies": []}

        for run, tokens in enumerate(hello["long_prompts"]):  # the first run warms up
            done = (await theirs(op="prefill", tokens=tokens))["s"]
            mine = await engine.prefill(tokens) if engine else None
            if run > 0:
                llama["prefill_s"].append(done)
                if ours is not None:
                    ours["prefill_s"].append(mine)

        for kind, prompts in (("stream", [hello["stream_prompt"]]), ("replies", hello["reply_prompts"])):
            for run in range(args.repeats + (kind == "stream")):  # the stream's first run warms up
                answer = await theirs(op="replies", prompts=prompts, limit=limit)
                count = sum(len(r) for r in answer["replies"])
                if kind == "stream":
                    llama["stream_reply"] = answer["replies"][0]
                if run > 0 or kind == "replies":
                    llama[kind].append((count, answer["s"]))
                if engine is None or ours is None:
                    continue
                seconds, replies = await engine.replies(prompts)
                if kind == "stream":
                    ours["stream_reply"] = replies[0]
                if run > 0 or kind == "replies":
                    ours[kind].append((sum(len(r) for r in replies), seconds))

        llama["peak_rss_kib"] = (await theirs(op="peak"))["peak_rss_kib"]
        if engine is not None and ours is not None:
            ours["after_rss_kib"] = rss_kib(engine.pid) - engine.rss_before
    child.close()
    load_average = (load_before, os.getloadavg()[0])
    llama["load_average"] = load_average
    return llama, ours


# ---- the report ---------------------------------------------------------------------------------


def rates(side: Dict[str, Any], prompt_tokens: int) -> Dict[str, float]:
    """The best of the repeats: other work on the machine only ever slows a run down."""
    return {
        "prefill": prompt_tokens / min(side["prefill_s"]),
        "stream": max(n / s for n, s in side["stream"]),
        "replies": max(n / s for n, s in side["replies"]),
    }


def report(args: argparse.Namespace, llama: Dict[str, Any], ours: Optional[Dict[str, Any]]) -> None:
    f32 = f32_weight_bytes(str(args.gguf))
    mib = 1024 * 1024
    theirs = rates(llama, args.prompt_tokens)
    mine = rates(ours, args.prompt_tokens) if ours else None
    print(f"model file {args.gguf} ({os.path.getsize(args.gguf) / mib:.1f} MiB), {f32 // 4:,} parameters, "
          f"float32 weights {f32 / mib:.1f} MiB; {args.threads} threads; llama-cpp-python {llama['version']}")
    print(f"one stream: llama.cpp {[n for n, _ in llama['stream']]} tokens"
          + (f", ours {[n for n, _ in ours['stream']]}" if ours else "")
          + f"; {args.replies} replies: llama.cpp {[n for n, _ in llama['replies']]} tokens"
          + (f", ours {[n for n, _ in ours['replies']]}" if ours else ""))
    print(f"llama.cpp with OMP_WAIT_POLICY {llama['policy']}; load average "
          f"{llama['load_average'][0]:.1f} at the start, {llama['load_average'][1]:.1f} at the end")
    print()
    print("| figure | llama.cpp | ours | ours / llama.cpp | goal | met |")
    print("|---|---:|---:|---:|---|---|")

    def row(label: str, key: str, goal: float) -> None:
        if mine is None:
            print(f"| {label} | {theirs[key]:.1f} | - | - | >= {goal}x | - |")
            return
        ratio = mine[key] / theirs[key]
        print(f"| {label} | {theirs[key]:.1f} | {mine[key]:.1f} | {ratio:.2f} | >= {goal}x | "
              f"{'yes' if ratio >= goal else 'NO'} |")

    row(f"prefill {args.prompt_tokens} tokens, tokens/s", "prefill", 1.5)
    row(f"one stream of {args.gen_tokens}, tokens/s", "stream", 0.2)
    row(f"{args.replies} replies of {args.gen_tokens}, tokens/s", "replies", 2.0)
    load_ours = f"{ours['load_s']:.2f}" if ours else "-"
    load_met = ("yes" if ours["load_s"] <= 3.0 else "NO") if ours else "-"
    print(f"| load, s | {llama['load_s']:.2f} | {load_ours} | - | <= 3 s | {load_met} |")
    if ours:
        grown = max(ours["load_rss_kib"], ours["after_rss_kib"]) * 1024
        print(f"| resident growth per model, MiB (after load / after the runs; llama.cpp: peak) | "
              f"{llama['load_rss_kib'] / 1024:.1f} / {llama['peak_rss_kib'] / 1024:.1f} | "
              f"{ours['load_rss_kib'] / 1024:.1f} / {ours['after_rss_kib'] / 1024:.1f} | "
              f"{grown / f32:.2f} of f32 bytes | <= 1.3x f32 ({1.3 * f32 / mib:.0f} MiB) | "
              f"{'yes' if grown <= 1.3 * f32 else 'NO'} |")
    else:
        print(f"| resident growth per model, MiB (after load / peak) | "
              f"{llama['load_rss_kib'] / 1024:.1f} / {llama['peak_rss_kib'] / 1024:.1f} | - | - | "
              f"<= 1.3x f32 ({1.3 * f32 / mib:.0f} MiB) | - |")
    if ours and ours["stream_reply"] != llama["stream_reply"]:
        print("\nnote: the greedy stream replies differ (llama.cpp and ours round differently); "
              f"llama.cpp {llama['stream_reply'][:12]}..., ours {ours['stream_reply'][:12]}...")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--gguf", type=Path, default=DEFAULT_GGUF, help="the file llama.cpp loads")
    parser.add_argument("--model", default=DEFAULT_MODEL, help="the model orvel-local spawns (the same file)")
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--prompt-tokens", type=int, default=512)
    parser.add_argument("--gen-tokens", type=int, default=64)
    parser.add_argument("--replies", type=int, default=16)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--llama-python", default=str(LLAMA_PYTHON))
    parser.add_argument("--llama-only", action="store_true", help="measure llama.cpp alone")
    parser.add_argument("--llama-wait-policy", choices=["probe", "default", "passive"], default="probe",
                        help="llama.cpp's OMP_WAIT_POLICY; probe: the faster of the two, by a short run of each")
    parser.add_argument("--ours-arg", action="append", default=[],
                        help="an extra orvel-local argument (repeatable), e.g. its thread count")
    parser.add_argument("--llama-worker", help=argparse.SUPPRESS)
    args = parser.parse_args()

    if args.llama_worker:
        llama_worker(json.loads(args.llama_worker))
        return
    if not args.gguf.is_file():
        sys.exit(f"{args.gguf} is missing")
    if args.replies > len(QUESTIONS):
        sys.exit(f"--replies is at most {len(QUESTIONS)}")
    if not Path(args.llama_python).exists():
        sys.exit(f"{args.llama_python} is missing: run bash bench/engine_venv.sh first")
    llama, ours = asyncio.run(measure(args))
    report(args, llama, ours)


if __name__ == "__main__":
    main()
