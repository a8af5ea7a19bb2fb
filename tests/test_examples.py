"""The examples run against each other on loopback, as the README tells users to run them."""

import select
import socket
import subprocess
import sys
from pathlib import Path

import pytest

from tests.conftest import run_mypy

ROOT = Path(__file__).resolve().parent.parent
EXAMPLES = ROOT / "examples"
TIMEOUT = 60

SHOWN = ["set greeting hello", "get greeting", "set photo <1048576 bytes>", "del greeting"]


def first_line(stream) -> str:
    """The server's first line, or a failure instead of a hang if it never comes."""
    ready, _, _ = select.select([stream], [], [], TIMEOUT)
    assert ready, "the server said nothing"
    return stream.readline()


def run_server(name, talk):
    """Start ``name`` on a free port, run ``talk(port)``, and return what the server printed."""
    server = subprocess.Popen(
        [sys.executable, EXAMPLES / name, "--once", "0"],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        line = first_line(server.stdout)
        assert line.startswith("listening on 127.0.0.1:"), line + server.stderr.read()
        talk(int(line.rsplit(":", 1)[1]))
        out, err = server.communicate(timeout=TIMEOUT)
        assert (server.returncode, err) == (0, "")
        return out.splitlines()
    finally:
        server.kill()
        server.wait()
        server.stdout.close()
        server.stderr.close()


@pytest.mark.parametrize("kind", ["blocking", "asyncio"])
def test_client_against_its_server(kind):
    def client(port):
        done = subprocess.run(
            [sys.executable, EXAMPLES / f"{kind}_client.py", str(port)],
            capture_output=True,
            text=True,
            timeout=TIMEOUT,
        )
        assert (done.returncode, done.stdout, done.stderr) == (0, "", "")

    assert run_server(f"{kind}_server.py", client) == SHOWN


# A stream that goes wrong, whole or cut short, is refused with its offset;
# the requests before the fault are shown.
@pytest.mark.parametrize("kind", ["blocking", "asyncio"])
@pytest.mark.parametrize(
    "data, last",
    [
        (b"3\nget\n1\nk\n\n3\nsetX", "closing the connection at offset 16: expected a line feed at offset 16"),
        (b"3\nget\n1\nk\n\n3\nse", "closing the connection at offset 11: length 3 at offset 11 runs past "
         "the end of the data"),
        (b"3\nget\n1\nk\n\n99999999\n", "closing the connection at offset 11: length 99999999 at offset 11 "
         "is above max_payload (16777216)"),
    ],
)
def test_server_refuses_a_bad_stream(kind, data, last):
    def client(port):
        with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as sock:
            sock.sendall(data)

    assert run_server(f"{kind}_server.py", client) == ["get k", last]


def test_examples_type_check(mypy_cache):
    out, err, status = run_mypy(["--strict", *map(str, sorted(EXAMPLES.glob("*.py")))], ROOT / "src", mypy_cache)
    assert status == 0, out + err
