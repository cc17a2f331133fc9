"""The example recipes run to the end on orvel-tiny with few steps, as a user would start them,
and do what they say: hello.py trains, saves and registers its evaluation; grpo.py trains with
the GRPO loss against a reference and steps the optimiser each step."""

import json
import subprocess
import sys
from pathlib import Path

import pytest
from tessel_orvel_local import LocalService

from conftest import request_kind

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"


@pytest.fixture
def service():
    with LocalService(record=True, job_log=True) as running:
        yield running


def run(example, *arguments):
    done = subprocess.run(
        [sys.executable, str(EXAMPLES / example), "--tiny", *arguments],
        capture_output=True, text=True, timeout=600, stdin=subprocess.DEVNULL,
    )
    assert done.returncode == 0, done.stdout + done.stderr
    return done.stdout


def requests(service, kind):
    return [payload for name, payload in (request_kind(e["request"]) for e in service.recorded_requests())
            if name == kind]


def test_hello_teaches_saves_and_registers_its_evaluation(service):
    printed = run("hello.py", "--steps", "2", service.address)
    assert "follow the job on http://" in printed
    assert [line.split()[1] for line in printed.splitlines() if line.lstrip().startswith("step ")] == ["1", "2"]
    assert printed.count("before: ") == printed.count("after:  ") == 2
    assert "answers contain the expected word; registered the evaluation artifact" in printed
    assert len(requests(service, "OptimStep")) == 2
    reports = json.dumps(service.job_events("hello-recipe"))
    assert '"orvel-tiny-orvelland"' in reports  # the checkpoint
    assert '"orvelland-eval"' in reports  # the evaluation artifact


def test_hello_without_a_terminal_says_the_page_closes_with_it():
    printed = run("hello.py", "--steps", "1")
    assert printed.splitlines()[-1] == "the job's page closes with the example"


def test_grpo_trains_against_a_reference_and_reports_its_steps(service):
    printed = run("grpo.py", "--steps", "2", service.address)
    assert [line.split()[1] for line in printed.splitlines() if line.lstrip().startswith("step ")] == ["1", "2"]
    assert "mean reward of the first 2 steps" in printed
    trained = requests(service, "TrainRequest")
    assert len(trained) == 2 * 4 * 4
    assert {t["loss_qualifier"] for t in trained} == {"tessel.loss/grpo_loss"}
    assert all(set(t["loss_args"]) >= {"trajectory_logprobs", "reference_logprobs", "advantages"} for t in trained)
    assert len(requests(service, "OptimStep")) == 2
    assert '"processed_num_samples": 2' in json.dumps(service.job_events("grpo-recipe")).replace(":2", ": 2")
