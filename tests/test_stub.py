"""The type stub of the native encoder must match how it behaves.

The native function carries no signature that tools can read, so
mypy.stubtest cannot compare its parameters with the stub; these tests call it
the way the stub says it may be called instead.
"""

import ast
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

from tests.conftest import run_mypy

from vorn.core.encode import encode_command
from vorn.core.wire import RequestReader, split_request

SRC = Path(__file__).resolve().parents[1] / "src"
STUB = SRC / "vorn" / "core" / "encode.pyi"


def stub_function() -> ast.FunctionDef:
    tree = ast.parse(STUB.read_text(), str(STUB))
    [function] = [
        node for node in tree.body if isinstance(node, ast.FunctionDef) and node.name == "encode_command"
    ]
    return function


def test_runtime_takes_the_stub_parameter_names():
    function = stub_function()
    params = function.args
    assert not (params.posonlyargs or params.kwonlyargs or params.vararg or params.kwarg)
    assert not params.defaults
    names = [arg.arg for arg in params.args]
    assert len(names) == 2
    result = encode_command(**dict(zip(names, ("delete", ("key", b"", 7, True)))))
    assert type(result) is bytes and ast.unparse(function.returns) == "bytes"
    assert result == b"3\ndel\n3\nkey\n0\n\n1\n7\n4\nTrue\n\n"
    # Names the runtime does not know are refused, so the call above proves
    # the names match rather than being ignored.
    with pytest.raises(TypeError):
        encode_command(**dict(zip([name + "_" for name in names], ("set", ()))))


# Each call's runtime outcome must agree with mypy: accepted calls succeed,
# flagged ones raise TypeError.  (Limits the type system cannot express, such
# as str subclasses or NamedTuple args, are described in the stub instead.)
CALLS = [
    'encode_command("set", ())',
    'encode_command("set", ("k", b"v\\n", -7, True, ""))',
    'encode_command(command="set", args=("k",))',
    'encode_command(args=(), command="")',
    'encode_command(None, ("k",))',
    'encode_command("set", None)',
    'encode_command("set", (None,))',
    'encode_command("set", (1.5,))',
    'encode_command("set", ["k"])',
    'encode_command(b"set", ())',
    'encode_command("set", (bytearray(b"v"),))',
    'encode_command("set", (memoryview(b"v"),))',
    'encode_command("set")',
    'encode_command("set", (), ())',
]


# The package re-exports the native names with their types.
@pytest.mark.parametrize("module", ["vorn.core.encode", "vorn"])
def test_mypy_flags_exactly_the_calls_that_fail(tmp_path, mypy_cache, module):
    snippet = tmp_path / "calls.py"
    lines = [f"from {module} import encode_command", *(f"x{i}: bytes = {call}" for i, call in enumerate(CALLS))]
    snippet.write_text("\n".join(lines) + "\n")
    out, err, _ = run_mypy(["--strict", "--strict-bytes", str(snippet)], SRC, mypy_cache / "strict-bytes")
    assert "calls.py:1:" not in out, out  # the import resolved to the stub
    flagged = {int(line.split(":")[1]) for line in out.splitlines() if ": error:" in line}
    verdicts = []
    for line_number, call in enumerate(CALLS, start=2):
        try:
            eval(call, {"encode_command": encode_command})
            fails = False
        except TypeError:
            fails = True
        verdicts.append((call, fails, line_number in flagged))
    assert [v for v in verdicts if v[1] != v[2]] == [], out + err


# The package in one run, which takes every submodule with it, the native
# ones included: most of a run is reading the standard library's stubs.
def test_stubtest_passes(tmp_path):
    env = {**os.environ, "MYPYPATH": str(SRC)}
    # the native sources' folders hold no Python: not namespace packages
    config = tmp_path / "mypy.ini"
    config.write_text("[mypy]\nexclude = (^|/)vorn/core/utf8/\n")
    done = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "--mypy-config-file", str(config), "vorn"],
        capture_output=True,
        text=True,
        env=env,
        cwd=tmp_path,
        timeout=240,
    )
    assert done.returncode == 0, done.stdout + done.stderr
    # vorn, vorn.core, the four native modules, vorn._send, vorn.cli, vorn.__main__
    checked = re.search(r"no issues found in (\d+) modules", done.stdout)
    assert checked and int(checked.group(1)) >= 9, done.stdout


# The reader's stub, checked the same way: what mypy flags must fail at run time.
WIRE_CALLS = [
    "split_request(b'0\\n\\n\\n')",
    "split_request(bytearray(b'0\\n\\n\\n'), max_payload=1, max_blocks=None)",
    "split_request(memoryview(b'0\\n\\n\\n'))",
    "split_request('0\\n\\n\\n')",
    "split_request(b'0\\n\\n\\n', 1)",
    "split_request(b'0\\n\\n\\n', max_payload='1')",
    "RequestReader(max_blocks=2).feed(b'')",
    "RequestReader().feed(data=memoryview(b''))",
    "RequestReader(2)",
    "RequestReader().feed('')",
    "RequestReader().gets(1)",
]


@pytest.mark.parametrize("module", ["vorn.core.wire", "vorn"])
def test_mypy_flags_exactly_the_reader_calls_that_fail(tmp_path, mypy_cache, module):
    snippet = tmp_path / "wire_calls.py"
    lines = [f"from {module} import RequestReader, split_request", *WIRE_CALLS]
    snippet.write_text("\n".join(lines) + "\n")
    out, err, _ = run_mypy(["--strict", str(snippet)], SRC, mypy_cache)
    assert "wire_calls.py:1:" not in out, out
    flagged = {int(line.split(":")[1]) for line in out.splitlines() if ": error:" in line}
    namespace = {"RequestReader": RequestReader, "split_request": split_request}
    verdicts = []
    for line_number, call in enumerate(WIRE_CALLS, start=2):
        try:
            eval(call, namespace)
            fails = False
        except TypeError:
            fails = True
        verdicts.append((call, fails, line_number in flagged))
    assert [v for v in verdicts if v[1] != v[2]] == [], out + err


# What a user writes with every public name, imported from the package: mypy
# --strict must accept it, resolve each name to its type, and run it must.
USES = """\
import socket
from vorn import (ProtocolError, RequestReader, encode_command, encode_parts, encode_pipeline,
                  send_parts, split_request)

one: bytes = encode_command("set", ("k", b"v", 7))
many: bytes = encode_pipeline([("set", ("k", "v")), ("get", ("k",))])
parts: list[bytes] = encode_parts([("set", ("k", b"v" * 10))], cutoff=4)
left, right = socket.socketpair()
with left, right:
    send_parts(left, parts)
    reader = RequestReader(max_payload=64, max_blocks=8)
    reader.feed(right.recv(1024))
got = reader.gets()
assert got == split_request(b"".join(parts)) == [b"set", b"k", b"v" * 10]
try:
    split_request(b"3\\nsetX")
except ProtocolError as exc:
    reveal_type(exc.offset)
    assert exc.offset == 5 and isinstance(exc, ValueError)
"""


def test_every_public_name_typed_from_the_package(tmp_path, mypy_cache):
    snippet = tmp_path / "uses.py"
    snippet.write_text(USES)
    out, err, status = run_mypy(["--strict", str(snippet)], SRC, mypy_cache)
    # mypy versions write the type as int or builtins.int.
    line = USES.splitlines().index("    reveal_type(exc.offset)") + 1
    assert re.fullmatch(
        rf'{re.escape(str(snippet))}:{line}: note: Revealed type is "(builtins\.)?int"\n'
        "Success: no issues found in 1 source file\n",
        out,
    ), out + err
    exec(compile(USES, str(snippet), "exec"), {"reveal_type": lambda value: value})
