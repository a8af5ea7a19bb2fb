import io
import subprocess
import sys

import pytest

from vorn.cli import main
from vorn.core.encode import encode_command


@pytest.fixture
def stdin(monkeypatch):
    def set_input(data: bytes) -> None:
        monkeypatch.setattr(sys, "stdin", io.TextIOWrapper(io.BytesIO(data)))

    return set_input


def test_encode_prints_bytes_literal(capsys):
    assert main(["encode", "delete", "key", "7"]) == 0
    assert capsys.readouterr() == ("b'3\\ndel\\n3\\nkey\\n1\\n7\\n\\n'\n", "")


@pytest.mark.parametrize(
    "argv, args",
    [
        (["7", "", "é\n"], ("7", "", "é\n")),
        (["int:7", "int:-7", "int:+7", "int:007"], (7, -7, 7, 7)),
        (["bool:true", "bool:False", "bool:TRUE"], (True, False, True)),
        (["hex:00ff0a", "hex:", "hex:00 FF"], (b"\x00\xff\n", b"", b"\x00\xff")),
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


@pytest.mark.parametrize(
    "argv, fragment",
    [
        (["encode", "set", "int:x"], "not an integer: 'int:x'"),
        (["encode", "set", "int:1.5"], "not an integer"),
        (["encode", "set", "int:1_000"], "not an integer"),
        (["encode", "set", "int:" + "9" * 5000], "int:"),
        (["encode", "set", "hex:0g"], "bad hex in 'hex:0g'"),
        (["encode", "set", "hex:abc"], "bad hex"),
        (["encode", "set", "bool:yes"], "not a bool"),
        # Undecodable bytes in argv arrive as lone surrogates, which the
        # encoder cannot turn into UTF-8.
        (["encode", "set", "\udcff"], "cannot encode"),
        (["encode", "\udcff"], "cannot encode"),
    ],
)
def test_encode_bad_input(capsys, argv, fragment):
    assert main(argv) == 2
    out, err = capsys.readouterr()
    assert out == ""
    assert err.startswith("vorn: error: ") and err.count("\n") == 1
    assert fragment in err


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


@pytest.mark.parametrize(
    "argv, fragment",
    [([], "encode"), (["encode"], "int:N"), (["decode"], "standard input")],
)
def test_help(capsys, argv, fragment):
    assert main([*argv, "--help"]) == 0
    out, err = capsys.readouterr()
    assert out.startswith("usage: vorn") and fragment in out and err == ""


@pytest.mark.parametrize(
    "argv", [[], ["frob"], ["encode"], ["encode", "--raw", "--hex", "x"], ["decode", "x"]]
)
def test_usage_errors(capsys, argv):
    assert main(argv) == 2
    assert "vorn" in capsys.readouterr().err


def run_vorn(*argv, input=None):
    return subprocess.run(
        [sys.executable, "-m", "vorn", *argv], input=input, capture_output=True, timeout=60
    )


def test_subprocess_encode():
    done = run_vorn("encode", "delete", "key", "7")
    assert (done.returncode, done.stdout, done.stderr) == (0, b"b'3\\ndel\\n3\\nkey\\n1\\n7\\n\\n'\n", b"")


def test_subprocess_pipe_encode_raw_into_decode():
    encoder = subprocess.Popen(
        [sys.executable, "-m", "vorn", "encode", "set", "k", "v", "--raw"], stdout=subprocess.PIPE
    )
    decoder = subprocess.run(
        [sys.executable, "-m", "vorn", "decode"],
        stdin=encoder.stdout,
        capture_output=True,
        timeout=60,
    )
    encoder.stdout.close()
    assert encoder.wait(timeout=60) == 0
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
