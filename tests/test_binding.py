"""Binding of command and args, by position and by keyword."""

import pytest

from tests import reference
from vorn.core.encode import encode_command

COUNT = "encode_command() takes exactly 2 positional arguments ({} given)"
MULTIPLE = "encode_command() got multiple values for keyword argument '{}'"
UNEXPECTED = "encode_command() got an unexpected keyword argument '{}'"
NOT_STRINGS = "encode_command() keywords must be strings"
EXPECTED = b"3\nget\n1\nk\n\n"


class Key(str):
    """A str subclass key: binds like the plain name it spells."""


class OtherHash(str):
    """Spells a parameter name but hashes apart from it, so a dictionary can
    hold both: each binds the parameter it spells, the later one last."""

    def __hash__(self):
        return str.__hash__(self) ^ 1


class EqualsArgs:
    """Not a str, but found when the dictionary is asked for "args"."""

    def __hash__(self):
        return hash("args")

    def __eq__(self, other):
        return other == "args"


# Equal to the parameter names without being the interned objects.
DYN_COMMAND = "".join(["comm", "and"])
DYN_ARGS = "".join(["ar", "gs"])


@pytest.mark.parametrize(
    ("posargs", "kwds"),
    [
        pytest.param(("get", ("k",)), None, id="positional"),
        pytest.param(("get", ("k",)), {}, id="empty-keywords"),
        pytest.param(("get",), {"args": ("k",)}, id="args-by-keyword"),
        pytest.param((), {"command": "get", "args": ("k",)}, id="both-by-keyword"),
        pytest.param((), {"args": ("k",), "command": "get"}, id="keywords-reversed"),
        pytest.param((), {Key("command"): "get", Key("args"): ("k",)}, id="subclass-keys"),
        pytest.param((), {DYN_COMMAND: "get", DYN_ARGS: ("k",)}, id="equal-keys"),
        pytest.param(("get",), {EqualsArgs(): ("k",)}, id="non-str-key-found-as-args"),
        # a dictionary holding two keys that spell args: the later one binds
        pytest.param(("get",), {"args": ("x",), OtherHash("args"): ("k",)}, id="spelled-twice"),
        pytest.param(("get",), {OtherHash("args"): ("x",), "args": ("k",)}, id="spelled-twice-reversed"),
        pytest.param((), {"command": "x", "args": ("k",), OtherHash("command"): "get"}, id="command-spelled-twice"),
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
        # unknown keys as long as a parameter name, before and after it in order
        pytest.param(("get",), {"args": (), "argr": 1}, UNEXPECTED.format("argr"), id="same-length-below"),
        pytest.param(("get",), {"args": (), "argt": 1}, UNEXPECTED.format("argt"), id="same-length-above"),
        pytest.param((), {"command": "g", "args": (), "commanc": 1}, UNEXPECTED.format("commanc"), id="command-length-below"),
        pytest.param((), {"command": "g", "args": (), "commane": 1}, UNEXPECTED.format("commane"), id="command-length-above"),
        pytest.param(("get", ()), {"commanc": 1}, UNEXPECTED.format("commanc"), id="positional-length-below"),
        pytest.param(("get", ()), {"commane": 1}, UNEXPECTED.format("commane"), id="positional-length-above"),
        pytest.param(("get", ()), {"argr": 1}, UNEXPECTED.format("argr"), id="positional-args-length"),
        # keys that only equal a parameter name are matched by their text
        pytest.param(("get",), {DYN_ARGS: (), "x": 1}, UNEXPECTED.format("x"), id="equal-key-then-unknown"),
        pytest.param(("get",), {Key("args"): (), "x": 1}, UNEXPECTED.format("x"), id="subclass-key-then-unknown"),
        pytest.param((), {DYN_COMMAND: "g", DYN_ARGS: (), "x": 1}, UNEXPECTED.format("x"), id="equal-keys-then-unknown"),
        pytest.param((), {Key("args"): (), DYN_COMMAND: "g", 1: 2}, NOT_STRINGS, id="equal-keys-then-int-key"),
        pytest.param(("get", ()), {DYN_ARGS: 1}, MULTIPLE.format("args"), id="args-twice-equal-key"),
        pytest.param(("get",), {"args": (), DYN_COMMAND: 1}, MULTIPLE.format("command"), id="command-twice-equal-key"),
        pytest.param(("get",), {"args": (), Key("command"): 1}, MULTIPLE.format("command"), id="command-twice-subclass-key"),
        # keys of other types
        pytest.param(("get", ()), {b"args": 1}, NOT_STRINGS, id="bytes-key"),
        pytest.param(("get", ()), {None: 1}, NOT_STRINGS, id="none-key"),
        pytest.param(("get", ()), {("args",): 1}, NOT_STRINGS, id="tuple-key"),
        pytest.param(("get",), {"args": (), 1.5: 2}, NOT_STRINGS, id="float-key-after-args"),
        pytest.param(("get",), {EqualsArgs(): (), "x": 1}, NOT_STRINGS, id="non-str-key-found-then-walked"),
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


def test_keyword_added_during_a_lookup_is_refused():
    # Looking "args" up runs the __eq__ of a key with its hash, which adds a
    # keyword to the very dictionary being bound: it is refused like any other.
    import ctypes

    kwds = {}
    armed = []

    class AddsKeyword(str):
        def __hash__(self):
            return hash("args")

        def __eq__(self, other):
            if armed:
                kwds["x"] = 1
            return str.__eq__(self, other)

    kwds.update({"command": "get", AddsKeyword("args"): ()})
    call = ctypes.pythonapi.PyObject_Call
    call.restype = ctypes.py_object
    call.argtypes = [ctypes.py_object, ctypes.py_object, ctypes.py_object]
    armed.append(True)
    with pytest.raises(TypeError) as info:
        call(encode_command, (), kwds)
    assert str(info.value) == UNEXPECTED.format("x")
