"""The type stubs: they match the module, and mypy uses them to check recipes."""

import os
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

REPOSITORY = Path(__file__).resolve().parents[2]
SOURCE_STUBS = REPOSITORY / "python" / "tessel_orvel-stubs" / "__init__.pyi"
INSTALLED_STUBS = Path(sysconfig.get_paths()["purelib"]) / "tessel_orvel-stubs" / "__init__.pyi"


def mypy_environment(tmp_path):
    """mypy finds an installed stub package by itself; a source checkout points MYPYPATH at a copy."""
    environment = dict(os.environ)
    if not INSTALLED_STUBS.exists():
        (tmp_path / "tessel_orvel.pyi").write_text(SOURCE_STUBS.read_text())
        environment["MYPYPATH"] = str(tmp_path)
    return environment


def run_mypy(tmp_path, source):
    recipe = tmp_path / "recipe.py"
    recipe.write_text(source)
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", str(recipe)],
        capture_output=True,
        text=True,
        env=mypy_environment(tmp_path),
        cwd=tmp_path,
    )


def test_stubs_match_the_module(tmp_path):
    done = subprocess.run(
        [
            sys.executable, "-m", "mypy.stubtest", "tessel_orvel", "--ignore-disjoint-bases",
            "--allowlist", str(Path(__file__).with_name("stubtest_allowlist.txt")),
        ],
        capture_output=True,
        text=True,
        env=mypy_environment(tmp_path),
        cwd=tmp_path,
    )
    assert done.returncode == 0, done.stdout + done.stderr


@pytest.mark.parametrize("example", ["hello.py", "grpo.py"])
def test_example_recipes_type_check(tmp_path, example):
    done = run_mypy(tmp_path, (REPOSITORY / "examples" / example).read_text())
    assert done.returncode == 0, done.stdout


@pytest.mark.parametrize(
    "line, complaint",
    [
        ("text: int = await client.get_grader_config('g')", "Incompatible types in assignment"),
        ("await client.get_grader_config(5)", 'has incompatible type "int"'),
        ("client.no_such_method()", 'has no attribute "no_such_method"'),
        ("turns: list[int] = StringThread().messages()", "Incompatible types in assignment"),
    ],
)
def test_mistakes_are_caught(tmp_path, line, complaint):
    source = (
        "from tessel_orvel import OrvelClient, StringThread\n"
        "async def recipe(client: OrvelClient) -> None:\n"
        f"    {line}\n"
    )
    done = run_mypy(tmp_path, source)
    assert done.returncode == 1 and complaint in done.stdout, done.stdout
