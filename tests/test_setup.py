"""The README's set-up as CI reads it out of README.md to run it in a minimal
Debian chroot: the apt line's packages and the two set-up commands."""

import types
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
# Compiled here rather than imported, so that no __pycache__ lands in .ci/.
_path = ROOT / ".ci" / "readme_setup.py"
readme_setup = types.ModuleType("readme_setup")
exec(compile(_path.read_text(), _path, "exec"), readme_setup.__dict__)

FIRST = "python3 -m venv .venv && . .venv/bin/activate && python -m pip install . && python -c 'x'"
SECOND = 'python -m pip install ".[test]" && python -m pytest'


def readme(setup: str, after: str = "") -> str:
    return f"# vorn\n\nintro\n\n## Set-up\n\n{setup}\n## Example\n\n{after}\n"


def sh(*lines: str) -> str:
    return "```sh\n" + "\n".join(lines) + "\n```\n"


def test_the_readme_gives_what_a_build_from_source_needs():
    text = (ROOT / "README.md").read_text()
    assert {"python3-venv", "python3-dev", "g++", "git"} <= set(readme_setup.apt_packages(text))
    first, second = readme_setup.setup_commands(text)
    assert first.startswith("python3 -m venv .venv && . .venv/bin/activate && python -m pip install . && ")
    assert second == SECOND


@pytest.mark.parametrize(
    "text, packages",
    [
        (readme(sh("apt-get install python3-venv python3-dev g++ git")),
         ["python3-venv", "python3-dev", "g++", "git"]),
        # sudo, options and extra blanks are not packages
        (readme(sh("  sudo apt-get install -y --no-install-recommends  python3-dev g++")),
         ["python3-dev", "g++"]),
        (readme("text\n\n" + sh("apt install git") + "\nmore\n\n" + sh(FIRST)), ["git"]),
    ],
)
def test_apt_packages(text, packages):
    assert readme_setup.apt_packages(text) == packages


@pytest.mark.parametrize(
    "text",
    [
        pytest.param(readme("no commands"), id="no apt line"),
        pytest.param(readme("", sh("apt-get install git")), id="outside the Set-up section"),
        pytest.param(readme("```console\napt-get install git\n```\n"), id="not an sh block"),
        pytest.param(readme(sh("apt-get install git") + sh("apt-get install g++")), id="two lines"),
        pytest.param(readme(sh("apt-get install -y")), id="no package"),
        pytest.param(readme(sh("apt-get install git && make")), id="not a package name"),
        pytest.param("## Setup\n\n" + sh("apt-get install git"), id="no Set-up section"),
    ],
)
def test_apt_packages_refuses(text):
    with pytest.raises(ValueError):
        readme_setup.apt_packages(text)


@pytest.mark.parametrize(
    "text, commands",
    [
        (readme(sh(FIRST) + "\nthen\n\n" + sh(SECOND)), [FIRST, SECOND]),
        # found by what they do, wherever the other blocks stand
        (readme(sh("apt-get install git") + sh(SECOND, "python3.12 -m pip install x.whl") + sh(FIRST)),
         [FIRST, SECOND]),
    ],
)
def test_setup_commands(text, commands):
    assert readme_setup.setup_commands(text) == commands


@pytest.mark.parametrize(
    "text",
    [
        pytest.param(readme(sh(FIRST)), id="second missing"),
        pytest.param(readme(sh(FIRST) + FIRST + "\n" + SECOND + "\n"), id="second not in a block"),
        pytest.param(readme(sh(FIRST, SECOND, FIRST)), id="first twice"),
    ],
)
def test_setup_commands_refuses(text):
    with pytest.raises(ValueError):
        readme_setup.setup_commands(text)
