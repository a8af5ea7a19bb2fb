"""Threads, re-entrant calls, unbounded recursion and payloads past 4 GiB."""

from __future__ import annotations

import json
import os
import re
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import reference
from interpreter import C_NESTING_BOUNDED, GUARD_COUNTS_CALLS, recursion_message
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


RECURSION = """
import sys
from vorn.core.encode import encode_command

class Loop(str):
    def encode(self, *args):
        return encode_command("again", (b"x", self))

class LoopNumber(int):
    def __str__(self):
        encode_command("again", (self,))
        return "1"

class Own:
    # the interpreter's own unbounded nesting through C: str() calling str()
    def __str__(self):
        return str(self)

sys.setrecursionlimit({limit})
try:
    str(Own())
except RecursionError as exc:
    print(exc)
item = {kind}
try:
    encode_command("start", (item,))
except RecursionError as exc:
    print(exc)
"""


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
    child = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(RECURSION.format(kind=kind, limit=limit))],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert child.returncode == 0, child.stderr
    own, mine = child.stdout.splitlines()
    assert recursion_message(mine).split(" while ")[0] == recursion_message(own).split(" while ")[0]


DEPTH = """
import json, sys
from vorn.core.encode import encode_command

class Text(str):
    pass

class Int(int):
    pass

class Probe:
    # Its str() makes the call, nested as deep as the exceptions around it.
    def __init__(self, item):
        self.item, self.outcome = item, None

    def __str__(self):
        try:
            encode_command(None, (self.item,))
        except TypeError:  # the None command, refused once every item converted
            self.outcome = "converted"
        except RecursionError as exc:
            self.outcome = str(exc)
        return ""

def outcome(item, depth):
    probe = nested = Probe(item)
    for _ in range(depth):
        nested = Exception(nested)  # str() of it is one more check, then str() of its argument
    try:
        str(nested)
    except RecursionError:
        pass
    return probe.outcome  # None if the call was never reached

def first_failure(item, below=None):
    # the least nesting at which the call does not convert, and what it ends
    # in; searched below a depth known to fail, if given, from near it
    if below is None:
        converts, fails = 0, 1
        while outcome(item, fails) == "converted":
            converts, fails = fails, fails * 2
    else:
        converts, fails = max(0, below - 64), below
        if outcome(item, converts) != "converted":
            converts = 0
    while fails - converts > 1:
        middle = (converts + fails) // 2
        if outcome(item, middle) == "converted":
            converts = middle
        else:
            fails = middle
    return [fails, outcome(item, fails)]

bytes_end = first_failure(b"x")
print(json.dumps({"bytes": bytes_end, **{item: first_failure(eval(item), bytes_end[0]) for item in ITEMS}}))
"""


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
    child = subprocess.run(
        [sys.executable, "-c", DEPTH.replace("ITEMS", repr(items))],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert child.returncode == 0, child.stderr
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

NESTING = """
import sys
from vorn.core.encode import encode_command

LEVELS = NESTED_LEVELS
sys.setrecursionlimit(10**6)
left = LEVELS

class Nest(str):
    def encode(self, encoding):
        global left
        left -= 1
        if left == 0:
            return b"end"
        return encode_command("n", (self,))

try:
    request = encode_command("n", (Nest("x"),))
except RecursionError:
    print("RecursionError")
else:
    payload = b"end"
    for _ in range(LEVELS - 1):
        payload = b"1\\nn\\n%d\\n%s\\n\\n" % (len(payload), payload)
    print("levels", LEVELS - left, request == b"1\\nn\\n%d\\n%s\\n\\n" % (len(payload), payload))
"""


@pytest.mark.skipif(os.environ.get("VORN_SANITIZED") == "1",
                    reason="sanitizer builds give every frame redzones: a deeper stack per level")
def test_deep_nesting_fits_the_main_thread_stack() -> None:
    # Calls nested through a str subclass's encode, on the 8 MiB main thread
    # stack with the recursion limit out of the way. From 3.12 on the
    # interpreter's own bound on C recursion ends the nesting sooner, and
    # that must be a RecursionError, never a crash.
    script = NESTING.replace("NESTED_LEVELS", str(NESTED_LEVELS))
    child = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert child.returncode == 0, f"exit {child.returncode}: {child.stderr[-2000:]}"
    expected = f"levels {NESTED_LEVELS} True" if not C_NESTING_BOUNDED else "RecursionError"
    assert child.stdout.strip() == expected


PER_LEVEL = """
import json
from vorn.core.encode import encode_command


def stack_pointer():
    # this thread's stack pointer as the kernel saw it when read() began
    with open("/proc/self/syscall") as f:
        return int(f.read().split()[-2], 16)


class Own:
    # the interpreter's own nesting: str() of an object whose __str__ calls str()
    def __init__(self, n):
        self.n = n

    def __str__(self):
        global bottom
        if self.n:
            return str(Own(self.n - 1))
        bottom = stack_pointer()
        return ""


class Nest(str):
    def encode(self, encoding):
        global bottom
        if self.n:
            return encode_command("n", (nest(self.n - 1),))
        bottom = stack_pointer()
        return b""


def nest(n):
    text = Nest("x")
    text.n = n
    return text


def per_level(start):
    start(0)
    top = bottom
    start(100)
    return (top - bottom) / 100


print(json.dumps([per_level(lambda n: str(Own(n))),
                  per_level(lambda n: encode_command("n", (nest(n),)))]))
"""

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
    child = subprocess.run([sys.executable, "-c", PER_LEVEL], capture_output=True, text=True, timeout=120)
    assert child.returncode == 0, child.stderr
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
