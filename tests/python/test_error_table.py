"""The README's table of failures is the one that opens src/orvel/errors.hpp, row for row."""

from pathlib import Path

REPOSITORY = Path(__file__).resolve().parents[2]
HEAD = "| failure | raised | text |"


def table_after(lines, head):
    start = lines.index(head)
    end = start
    while end < len(lines) and lines[end].startswith("|"):
        end += 1
    return lines[start:end]


def test_readme_and_code_show_the_same_table():
    code = [
        line[len("// "):]
        for line in (REPOSITORY / "src/orvel/errors.hpp").read_text(encoding="utf-8").splitlines()
        if line.startswith("// |")
    ]
    readme = (REPOSITORY / "README.md").read_text(encoding="utf-8").splitlines()
    assert code[0] == HEAD and len(code) > 2
    assert table_after(readme, HEAD) == code
