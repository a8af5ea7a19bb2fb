"""Threads, re-entrant calls, unbounded recursion and payloads past 4 GiB."""

from __future__ import annotations

import json
import os
import re
import sys
import threading
import time

import pytest

from tests import reference
from tests.conftest import run_child
from tests.interpreter import C_NESTING_BOUNDED, GUARD_COUNTS_CALLS, recursion_message
from vorn.core.encode import encode_command

THREADS = 8
ROUNDS = 150


class Sleepy(str):
    """Lets other threads run inside encode, and calls the module again there."""

    def encode(self, *args: object, **kwargs: object) -> bytes:
        time.sleep(0)
        inner = encode_command("echo", (str.__str__(self), len(self)))
        time.sleep(0)
        return str.encode(self, "utf-8") + b"|" + inner


class SleepyNumber(int):
    """Lets other threads run inside str()."""

    def __str__(self) -> str:
        time.sleep(0)
        return Sleepy(f"n{int.__repr__(self)}")


def sleepy_payload(text: str) -> bytes:
    """What Sleepy(text).encode("utf-8") returns, computed without the module."""
    return text.encode() + b"|" + reference.encode_command("echo", (text, len(text)))


def thread_call(n: int) -> tuple[str, tuple, bytes]:
    """A call particular to thread n, and its expected request.

    Every kind of item is there, the slow ones between fast ones; odd threads
    pass more than 24 items.
    """
    words = [f"w{n}-{i}" for i in range(30 if n % 2 else 6)]
    args: list[object] = []
    plain: list[object] = []
    for i, word in enumerate(words):
        kind = i % 6
        if kind == 0:
            args.append(Sleepy(word))
            plain.append(sleepy_payload(word))
        elif kind == 1:
            args.append(word.encode())
            plain.append(word.encode())
        elif kind == 2:
            args.append(SleepyNumber(n * 1000 + i))
            plain.append(sleepy_payload(f"n{n * 1000 + i}"))
        elif kind == 3:
            args.append(f"é{word}")
            plain.append(f"é{word}")
        elif kind == 4:
            args.append(n * 1000 + i)
            plain.append(n * 1000 + i)
        else:
            args.append(word)
            plain.append(word)
    command = "delete" if n % 3 == 0 else f"cmd{n}"
    return command, tuple(args), reference.encode_command(command, tuple(plain))


@pytest.fixture
def fast_switching():
    previous = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        yield
    finally:
        sys.setswitchinterval(previous)


def test_threads_with_reentrant_items(fast_switching) -> None:
    calls = [thread_call(n) for n in range(THREADS)]
    start = threading.Barrier(THREADS)
    wrong: list[tuple[int, int, object]] = []

    def work(n: int) -> None:
        command, args, expected = calls[n]
        start.wait()
        for round_ in range(ROUNDS):
            try:
                got: object = encode_command(command, args)
            except Exception as exc:  # reported below, with the thread and round
                got = exc
            if got != expected:
                wrong.append((n, round_, got))
                return

    threads = [threading.Thread(target=work, args=(n,)) for n in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert wrong == []


@pytest.mark.parametrize("kind", ["Loop('a')", "LoopNumber(7)"])
@pytest.mark.parametrize(
    "limit",
    [
        pytest.param(1000, id="default-limit"),
        # the C stack itself is then the bound, which only the interpreter guards
        pytest.param(10**6, id="limit-out-of-the-way", marks=pytest.mark.skipif(
            not C_NESTING_BOUNDED, reason="before 3.12 nothing bounds nesting through C but the limit")),
    ],
)
def test_unbounded_recursion_raises(kind: str, limit: int) -> None:
    # In a child process, so that a crash fails this test alone. The error is
    # the interpreter's own, in its words but for the context of the call.
    child = run_child(module="tests.scripts.recursion", args=[kind, str(limit)])
    own, mine = child.stdout.splitlines()
    assert recursion_message(mine).split(" while ")[0] == recursion_message(own).split(" while ")[0]


TWINS = [
    pytest.param('"k"', 'Text("k")', id="ascii-text"),
    pytest.param('"\\xe9\\u20ac"', 'Text("\\xe9\\u20ac")', id="non-ascii-text"),
    pytest.param("7", "Int(7)", id="int"),
    pytest.param("True", "Int(1)", id="bool"),
]


@pytest.fixture(scope="module")
def depth_ends() -> dict[str, list]:
    """Where each item's call first fails to convert: one child for all."""
    items = [item for twin in TWINS for item in twin.values]
    child = run_child(module="tests.scripts.depth", args=[json.dumps(items)])
    return json.loads(child.stdout)


@pytest.mark.parametrize(("fast", "general"), TWINS)
def test_fast_path_fails_at_the_depth_of_the_general_one(depth_ends, fast: str, general: str) -> None:
    # Items the module converts itself skip the calls into str() and encode()
    # that others make, but not the recursion checks those calls make: at
    # every depth, on every interpreter, both end alike, in the same words.
    # Exact bytes make no call and no check: they show that the depth found
    # is the conversion's and not the call's own.
    (fast_depth, fast_message), (depth, message) = depth_ends[fast], depth_ends[general]
    if GUARD_COUNTS_CALLS:
        assert (fast_depth, fast_message) == (depth, message)
        assert message is not None and message.startswith("maximum recursion depth exceeded")
    else:
        # The guard measures the stack: the general path's own calls take a
        # little more of it, so it may fail a level or two sooner, never later.
        assert depth <= fast_depth <= depth + 3
        assert message is not None and re.fullmatch(
            r"Stack overflow \(used N kB\) while calling a Python object", recursion_message(message))
        assert recursion_message(fast_message) == recursion_message(message)
    assert depth_ends["bytes"][0] > fast_depth


# Calls nested through a str subclass's encode that must fit an 8 MiB stack
# where nothing but the stack bounds them (3.11): Debian's own 3.11 takes
# about 1 KiB a level (it crashes near 7,900), pyenv's about as much.
NESTED_LEVELS = 7000


@pytest.mark.skipif(os.environ.get("VORN_SANITIZED") == "1",
                    reason="sanitizer builds give every frame redzones: a deeper stack per level")
def test_deep_nesting_fits_the_main_thread_stack() -> None:
    # Calls nested through a str subclass's encode, on the 8 MiB main thread
    # stack with the recursion limit out of the way. From 3.12 on the
    # interpreter's own bound on C recursion ends the nesting sooner, and
    # that must be a RecursionError, never a crash.
    child = run_child(module="tests.scripts.nesting", args=[str(NESTED_LEVELS)])
    expected = f"levels {NESTED_LEVELS} True" if not C_NESTING_BOUNDED else "RecursionError"
    assert child.stdout.strip() == expected


# What a level of nesting through encode_command may take beyond a level of
# the interpreter's own str() nesting: the module's frames and the calls
# between them and the interpreter (about 400 to 800 bytes, by compiler and
# interpreter). A large buffer on the stack would show here.
MODULE_STACK_PER_LEVEL = 1024


@pytest.mark.native_only("the stack pointer")
@pytest.mark.skipif(not os.access("/proc/self/syscall", os.R_OK), reason="no /proc/self/syscall to read the stack pointer from")
@pytest.mark.skipif(os.environ.get("VORN_SANITIZED") == "1",
                    reason="sanitizer builds give every frame redzones: a deeper stack per level")
def test_nesting_takes_little_more_stack_than_the_interpreters_own() -> None:
    child = run_child(module="tests.scripts.stack_per_level")
    own, mine = json.loads(child.stdout)
    assert 0 < own < mine <= own + MODULE_STACK_PER_LEVEL


# Past 2**32, so that a length kept in 32 bits, signed or not, shows.
BIG = 2**32 + 11


@pytest.mark.slow
@pytest.mark.skipif(os.environ.get("VORN_SLOW") != "1", reason="needs ~8 GiB; set VORN_SLOW=1")
@pytest.mark.parametrize("kind", ["bytes", "str", "latin-1"])
def test_payload_past_4_gib(kind: str) -> None:
    # bytes(BIG) is zero pages that are never written; "x" * BIG is written;
    # the latin-1 text is counted and encoded from its storage, 2 bytes a
    # character, past what 32-bit counts of its UTF-8 size could hold.
    payloads = {
        "bytes": (lambda: bytes(BIG), b"\x00", BIG),
        "str": (lambda: "x" * BIG, b"x", BIG),
        "latin-1": (lambda: "\xe9" * (BIG // 2 + 1), b"\xc3\xa9", 2 * (BIG // 2 + 1)),
    }
    make, fill, size = payloads[kind]
    request = encode_command("set", (make(), b"end"))
    head = b"3\nset\n%d\n" % size
    tail = b"\n3\nend\n\n"
    assert len(request) == len(head) + size + len(tail)
    assert request[: len(head) + 16] == head + fill * (16 // len(fill))
    assert request[-(len(tail) + 16) :] == fill * (16 // len(fill)) + tail
