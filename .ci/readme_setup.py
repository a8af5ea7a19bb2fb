"""The set-up that README.md gives a new user, read out of its Set-up section.

    python3 .ci/readme_setup.py packages   # the apt packages, one a line
    python3 .ci/readme_setup.py commands   # the two set-up commands, one a line

The packages are those of the one `apt-get install` line in a fenced `sh`
block; the commands are the line that makes the virtual environment
(`python3 -m venv ...`) and the one that installs the test extra and runs the
tests (`python -m pip install ".[test]" ...`), each taken whole, as written.
Anything missing or doubled is an error, so that the README and the check
that runs its set-up cannot drift apart.
"""

import re
import sys
from pathlib import Path

COMMANDS = (r"python3 -m venv ", r'python -m pip install "\.\[test\]"')


def setup_lines(readme: str) -> list[str]:
    """The lines of the fenced sh blocks of the Set-up section."""
    section = re.search(r"^## Set-up\n(.*?)(?=^## |\Z)", readme, re.M | re.S)
    if section is None:
        raise ValueError("README.md has no '## Set-up' section")
    blocks = re.findall(r"^```sh\n(.*?)^```$", section[1], re.M | re.S)
    return [line.strip() for block in blocks for line in block.splitlines() if line.strip()]


def one_line(lines: list[str], pattern: str, what: str) -> str:
    found = [line for line in lines if re.match(pattern, line)]
    if len(found) != 1:
        raise ValueError(f"the Set-up section has {len(found)} lines of {what}, not one: {found}")
    return found[0]


def apt_packages(readme: str) -> list[str]:
    """The packages of the Set-up section's `apt-get install` line."""
    line = one_line(setup_lines(readme), r"(sudo )?apt(-get)? install ", "'apt-get install'")
    words = line.split()
    packages = [word for word in words[words.index("install") + 1:] if not word.startswith("-")]
    if not packages or any(not re.fullmatch(r"[a-z0-9][a-z0-9+.-]+", name) for name in packages):
        raise ValueError(f"not a list of packages: {line!r}")
    return packages


def setup_commands(readme: str) -> list[str]:
    """The two set-up commands, in the order a new user runs them."""
    lines = setup_lines(readme)
    return [one_line(lines, pattern, repr(pattern)) for pattern in COMMANDS]


def main(argv: list[str]) -> int:
    if len(argv) != 2 or argv[1] not in ("packages", "commands"):
        print("usage: python3 .ci/readme_setup.py packages|commands", file=sys.stderr)
        return 2
    readme = (Path(__file__).resolve().parent.parent / "README.md").read_text()
    try:
        found = apt_packages(readme) if argv[1] == "packages" else setup_commands(readme)
    except ValueError as error:
        print(f"readme_setup: {error}", file=sys.stderr)
        return 1
    print("\n".join(found))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
