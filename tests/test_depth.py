"""The recursion guard: a fast item fails at the depth, and with the message,
of the general path it stands for.

The probe takes C recursion levels with ``Py_EnterRecursiveCall`` until the
interpreter refuses one more, then makes the call and gives one level back,
again and again: the outcomes, from the deepest, show where a call starts to
get through and what it raised before. Everything runs in one frame and
between the levels only ctypes calls and the measured call are made, so on
3.11, where Python frames count against the same limit, the probe stays
exact; no depth is assumed. The probe needs a guard that counts calls; where
it measures the stack instead, the tests in test_stress.py that nest real
calls compare the paths.
"""

from __future__ import annotations

import ctypes

import pytest

from tests import reference
from tests.conftest import Int, Text, run_child
from tests.interpreter import C_NESTING_BOUNDED, counts_calls
from vorn.core.encode import encode_command

_enter = ctypes.pythonapi.Py_EnterRecursiveCall
_enter.restype = ctypes.c_int
_leave = ctypes.pythonapi.Py_LeaveRecursiveCall
_leave.restype = None
_WHERE = ctypes.c_char_p(b" in the depth probe")
_SLOTS = 1_000_000  # far more than the deepest interpreter allows


def probe(posargs: tuple, before=None) -> list[object]:
    """Outcomes of encode_command(*posargs), from the deepest headroom up to
    the first that is not a RecursionError: (type name, message) for an
    exception, the request itself for a success."""
    enter, leave, where, call = _enter, _leave, _WHERE, encode_command
    seen: list[object] = [None] * _SLOTS
    entered = 0
    n = 0
    try:
        while True:
            enter(where)
            entered += 1
    except RecursionError:
        pass
    try:
        while entered:
            try:
                seen[n] = call(*posargs)
            except Exception as exc:  # noqa: BLE001 - returned below
                seen[n] = exc
            n += 1
            if not isinstance(seen[n - 1], RecursionError):
                break
            leave()
            entered -= 1
    finally:
        while entered:
            leave()
            entered -= 1
    return [r if isinstance(r, bytes) else (type(r).__name__, str(r)) for r in seen[:n]]


CALLING = "maximum recursion depth exceeded while calling a Python object"
GETTING_STR = "maximum recursion depth exceeded while getting the str of an object"
NO_LEN = ("TypeError", "object of type 'NoneType' has no len()")

# Each fast item and a general-path twin of the same text.
PAIRS = [
    pytest.param("abc", Text("abc"), CALLING, id="ascii"),
    pytest.param("", Text(""), CALLING, id="empty"),
    pytest.param("caf\xe9", Text("caf\xe9"), CALLING, id="latin-1"),
    pytest.param("\u20ac", Text("\u20ac"), CALLING, id="bmp"),
    pytest.param("\U0001f600", Text("\U0001f600"), CALLING, id="astral"),
    pytest.param(7, Int(7), GETTING_STR, id="small-int"),
    pytest.param(-(2**63), Int(-(2**63)), GETTING_STR, id="int64-min"),
    pytest.param(7, 2**70, GETTING_STR, id="small-int-vs-big-int"),
    pytest.param(True, Int(1), GETTING_STR, id="bool"),
    pytest.param(False, Int(0), GETTING_STR, id="false"),
]


@counts_calls
@pytest.mark.parametrize(("fast", "twin", "last_message"), PAIRS)
def test_fast_item_fails_where_its_twin_fails(fast, twin, last_message):
    # A None command converts without a guard, so the item alone decides;
    # every call that gets through then fails on the None payload.
    mine = probe((None, (fast,)))
    theirs = probe((None, (twin,)))
    assert mine == theirs
    # Two guarded levels: the outer one refused first, then the inner one.
    assert mine[-3:] == [("RecursionError", CALLING), ("RecursionError", last_message), NO_LEN]


@counts_calls
@pytest.mark.parametrize(("fast", "twin", "last_message"), PAIRS)
def test_call_at_the_last_allowed_depth_succeeds(fast, twin, last_message):
    # The first call that gets through returns the whole request.
    outcomes = probe(("c", (fast, b"raw", fast)))
    assert outcomes[-1] == reference.encode_command("c", (fast, b"raw", fast))
    assert outcomes[:-1] and all(o[0] == "RecursionError" for o in outcomes[:-1])
    assert probe(("c", (twin, b"raw", twin)))[:-1] == outcomes[:-1]


@counts_calls
def test_command_fails_where_text_on_the_general_path_fails():
    mine = probe(("get", ()))
    theirs = probe((None, (Text("get"),)))
    assert mine[:-1] == theirs[:-1] == [("RecursionError", CALLING)] * len(mine[:-1])
    assert mine[-1] == b"3\nget\n\n" and theirs[-1] == NO_LEN
    assert probe(("delete", ()))[-1] == b"3\ndel\n\n"


def capacity() -> int:
    """The levels the interpreter still grants here, counted from one frame."""
    enter, leave, where = _enter, _leave, _WHERE
    entered = 0
    try:
        while True:
            enter(where)
            entered += 1
    except RecursionError:
        pass
    n = entered
    while entered:
        leave()
        entered -= 1
    return n


@counts_calls
@pytest.mark.parametrize(("fast", "twin", "last_message"), PAIRS)
def test_refused_calls_leave_the_depth_as_they_found_it(fast, twin, last_message):
    # Every guard entered is left, also when the inner one refuses.
    before = capacity()
    for item in (fast, twin):
        assert probe((None, (item,)))[-1] == NO_LEN
        assert capacity() == before


@counts_calls
@pytest.mark.parametrize(
    "args",
    [
        pytest.param((Text("t"), "abc", 7), id="general-then-fast"),
        pytest.param(("abc", Text("t"), True), id="fast-general-fast"),
        pytest.param((Int(3), "\xe9", Int(4)), id="int-twin-then-text"),
    ],
)
def test_mixed_items_fail_where_the_general_path_fails(args):
    # Each item enters its guards afresh: the deepest item decides, and a
    # fast item after a general one reaches no deeper than the general one.
    general = tuple(Text(a) if isinstance(a, str) else Int(a) for a in args)
    assert probe((None, args)) == probe((None, general))



@pytest.mark.skipif(C_NESTING_BOUNDED,
                    reason="from 3.12 on the C recursion limit is the interpreter's: no Python code can lower it")
def test_items_after_user_code_are_checked_again():
    # While a str subclass's encode waits, another thread lowers the
    # recursion limit to the caller's depth: the items after it fail as
    # their general twins do, even though an item before passed the check.
    child = run_child(module="tests.scripts.lowered_limit")
    assert child.stdout.split() == ["RecursionError"] * 5 + ["TypeError"]
