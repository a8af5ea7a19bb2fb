"""Every code block of README.md and docs/ runs, and shows what it says.

pycon blocks run as doctests, python blocks run as scripts, console blocks
run command by command in one scratch directory, each command's standard
output and standard error compared with the lines under it. sh blocks are
set-up and CI commands, run by CI itself; any other block is refused, but
for the plain output blocks of docs/benchmarks.md, which benchmarks/run.py
writes.
"""

import doctest
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
DOCUMENTS = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
FENCE = re.compile(r"^```([^\n]*)\n(.*?)^```$", re.M | re.S)
RUN = ("pycon", "python", "console")


def blocks():
    for document in DOCUMENTS:
        text = document.read_text()
        for match in FENCE.finditer(text):
            line = text.count("\n", 0, match.start()) + 1
            yield pytest.param(
                match[1], match[2], id=f"{document.relative_to(ROOT)}:{line}"
            )


BLOCKS = list(blocks())


def test_every_block_has_a_kind_that_runs_or_ci_runs():
    written = "docs/benchmarks.md:"
    refused = [
        b.id for b in BLOCKS
        if b.values[0] not in (*RUN, "sh") and not (b.values[0] == "" and b.id.startswith(written))
    ]
    assert refused == []
    assert {b.values[0] for b in BLOCKS} >= set(RUN)


@pytest.mark.parametrize("kind, code", [b for b in BLOCKS if b.values[0] in RUN])
def test_block_runs(kind, code, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    if kind == "pycon":
        test = doctest.DocTestParser().get_doctest(code, {}, "block", None, 0)
        runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
        report = []
        runner.run(test, out=report.append)
        assert runner.failures == 0 and test.examples, "".join(report)
    elif kind == "python":
        exec(compile(code, "block", "exec"), {"__name__": "__main__"})
    else:
        run_console(code, tmp_path)


def run_console(transcript, cwd):
    """Run each ``$ COMMAND`` of ``transcript``; what it prints must be the lines under it."""
    steps = re.split(r"^\$ ", transcript, flags=re.M)
    assert steps[0] == "", "a transcript starts with a command"
    # `python` is the interpreter running the tests, whatever PATH holds.
    prelude = f'python() {{ "{sys.executable}" "$@"; }}\n'
    env = {k: v for k, v in os.environ.items() if k != "PYTHONUNBUFFERED"}
    for step in steps[1:]:
        command, _, expected = step.partition("\n")
        done = subprocess.run(
            ["/bin/sh", "-c", prelude + command],
            cwd=cwd,
            env=env,
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            text=True,
            timeout=120,
        )
        assert (command, done.stdout) == (command, expected)
