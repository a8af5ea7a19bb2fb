import importlib.metadata
import importlib.util
import io
import os
import pty
import re
import select
import signal
import subprocess
import sys
import sysconfig
import time
from pathlib import Path

import pytest
from hypothesis import given, strategies as st

import vorn
from vorn.cli import main, write_literal
from vorn.core.encode import encode_command
from vorn.core.pipeline import _text_level

MiB = 1 << 20
ROOT = Path(__file__).resolve().parent.parent


@pytest.fixture
def stdin(monkeypatch):
    def set_input(data: bytes) -> None:
        monkeypatch.setattr(sys, "stdin", io.TextIOWrapper(io.BytesIO(data)))

    return set_input


def vorn_argv(*argv):
    """``python -m vorn ARGV``; bytes arguments go to the process unchanged."""
    return [os.fsencode(sys.executable), b"-m", b"vorn", *(os.fsencode(a) for a in argv)]


# As a user runs it: standard output buffered unless a test asks otherwise.
USER_ENV = {k: v for k, v in os.environ.items() if k != "PYTHONUNBUFFERED"}


def run_vorn(*argv, input=None, **kwargs):
    kwargs.setdefault("stdout", subprocess.PIPE)
    kwargs.setdefault("env", USER_ENV)
    return subprocess.run(
        vorn_argv(*argv), input=input, stderr=subprocess.PIPE, timeout=120, **kwargs
    )


# --- encode ------------------------------------------------------------------


def test_encode_prints_bytes_literal(capsys):
    assert main(["encode", "delete", "key", "7"]) == 0
    assert capsys.readouterr() == ("b'3\\ndel\\n3\\nkey\\n1\\n7\\n\\n'\n", "")


@pytest.mark.parametrize(
    "argv, args",
    [
        (["7", "", "é\n"], ("7", "", "é\n")),
        (["int:7", "int:-7", "int:+7", "int:007"], (7, -7, 7, 7)),
        (["bool:true", "bool:False", "bool:TRUE"], (True, False, True)),
        (["hex:00ff0a", "hex:", "hex:00 FF", "hex: 0 a\t"], (b"\x00\xff\n", b"", b"\x00\xff", b"\n")),
        (["text:int:7", "text:", "text:text:x"], ("int:7", "", "text:x")),
        (["url:x", "int", ":7", "INT:7"], ("url:x", "int", ":7", "INT:7")),
    ],
)
@pytest.mark.parametrize("raw_first", [False, True])
def test_encode_item_syntax(capsysbinary, argv, args, raw_first):
    options = ["encode", "--raw", "cmd", *argv] if raw_first else ["encode", "cmd", *argv, "--raw"]
    assert main(options) == 0
    assert capsysbinary.readouterr() == (encode_command("cmd", args), b"")


def test_encode_command_is_literal_and_dash_arguments(capsysbinary):
    assert main(["encode", "--raw", "--", "int:7", "-x", "--raw"]) == 0
    assert capsysbinary.readouterr().out == encode_command("int:7", ("-x", "--raw"))


def test_encode_hex_dump(capsys):
    assert main(["encode", "set", "key", "hex:00ff", "--hex"]) == 0
    assert capsys.readouterr().out == (
        "00000000  33 0a 73 65 74 0a 33 0a  6b 65 79 0a 32 0a 00 ff  |3.set.3.key.2...|\n"
        "00000010  0a 0a                                             |..|\n"
        "00000012\n"
    )


def test_encode_hex_dump_reads_back(capsys):
    args = ("x" * 40, b"\x00" * 17, 12345)
    assert main(["encode", "set", "x" * 40, "hex:" + "00" * 17, "int:12345", "--hex"]) == 0
    lines = capsys.readouterr().out.splitlines()
    data = encode_command("set", args)
    assert lines[-1] == f"{len(data):08x}"
    dumped = b""
    for line in lines[:-1]:
        offset, rest = line.split("  ", 1)
        assert int(offset, 16) == len(dumped)
        hexes, text = rest.split("|")[:2]
        row = bytes.fromhex(hexes)
        assert text == "".join(chr(b) if 32 <= b < 127 else "." for b in row)
        dumped += row
    assert dumped == data


LONG_INT = "int:" + "9" * 5000
CUT = "\u2026"
ESCAPED_FF = "\\xff"


# Run in a subprocess so that argv holds the bytes a shell would pass.
@pytest.mark.parametrize(
    "argv, message",
    [
        # integers
        (["set", "int:x"], "argument 1 'int:x': not an integer: write decimal digits with an "
         "optional sign, as in int:-7"),
        (["set", "k", "int:1.5"], "argument 2 'int:1.5': not an integer: write decimal digits "
         "with an optional sign, as in int:-7"),
        (["set", "int:1\n"], "argument 1 'int:1\\n': not an integer: write decimal digits "
         "with an optional sign, as in int:-7"),
        (["set", LONG_INT], f"argument 1 '{LONG_INT[:59]}{CUT}': an integer of 5000 digits; "
         "at most 4300 are allowed"),
        # bytes in hexadecimal
        (["set", "hex:0"], "argument 1 'hex:0': an odd number of hexadecimal digits (1): "
         "each byte takes two, as in hex:0a"),
        (["set", "hex:00 fff"], "argument 1 'hex:00 fff': an odd number of hexadecimal digits "
         "(5): each byte takes two, as in hex:0a"),
        (["set", "hex:0g"], "argument 1 'hex:0g': 'g' (character 6) is not a hexadecimal digit "
         "(0-9, a-f)"),
        (["set", "hex:" + "00" * 40 + "-"], f"argument 1 'hex:{'0' * 55}{CUT}': '-' "
         "(character 85) is not a hexadecimal digit (0-9, a-f)"),
        (["set", b"hex:0\xff"], "argument 1 'hex:0\\xff': '\\xff' (character 6) is not a "
         "hexadecimal digit (0-9, a-f)"),
        # bools
        (["set", "bool:yes"], "argument 1 'bool:yes': not a bool: write bool:true or bool:false"),
        # text that is not UTF-8
        (["set", b"\xff\xfe"], "argument 1 '\\xff\\xfe': not valid UTF-8 text; give raw bytes "
         "in hexadecimal instead, as in hex:fffe"),
        (["set", "k", b"text:caf\xe9"], "argument 2 'text:caf\\xe9': not valid UTF-8 text; give "
         "raw bytes in hexadecimal instead, as in hex:636166e9"),
        (["set", b"\xff" * 40], f"argument 1 '{ESCAPED_FF * 14}{CUT}': not valid UTF-8 text; "
         "give raw bytes in hexadecimal instead, as in hex:00ff"),
        ([b"caf\xe9", "k"], "COMMAND 'caf\\xe9': not valid UTF-8 text"),
    ],
)
def test_encode_bad_argument(argv, message):
    done = run_vorn("encode", *argv)
    assert (done.returncode, done.stdout) == (2, b"")
    usage, error = done.stderr.decode().splitlines()
    assert usage.startswith("usage: vorn encode ")
    assert error == f"vorn: error: {message}"


def test_encode_first_bad_argument_is_reported(capsys):
    assert main(["encode", "set", "ok", "int:x", "hex:0"]) == 2
    assert capsys.readouterr().err.splitlines()[-1].startswith("vorn: error: argument 2 'int:x'")


# --- decode ------------------------------------------------------------------


def test_decode_shows_blocks(capsys, stdin):
    stdin(encode_command("set", ("k", b"a\nb")) + encode_command("delete", ()))
    assert main(["decode"]) == 0
    assert capsys.readouterr() == (
        "request 1 at offset 0: 3 blocks\n"
        "  offset 0  length 3  b'set'\n"
        "  offset 6  length 1  b'k'\n"
        "  offset 10  length 3  b'a\\nb'\n"
        "request 2 at offset 17: 1 block\n"
        "  offset 17  length 3  b'del'\n",
        "",
    )


def test_decode_large_stream_offsets(capsys, stdin):
    # More than one read of standard input; offsets keep counting.
    big = b"\n" * 100_000
    stdin(encode_command("a", (big,)) * 3)
    assert main(["decode"]) == 0
    lines = capsys.readouterr().out.splitlines()
    size = len(encode_command("a", (big,)))
    assert [line for line in lines if line.startswith("request")] == [
        f"request {n + 1} at offset {n * size}: 2 blocks" for n in range(3)
    ]


@pytest.mark.parametrize(
    "payload, shown",
    [
        (b"x" * 64, repr(b"x" * 64)),
        (b"x" * 65, repr(b"x" * 64) + "... (1 more byte)"),
        (b"\n" * 64 + b"y" * 936, repr(b"\n" * 64) + "... (936 more bytes)"),
    ],
)
def test_decode_cuts_long_payloads(capsys, stdin, payload, shown):
    stdin(encode_command("set", (payload,)))
    assert main(["decode"]) == 0
    assert capsys.readouterr().out.splitlines()[-1] == f"  offset 6  length {len(payload)}  {shown}"
    stdin(encode_command("set", (payload,)))
    assert main(["decode", "--full"]) == 0
    assert capsys.readouterr().out.splitlines()[-1] == f"  offset 6  length {len(payload)}  {payload!r}"


# Payloads made of the characters that change how a bytes literal is quoted.
@given(
    payload=st.lists(st.sampled_from([b"'", b'"', b"\\", b"\n", b"a", b"\xff"])).map(b"".join),
    piece=st.integers(1, 5),
)
def test_full_literal_written_in_pieces_equals_repr(payload, piece):
    out = io.StringIO()
    write_literal(payload, out, piece)
    assert out.getvalue() == repr(payload)


@pytest.mark.parametrize(
    "data, fragment",
    [
        (b"3\nset\n\n3\nx", "length 3 at offset 7 runs past the end of the data"),
        (b"3\nset\n\n3\nset\n", "incomplete request: the data ends at offset 13"),
        (b"3\nset\n\n3\nsetX\n", "expected a line feed at offset 12"),
        (b"3\nset\n\n\n", "request has no blocks: line feed at offset 7"),
    ],
)
def test_decode_bad_input(capsys, stdin, data, fragment):
    stdin(data)
    assert main(["decode"]) == 2
    out, err = capsys.readouterr()
    assert out.startswith("request 1 at offset 0: 1 block\n")  # the good request came first
    assert err.startswith(f"vorn: error: {fragment}") and err.count("\n") == 1


def test_decode_empty_input(capsys, stdin):
    stdin(b"")
    assert main(["decode"]) == 0
    assert capsys.readouterr() == ("", "")


@pytest.fixture
def requests(tmp_path):
    """Two files of requests, and the bytes of each."""
    one = encode_command("set", ("k", b"v\n"))
    two = encode_command("delete", ("k",)) + encode_command("get", ())
    (tmp_path / "one.req").write_bytes(one)
    (tmp_path / "two.req").write_bytes(two)
    return tmp_path, one, two


def test_decode_file_equals_standard_input(requests):
    path, one, two = requests
    from_file = run_vorn("decode", path / "one.req")
    with open(path / "one.req", "rb") as f:
        from_stdin = run_vorn("decode", stdin=f)
    assert from_file.returncode == from_stdin.returncode == 0
    assert from_file.stdout == from_stdin.stdout == run_vorn("decode", input=one).stdout
    assert from_file.stdout.startswith(b"request 1 at offset 0: 3 blocks\n")


def test_decode_files_and_dash_in_order_as_one_stream(requests):
    path, one, two = requests
    done = run_vorn("decode", path / "two.req", "-", path / "one.req", input=one)
    assert (done.returncode, done.stderr) == (0, b"")
    assert done.stdout == run_vorn("decode", input=two + one + one).stdout
    # A request may continue from one file into the next, as through cat.
    (path / "rest.req").write_bytes(one[5:])
    split = run_vorn("decode", "-", path / "rest.req", input=one[:5])
    assert (split.returncode, split.stdout) == (0, run_vorn("decode", input=one).stdout)


@pytest.mark.parametrize(
    "name, reason", [("missing.req", "No such file or directory"), (".", "Is a directory")]
)
def test_decode_file_that_cannot_be_read(requests, name, reason):
    path, one, two = requests
    done = run_vorn("decode", path / "one.req", path / name, path / "two.req")
    assert done.returncode == 2
    assert done.stderr.decode() == f"vorn: error: cannot open '{path / name}': {reason}\n"
    assert done.stdout == run_vorn("decode", input=one).stdout  # what came before


# A file name is shown quoted, whole, and with what could drive a terminal escaped.
@pytest.mark.parametrize(
    "name, shown",
    [
        ("", "''"),
        ("no\x1b[31mRED", "'no\\x1b[31mRED'"),
        ("a\nb\rc\x9b", "'a\\nb\\rc\\x9b'"),
        (b"caf\xe9 \xff", "'caf\\xe9 \\xff'"),
        ("café/" + "x" * 70, "'café/" + "x" * 70 + "'"),
    ],
)
def test_decode_file_name_in_message(tmp_path, name, shown):
    done = run_vorn("decode", name, cwd=tmp_path)
    assert done.returncode == 2
    assert done.stderr == f"vorn: error: cannot open {shown}: No such file or directory\n".encode()


def test_decode_long_payload(tmp_path):
    payload = bytes(range(256)) * (10 * MiB // 256)
    (tmp_path / "big.req").write_bytes(encode_command("set", ("k", payload)))
    done = run_vorn("decode", tmp_path / "big.req")
    assert (done.returncode, done.stderr) == (0, b"")
    assert len(done.stdout) < 20_000
    assert done.stdout.decode().splitlines()[-1] == (
        f"  offset 10  length {10 * MiB}  {payload[:64]!r}... ({10 * MiB - 64} more bytes)"
    )
    full = run_vorn("decode", "--full", tmp_path / "big.req")
    assert (full.returncode, full.stderr) == (0, b"")
    assert full.stdout.decode().splitlines()[-1] == f"  offset 10  length {10 * MiB}  {payload!r}"


def test_subprocess_pipe_encode_raw_into_decode():
    encoder = subprocess.Popen(vorn_argv("encode", "set", "k", "v", "--raw"), stdout=subprocess.PIPE)
    decoder = subprocess.run(
        vorn_argv("decode"), stdin=encoder.stdout, capture_output=True, timeout=120
    )
    encoder.stdout.close()
    assert encoder.wait(timeout=120) == 0
    assert (decoder.returncode, decoder.stderr) == (0, b"")
    assert decoder.stdout.decode().splitlines() == [
        "request 1 at offset 0: 3 blocks",
        "  offset 0  length 3  b'set'",
        "  offset 6  length 1  b'k'",
        "  offset 10  length 1  b'v'",
    ]


def test_subprocess_bad_input_has_no_traceback():
    done = run_vorn("decode", input=b"3\nsetX")
    assert done.returncode == 2
    assert done.stderr == b"vorn: error: expected a line feed at offset 5\n"


# --- help, version and usage -----------------------------------------------------


@pytest.mark.parametrize(
    "argv, fragments",
    [
        ([], ["encode", "decode", "--version", "exit status", "130"]),
        (["encode"], ["delete is sent as del", "int:-7", "bool:true", "hex:00ff0a",
                      "text:int:7", "exit status", "130"]),
        (["decode"], ["FILE", "standard input", "--full", "64 bytes", "exit status"]),
    ],
)
def test_help(capsys, argv, fragments):
    assert main([*argv, "--help"]) == 0
    out, err = capsys.readouterr()
    assert out.startswith("usage: vorn") and err == ""
    for fragment in fragments:
        assert fragment in out


def test_version_of_console_script_and_module():
    version = importlib.metadata.version("vorn")
    script = os.path.join(sysconfig.get_path("scripts"), "vorn")
    if not os.path.exists(script):
        pytest.skip(f"no console script at {script}")
    for argv in ([script], vorn_argv()):
        done = subprocess.run([*argv, "--version"], capture_output=True, timeout=120)
        want = f"vorn {version} (text: {_text_level()})\n".encode()
        assert (done.returncode, done.stdout, done.stderr) == (0, want, b"")
    done = subprocess.run([script, "encode", "delete", "key", "7"], capture_output=True, timeout=120)
    assert (done.returncode, done.stdout) == (0, b"b'3\\ndel\\n3\\nkey\\n1\\n7\\n\\n'\n")


TOP, ENCODE, DECODE = "usage: vorn [-h]", "usage: vorn encode [-h]", "usage: vorn decode [-h]"


# Each mistake is named, under the usage line of the command it was given to.
@pytest.mark.parametrize(
    "argv, usage, error",
    [
        ([], TOP, "the following arguments are required: ACTION"),
        (["frob"], TOP, "argument ACTION: invalid choice: 'frob' (choose from "),
        (["--bogus"], TOP, "unrecognized arguments: --bogus"),
        (["--bogus", "decode"], TOP, "unrecognized arguments: --bogus"),
        (["encode"], ENCODE, "the following arguments are required: COMMAND"),
        (["encode", "--raw", "--hex", "x"], ENCODE, "argument --hex: not allowed with argument --raw"),
        (["encode", "set", "k", "-x"], ENCODE, "unrecognized arguments: -x"),
        (["encode", "set", "--\x1b]0;title\x07"], ENCODE, "unrecognized arguments: --\\x1b]0;title\\x07"),
        (["decode", "--raw"], DECODE, "unrecognized arguments: --raw"),
    ],
)
def test_usage_errors(capsys, argv, usage, error):
    assert main(argv) == 2
    out, err = capsys.readouterr()
    assert out == ""
    usage_line, line = err.splitlines()
    assert usage_line.startswith(usage)
    # A prefix: how argparse lists the choices differs between interpreters.
    assert line.startswith(f"vorn: error: {error}")


# --- output that cannot be written, and Ctrl-C -------------------------------


# (arguments, standard input)
OUTPUTS = [
    (["encode", "set", "k", "v"], b""),
    (["encode", "set", "k", "v", "--raw"], b""),
    (["encode", "set", "k", "v", "--hex"], b""),
    (["decode", "-"], encode_command("set", ("k",))),
    (["decode", "--full", "-"], encode_command("set", (b"\n" * MiB,))),
    (["--version"], b""),
    (["encode", "--help"], b""),
]


# A failed write shows up either when the buffer is flushed or at once.
BUFFERING = pytest.mark.parametrize(
    "env", [USER_ENV, {**USER_ENV, "PYTHONUNBUFFERED": "1"}], ids=["buffered", "unbuffered"]
)


@BUFFERING
@pytest.mark.parametrize("argv, input", OUTPUTS)
def test_full_disk_is_one_error_line(argv, input, env):
    with open("/dev/full", "wb") as full:
        done = run_vorn(*argv, input=input, stdout=full, env=env)
    assert done.returncode == 1
    assert done.stderr == b"vorn: error: cannot write to standard output: No space left on device\n"


@BUFFERING
@pytest.mark.parametrize("argv, input", OUTPUTS)
def test_closed_pipe_is_quiet(argv, input, env):
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        done = run_vorn(*argv, input=input, stdout=write_end, env=env)
    finally:
        os.close(write_end)
    assert (done.returncode, done.stderr) == (1, b"")


BIG_ARG = "x" * 100_000  # more than a pipe holds, less than one argument may be


# (arguments, a file of requests given to decode)
LARGE_OUTPUTS = [
    (["encode", "set", BIG_ARG, "--raw"], None),
    (["encode", "set", BIG_ARG, "--hex"], None),
    (["encode", "set", BIG_ARG], None),
    (["decode", "--full"], encode_command("set", (b"\0" * (4 * MiB),))),
]


@pytest.mark.parametrize(
    "python, env",
    [([], USER_ENV), ([], {**USER_ENV, "PYTHONUNBUFFERED": "1"}), (["-u"], USER_ENV)],
    ids=["buffered", "PYTHONUNBUFFERED", "python -u"],
)
@pytest.mark.parametrize("argv, requests", LARGE_OUTPUTS)
def test_large_output_into_a_pipe(tmp_path, argv, requests, python, env):
    if requests is not None:
        (tmp_path / "big.req").write_bytes(requests)
        argv = [*argv, tmp_path / "big.req"]
    command = vorn_argv(*argv)
    command[1:1] = python
    expected = run_vorn(*argv).stdout
    assert len(expected) > 100_000
    whole = subprocess.run(command, env=env, capture_output=True, timeout=120)
    assert (whole.returncode, whole.stderr, whole.stdout) == (0, b"", expected)
    # As `| head -c 10`. The output is larger than the pipe holds, so the
    # process is in the middle of a write when the reader goes away: the
    # write is cut short, and the rest of the output must fail, not vanish.
    # Unbuffered, so that the reader takes 10 bytes and no more: a buffered
    # read would drain the pipe and let a 100 KB write finish.
    with subprocess.Popen(
        command, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, bufsize=0
    ) as process:
        assert process.stdout.read(10) == expected[:10]
        process.stdout.close()
        assert process.wait(timeout=120) == 1
        assert process.stderr.read() == b""


def run_on_terminal(*argv):
    """Run ``python -m vorn ARGV`` with a terminal as standard output.

    Returns the exit status, what reached the terminal, and standard error.
    """
    controller, terminal = pty.openpty()
    try:
        process = subprocess.Popen(
            vorn_argv(*argv), env=USER_ENV, stdout=terminal, stderr=subprocess.PIPE
        )
        os.close(terminal)
        terminal = -1
        shown = b""
        while True:  # until the process has closed the terminal
            try:
                chunk = os.read(controller, 65536)
            except OSError:  # EIO: no process has the terminal open
                break
            if not chunk:
                break
            shown += chunk
        status = process.wait(timeout=120)
        err = process.stderr.read()
        process.stderr.close()
        return status, shown, err
    finally:
        os.close(controller)
        if terminal >= 0:
            os.close(terminal)


def test_raw_bytes_refused_on_a_terminal():
    # A title, the alternate screen and a cleared screen, if they got through.
    status, shown, err = run_on_terminal("encode", "set", "\x1b]0;pwned\x07\x1b[?1049h\x1b[2J", "--raw")
    assert (status, shown) == (2, b"")
    assert err == (
        b"vorn: error: will not write raw bytes to a terminal: use --hex to see them, "
        b"or redirect standard output to a file or a pipe\n"
    )
    # What shows the bytes safely still goes to the terminal.
    for mode in (["--hex"], []):
        status, shown, err = run_on_terminal("encode", "set", "\x1b[2J", *mode)
        assert (status, err) == (0, b"")
        assert b"\x1b" not in shown and b"set" in shown


# With standard error closed (2>&-), messages go nowhere; standard output
# carries what it would have carried anyway.
@pytest.mark.parametrize(
    "argv, input, status",
    [
        (["--bogus"], None, 2),
        (["encode"], None, 2),
        (["encode", "set", "int:x"], None, 2),
        (["decode", "missing.req"], None, 2),
        (["decode"], b"3\nset\n\n3\nx", 2),
        (["encode", "set", "k"], None, 0),
    ],
)
def test_closed_standard_error_leaves_standard_output_to_data(tmp_path, argv, input, status):
    done = subprocess.run(
        vorn_argv(*argv),
        input=input,
        stdout=subprocess.PIPE,
        env=USER_ENV,
        cwd=tmp_path,
        preexec_fn=lambda: os.close(2),
        timeout=120,
    )
    data = run_vorn(*argv, input=input, cwd=tmp_path)
    assert data.returncode == done.returncode == status
    assert done.stdout == data.stdout


def read_exactly(stream, size, deadline=120):
    """``size`` bytes from a pipe; fails instead of hanging if they never come."""
    data = b""
    end = time.monotonic() + deadline
    while len(data) < size:
        ready, _, _ = select.select([stream], [], [], max(0, end - time.monotonic()))
        assert ready, f"no output after {data!r}"
        chunk = os.read(stream.fileno(), size - len(data))
        assert chunk, f"output ended after {data!r}"
        data += chunk
    return data


def test_interrupt_while_waiting_for_input():
    process = subprocess.Popen(
        vorn_argv("decode"),
        env=USER_ENV,
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        # As in a terminal: a test runner may have started us with SIGINT ignored.
        preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL),
    )
    try:
        process.stdin.write(encode_command("get", ("k",)) + b"3\nset\n")
        process.stdin.flush()
        # Once the first request is shown, decode is waiting for the rest of
        # the second on a pipe that stays open.
        expected = b"request 1 at offset 0: 2 blocks\n  offset 0  length 3  b'get'\n"
        assert read_exactly(process.stdout, len(expected)) == expected
        read_exactly(process.stdout, len(b"  offset 6  length 1  b'k'\n"))
        process.send_signal(signal.SIGINT)
        assert process.wait(timeout=120) == 130
        assert process.stderr.read() == b""
    finally:
        process.kill()
        process.wait()
        for stream in (process.stdin, process.stdout, process.stderr):
            stream.close()


# --- the package, its release and CI -----------------------------------------


def test_release_version_in_one_place():
    version = importlib.metadata.version("vorn")
    assert vorn.__version__ == version
    meson = (ROOT / "meson.build").read_text()
    assert re.match(r"project\('vorn', 'cpp', version: '([^']+)'", meson)[1] == version
    changelog = (ROOT / "CHANGELOG.md").read_text()
    sections = re.findall(r"^## (.*)$", changelog, re.M)
    # Unreleased changes gather above the newest release, which is this one, dated.
    assert sections[0] == "Unreleased"
    assert re.fullmatch(rf"{re.escape(version)} - \d{{4}}-\d{{2}}-\d{{2}}", sections[1])
    readme = (ROOT / "README.md").read_text()
    assert re.search(rf"\$ python -m vorn --version\nvorn {re.escape(version)} \(text: \w+\)\n", readme)
    wheels = re.findall(r"vorn-([^-]+)-cp3", readme)
    assert wheels and set(wheels) == {version}


def test_ci_scripts_take_no_early_exit_from_a_pipe():
    # Under pipefail, `vorn ... | head -1` fails whenever head leaves before
    # vorn is done writing; take all of the output and cut it in the shell.
    scripts = [*(ROOT / ".ci").iterdir(), *ROOT.glob("*/*.sh")]
    found = []
    for script in scripts:
        text = script.read_text()
        if "pipefail" not in text:
            continue
        for number, line in enumerate(text.splitlines(), 1):
            if not line.lstrip().startswith("#") and re.search(r"\|\s*head\b", line):
                found.append(f"{script.relative_to(ROOT)}:{number}: {line.strip()}")
    assert len(scripts) > 3 and not found


@pytest.mark.skipif(
    any(importlib.util.find_spec(name) is None for name in ("hiredis", "redis", "matplotlib")),
    reason="needs the bench extra",
)
def test_quick_benchmark_leaves_no_temporary_folder(tmp_path):
    done = subprocess.run(
        [sys.executable, ROOT / "benchmarks" / "run.py", "--quick"],
        env={**os.environ, "TMPDIR": str(tmp_path)},
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert done.returncode == 0, done.stderr
    assert f"wrote {tmp_path}/vorn-bench-" in done.stdout
    assert list(tmp_path.iterdir()) == []
