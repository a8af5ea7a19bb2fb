"""Binding of command and args, by position and by keyword."""

import pytest

import reference
from vorn.core.encode import encode_command

COUNT = "encode_command() takes exactly 2 positional arguments ({} given)"
MULTIPLE = "encode_command() got multiple values for keyword argument '{}'"
UNEXPECTED = "encode_command() got an unexpected keyword argument '{}'"
NOT_STRINGS = "encode_command() keywords must be strings"
EXPECTED = b"3\nget\n1\nk\n\n"


class Key(str):
    """A str subclass key: binds like the plain name it spells."""


@pytest.mark.parametrize(
    ("posargs", "kwds"),
    [
        pytest.param(("get", ("k",)), None, id="positional"),
        pytest.param(("get", ("k",)), {}, id="empty-keywords"),
        pytest.param(("get",), {"args": ("k",)}, id="args-by-keyword"),
        pytest.param((), {"command": "get", "args": ("k",)}, id="both-by-keyword"),
        pytest.param((), {"args": ("k",), "command": "get"}, id="keywords-reversed"),
        pytest.param((), {Key("command"): "get", Key("args"): ("k",)}, id="subclass-keys"),
    ],
)
def test_binding_forms(posargs, kwds):
    assert encode_command(*posargs, **(kwds or {})) == EXPECTED
    assert reference.call(posargs, kwds) == EXPECTED


@pytest.mark.parametrize(
    ("posargs", "kwds", "message"),
    [
        # the count message comes first, with P given ...
        pytest.param((), None, COUNT.format(0), id="nothing"),
        pytest.param(("get",), None, COUNT.format(1), id="command-only"),
        pytest.param(("get", (), 1), None, COUNT.format(3), id="three"),
        pytest.param(("get", (), 1), {"x": 1}, COUNT.format(3), id="three-with-keywords"),
        pytest.param(("get",), {}, COUNT.format(1), id="command-only-empty-keywords"),
        pytest.param((), {"args": ()}, COUNT.format(0), id="args-only"),
        # ... except that a command by keyword counts as one given
        pytest.param((), {"command": "get"}, COUNT.format(1), id="command-by-keyword"),
        pytest.param(("get",), {"command": "get"}, COUNT.format(1), id="command-twice-no-args"),
        pytest.param((), {"command": "get", "x": 1}, COUNT.format(1), id="unknown-but-args-missing"),
        # keyword faults are named only once both parameters are bound
        pytest.param(("get",), {"command": "x", "args": ()}, MULTIPLE.format("command"), id="command-twice"),
        pytest.param(("get", ()), {"command": "x"}, MULTIPLE.format("command"), id="command-twice-positional"),
        pytest.param(("get", ()), {"args": ()}, MULTIPLE.format("args"), id="args-twice"),
        pytest.param(("get", ()), {Key("args"): ()}, MULTIPLE.format("args"), id="args-twice-subclass-key"),
        pytest.param(("get", ()), {"x": 1}, UNEXPECTED.format("x"), id="unknown"),
        pytest.param(("get", ()), {"b": 1, "a": 2}, UNEXPECTED.format("b"), id="first-unknown-named"),
        pytest.param((), {"command": "g", "args": (), "comman": 1}, UNEXPECTED.format("comman"), id="near-name"),
        pytest.param((), {"command": "g", "args": (), "x\u00e9": 1}, UNEXPECTED.format("x\u00e9"), id="non-ascii-key"),
        pytest.param(("get", ()), {1: 2}, NOT_STRINGS, id="int-key"),
        pytest.param(("get", ()), {"x": 1, 1: 2}, UNEXPECTED.format("x"), id="unknown-before-int-key"),
    ],
)
def test_binding_errors(posargs, kwds, message):
    with pytest.raises(TypeError) as info:
        encode_command(*posargs, **(kwds or {}))
    assert str(info.value) == message
    with pytest.raises(TypeError) as info:
        reference.call(posargs, kwds)
    assert str(info.value) == message


def test_keyword_values_are_held_while_converting():
    # encode of one argument empties the caller's keyword dictionary; the
    # bound command and args must stay alive regardless
    import ctypes

    kwds = {}

    class Clears(str):
        def encode(self, encoding):
            kwds.clear()
            return b"v"

    kwds.update(command="c" * 50, args=(Clears("x"), "y" * 50))
    call = ctypes.pythonapi.PyObject_Call
    call.restype = ctypes.py_object
    call.argtypes = [ctypes.py_object, ctypes.py_object, ctypes.py_object]
    request = call(encode_command, (), kwds)
    assert request == reference.encode_command("c" * 50, (b"v", "y" * 50))
