"""Exact non-ASCII str items: UTF-8 written straight from the string's storage."""

import ctypes
import os
import random
import subprocess
import sys

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from vorn.core.encode import encode_command

# Code points by UTF-8 length; the second pool keeps a string one byte a
# character in storage (UCS1), the others widen it to UCS2 or UCS4.
POOLS = {
    "ascii": (0x00, 0x7F),
    "latin-1": (0x80, 0xFF),
    "two-byte": (0x100, 0x7FF),
    "three-byte": (0x800, 0xD7FF),
    "three-byte-above-surrogates": (0xE000, 0xFFFF),
    "four-byte": (0x10000, 0x10FFFF),
}
SURROGATES = st.integers(0xD800, 0xDFFF).map(chr)


@st.composite
def texts(draw, max_size=300):
    """Strings of length 0 to max_size mixing a few of the pools, in runs
    and alone, so that every storage kind meets every mix."""
    names = draw(st.lists(st.sampled_from(sorted(POOLS)), min_size=1, max_size=4, unique=True))
    chars = st.one_of([st.integers(*POOLS[name]).map(chr) for name in names])
    return "".join(draw(st.lists(chars, max_size=max_size)))


def expected(command, args):
    return b"".join(b"%d\n%s\n" % (len(x), x) for x in (command.encode(), *args)) + b"\n"


def terminator(request):
    """The byte after a bytes object's last one: its NUL."""
    offset = sys.getsizeof(b"") - 1  # the header; the empty object holds the NUL alone
    return ctypes.string_at(id(request) + offset + len(request), 1)


def check(text):
    # The text as command and as the last item, whose bytes end the request.
    request = encode_command(text, (b"k", text))
    assert request == expected(text, (b"k", text.encode()))
    assert terminator(request) == b"\x00"


@settings(max_examples=600, deadline=None)
@given(texts())
def test_text_is_its_utf8(text):
    check(text)


# Every length up to a few blocks and past one, in each storage kind, from
# a cycle through a kind's characters; and texts too long for one stretch
# of the size pass's 16-bit tallies.
@pytest.mark.parametrize(
    "cycle",
    [
        pytest.param("aé\x7f\x80\xffz", id="ucs1"),
        pytest.param("aé\u07ff\u0800к日\uffff\ud7ff\ue000", id="ucs2"),
        pytest.param("aé\u0800日\U00010000😀\U0010ffff", id="ucs4"),
        pytest.param("日本語", id="ucs2-three-byte-only"),
        pytest.param("ключ", id="ucs2-two-byte-only"),
    ],
)
def test_every_length(cycle):
    for n in [*range(41), 63, 64, 65, 255, 256, 300]:
        for start in range(len(cycle)):
            text = (cycle * (n // len(cycle) + 2))[start : start + n]
            if text.isascii():
                continue
            check(text)


@pytest.mark.parametrize(
    "text",
    [
        pytest.param("é" + "a" * 300_000, id="ucs1-long"),
        pytest.param("a" * 300_000 + "к", id="ucs2-long"),
        pytest.param("日" * 200_003, id="ucs2-long-three-byte"),
        pytest.param("😀" + "a" * 200_000 + "é" * 5, id="ucs4-long"),
    ],
)
def test_long_text(text):
    check(text)


@settings(max_examples=600, deadline=None)
@given(texts(), st.lists(st.tuples(st.integers(0, 300), SURROGATES), min_size=1, max_size=3))
def test_lone_surrogate_raises_the_encoders_error(text, inserts):
    for position, surrogate in inserts:
        position = min(position, len(text))
        text = text[:position] + surrogate + text[position:]
    with pytest.raises(UnicodeEncodeError) as theirs:
        text.encode("utf-8")
    for request in [(text, ()), ("c", (b"k", text, "after"))]:
        with pytest.raises(UnicodeEncodeError) as mine:
            encode_command(*request)
        assert type(mine.value) is UnicodeEncodeError
        got, want = mine.value, theirs.value
        assert (str(got), got.encoding, got.object, got.start, got.end, got.reason) == (
            str(want), want.encoding, want.object, want.start, want.end, want.reason
        )


def encode_error(text):
    try:
        text.encode("utf-8")
    except UnicodeEncodeError as error:
        return error
    return None


def random_texts(kind, seed):
    """One str of each length from 0 to 5,000 in `kind`'s storage: slices of
    a pool of runs (1 to 40 characters of one UTF-8 length, so that whole
    vector blocks of one width occur as well as mixed ones), with a
    character of the kind's own width put in, and now and then a lone
    surrogate."""
    rng = random.Random(seed)
    names = {"ucs1": ["ascii", "latin-1"],
             "ucs2": ["ascii", "latin-1", "two-byte", "three-byte", "three-byte-above-surrogates"],
             "ucs4": sorted(POOLS)}[kind]
    widest = POOLS[names[-1] if kind != "ucs4" else "four-byte"]
    runs = []
    while sum(map(len, runs)) < 12_000:
        low, high = POOLS[rng.choice(names)]
        runs.append("".join(chr(rng.randint(low, high)) for _ in range(rng.randint(1, 40))))
    pool = "".join(runs)
    for length in range(5001):
        if length == 0:
            yield ""
            continue
        start = rng.randrange(len(pool) - length)
        text = list(pool[start:start + length - 1])
        text.insert(rng.randint(0, len(text)), chr(rng.randint(*widest)))
        if kind != "ucs1" and rng.random() < 0.2:
            text[rng.randrange(length)] = chr(rng.randint(0xD800, 0xDFFF))
        yield "".join(text)


@pytest.mark.parametrize("kind", ["ucs1", "ucs2", "ucs4"])
def test_random_text_of_every_length(kind):
    for text in random_texts(kind, seed=kind):
        want = encode_error(text)
        if want is None:
            check(text)
            continue
        with pytest.raises(UnicodeEncodeError) as mine:
            encode_command("c", (b"k", text))
        got = mine.value
        fields = ("object", "start", "end", "reason")
        assert [getattr(got, f) for f in fields] == [getattr(want, f) for f in fields]


def cpu_flags():
    try:
        with open("/proc/cpuinfo") as info:
            flags = (line.split(":", 1)[1].split() for line in info if line.startswith("flags"))
            return next(flags, [])
    except OSError:
        return []


# The default run takes the best level the CPU has; each level below it
# reruns this file's tables and seeded strings (not the property tests) in
# a process of its own, the scalar one also through the older switch.
@pytest.mark.parametrize(
    "env",
    [
        pytest.param({"VORN_SIMD": "ssse3"}, id="ssse3", marks=pytest.mark.skipif(
            not {"ssse3", "popcnt"} <= set(cpu_flags()), reason="no SSSE3 and POPCNT")),
        pytest.param({"VORN_SIMD": "scalar"}, id="scalar"),
        pytest.param({"VORN_DISABLE_SIMD": "1", "VORN_SIMD": "avx2"}, id="disabled"),
    ],
)
def test_every_level_gives_the_same(env):
    switches = ("VORN_SIMD", "VORN_DISABLE_SIMD")
    env = {**{k: v for k, v in os.environ.items() if k not in switches}, **env}
    run = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", __file__,
         "-k", "not every_level and not text_is_its_utf8 and not lone_surrogate"],
        env=env, capture_output=True, text=True,
    )
    assert run.returncode == 0, run.stdout + run.stderr
