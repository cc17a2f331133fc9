"""orvel-local's monitoring page, read by a real browser (headless Chromium) while a recipe's session
is open: its models, the loss of its optimiser steps and its job, with every text from the recipe
shown as text; and the same data from /api/state."""

import asyncio
import html.parser
import json
import shutil
import subprocess
import time
import urllib.error
import urllib.request
from pathlib import Path

import pytest

from tessel_orvel import JobArtifact, OrvelJobNotifier, StringThread, get_client
from tessel_orvel_local import LocalService

SCRIPT_STAGE = "<script>alert(1)</script>"
JOB = "recipe-job"
LINK = "https://monitor.example/run/1"
STEPS = 4
CONVERSATION = StringThread([("user", "What colour is the sky?")]).assistant("The sky is blue.")
SCREENSHOT = Path(__file__).resolve().parents[2] / "_build" / "artifacts" / "monitor.png"


def chromium():
    found = shutil.which("chromium") or shutil.which("chromium-browser")
    assert found, "chromium is not installed: scripts/setup.sh installs it"
    return found


def run_chromium(*arguments):
    done = subprocess.run(
        [chromium(), "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run", *arguments],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode == 0, done.stderr
    return done.stdout


class PageReader(html.parser.HTMLParser):
    """The rendered DOM as the browser serialized it: its text, its <progress> bars and how many
    <script> elements it holds."""

    def __init__(self):
        super().__init__()
        self.text = []
        self.bars = []
        self.scripts = 0
        self.links = []
        self._in_style = False

    def handle_starttag(self, tag, attributes):
        attributes = dict(attributes)
        self._in_style = tag == "style"
        if tag == "progress":
            self.bars.append((attributes.get("value"), attributes.get("max")))
        elif tag == "script":
            self.scripts += 1
        elif tag == "a":
            self.links.append(attributes.get("href"))

    def handle_endtag(self, tag):
        self._in_style = False

    def handle_data(self, data):
        if not self._in_style:
            self.text.append(data)

    def all_text(self):
        return " ".join(" ".join(self.text).split())


def state_of(service):
    with urllib.request.urlopen(service.http_url + "/api/state", timeout=30) as answer:
        assert answer.headers["Content-Type"] == "application/json"
        return json.load(answer)


@pytest.fixture
async def recipe():
    """A service with a recipe's session still open: a trainable model "trainee" after a few
    steps, an inference model "helper" that was freed, and a job with three stages (one named
    like a script), progress, an error and an artifact. Yields the service and the steps' metrics."""
    with LocalService(job_log=True) as service:
        with await get_client(service.address, 1) as client:
            trainee = await (
                await client.model("tiny", kv_cache_len=4096).spawn_train_with_progress("trainee", 8192)
            ).get()
            steps = []
            for _ in range(STEPS):
                await trainee.train_language_modelling(CONVERSATION)
                steps.append(await trainee.optim_step(0.05, 0.0, 1.0))
            helper = await (await client.model("tiny").spawn_inference_with_progress("helper")).get()
            await helper.generate(StringThread([("user", "Hello")]))
            await helper.dealloc()

            notifier = OrvelJobNotifier(client, JOB)
            notifier.register_stages(["prep", "train", SCRIPT_STAGE])
            notifier.report_progress("prep", 5, 5)
            notifier.set_monitoring_link(LINK)
            notifier.stage_notifier("train").report_progress(100, 10, checkpoints=["ckpt-1"])
            notifier.report_progress(SCRIPT_STAGE, 8, 2, monitoring_link="javascript:alert(2)")
            notifier.report_error("boom: <b>not bold</b>")
            notifier.register_artifact(JobArtifact("a1", "eval <report>", "eval", "s3://bucket/a1", score=0.5))
            deadline = time.monotonic() + 30
            while not any("RegisterJobArtifacts" in event for event in service.job_events(JOB)):
                assert time.monotonic() < deadline, service.output()
                await asyncio.sleep(0.02)
            yield service, steps
            await trainee.dealloc()


async def test_the_page_in_a_browser(recipe):
    service, steps = recipe
    dom = await asyncio.to_thread(run_chromium, "--dump-dom", service.http_url + "/")
    page = PageReader()
    page.feed(dom)
    text = page.all_text()

    # The job: its stages in order with their bars, the link, the checkpoint, the error, the artifact.
    assert page.bars == [("5", "5"), ("10", "100"), ("2", "8")]
    for shown in ["5 / 5", "10 / 100", "2 / 8", "ckpt-1", LINK, "boom: <b>not bold</b>", "eval <report>", "Evaluation"]:
        assert shown in text, shown
    assert text.index("prep") < text.index("10 / 100") < text.index(SCRIPT_STAGE)
    # Text from the recipe stays text: the stage named like a script is no script element, and
    # only the web address became a link.
    assert page.scripts == 0
    assert SCRIPT_STAGE in text
    assert page.links == [LINK]
    # The session's models: the trainee is live, the helper freed after generating.
    assert "trainee" in text and "helper" in text and "freed" in text
    # Its loss and its gradient norm, each charted per step.
    assert f"Loss of trainee per optimiser step: {STEPS} steps, the latest {steps[-1]['loss']:.4g} at step {STEPS}" in text
    assert (f"Gradient norm (before clipping) of trainee per optimiser step: {STEPS} steps, "
            f"the latest {steps[-1]['grad_norm']:.4g} at step {STEPS}") in text

    SCREENSHOT.parent.mkdir(parents=True, exist_ok=True)
    SCREENSHOT.unlink(missing_ok=True)
    await asyncio.to_thread(
        run_chromium, f"--screenshot={SCREENSHOT}", "--window-size=1280,1600", "--hide-scrollbars",
        service.http_url + "/",
    )
    assert SCREENSHOT.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


async def test_the_state_as_json(recipe):
    service, steps = recipe
    state = state_of(service)
    (session,) = state["sessions"]
    assert session["ended"] is None
    models = {model["tag"]: model for model in session["models"]}
    assert models["trainee"]["live"] and models["trainee"]["trainable"]
    for figure in ["loss", "grad_norm"]:
        assert [point[figure] for point in models["trainee"]["losses"]] == pytest.approx([m[figure] for m in steps])
    assert [point["step"] for point in models["trainee"]["losses"]] == list(range(1, STEPS + 1))
    assert models["trainee"]["tokens"]["trained"] > 0
    assert not models["helper"]["live"] and not models["helper"]["trainable"]
    assert models["helper"]["tokens"]["output"] > 0 and models["helper"]["tokens"]["input"] > 0

    (job,) = state["jobs"]
    assert job["job_id"] == JOB
    assert job["sessions"] == [session["id"]]
    assert job["reports"] == len(service.job_events(JOB)) == 6
    assert [(s["stage_key"], s["processed_num_samples"], s["tot_num_samples"]) for s in job["stages"]] == [
        ("prep", 5, 5), ("train", 10, 100), (SCRIPT_STAGE, 2, 8),
    ]
    assert job["stages"][1]["monitoring_link"] == LINK
    assert job["stages"][1]["checkpoints"] == ["ckpt-1"]
    assert job["stages"][2]["monitoring_link"] == "javascript:alert(2)"
    assert [error["error"] for error in job["errors"]] == ["boom: <b>not bold</b>"]
    (artifact,) = job["artifacts"]
    assert artifact["kind"] == "Evaluation" and artifact["metadata"] == '{"score":0.5}'
    assert artifact["session"] == session["id"]


def test_an_empty_service_and_what_the_page_refuses():
    with LocalService() as service:
        assert state_of(service) == {"sessions": [], "jobs": []}
        with urllib.request.urlopen(service.http_url + "/", timeout=30) as answer:
            assert "No sessions yet." in answer.read().decode()
        for method, path, status in [("POST", "/", 405), ("PUT", "/api/state", 405), ("GET", "/favicon.ico", 404)]:
            with pytest.raises(urllib.error.HTTPError) as refused:
                urllib.request.urlopen(urllib.request.Request(service.http_url + path, method=method), timeout=30)
            assert refused.value.code == status, (method, path)
