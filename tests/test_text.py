"""Exact non-ASCII str items: UTF-8 written straight from the string's storage."""

import ctypes
import importlib.metadata
import os
import platform
import random
import subprocess
import sys

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from vorn.core.encode import encode_command
from vorn.core.pipeline import _text_level, encode_parts, encode_pipeline
from tests.conftest import examples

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


@settings(max_examples=examples(600), deadline=None)
@given(texts())
def test_text_is_its_utf8(text):
    check(text)


# Every length up to a few blocks and past one, in each storage kind, from
# a cycle through a kind's characters; and long texts, of many thousand
# blocks. (The vector size passes' 16-bit tallies restart every 65,536
# characters or more, which the long texts pass; the scalar pass's 32-bit
# ones every 2**27 or more, which no test reaches.)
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
    for n in [*range(41), 63, 64, 65, 255, 256, 300, 511, 512, 513, 1000, 1025]:
        for start in range(len(cycle)):
            text = (cycle * (n // len(cycle) + 2))[start : start + n]
            if text.isascii():
                continue
            check(text)


@pytest.mark.parametrize(
    "text",
    [
        pytest.param("é" + "a" * 300_000, id="ucs1-long"),
        pytest.param("é" * 140_001, id="ucs1-long-two-byte"),
        pytest.param("a" * 300_000 + "к", id="ucs2-long"),
        pytest.param("日" * 200_003, id="ucs2-long-three-byte"),
        pytest.param("😀" + "a" * 200_000 + "é" * 5, id="ucs4-long"),
    ],
)
def test_long_text(text):
    check(text)


# A lone surrogate past the first restart of those tallies, and one in the
# last characters, which a vector size pass leaves to the next level.
@pytest.mark.parametrize("wide", ["é", "к", "😀"])
@pytest.mark.parametrize("position", [150_001, 199_999])
def test_lone_surrogate_far_into_a_long_text(wide, position):
    text = (wide + "a" * 99 + "日") * 2_000
    text = text[:position] + "\udc80" + text[position:]
    want = encode_error(text)
    with pytest.raises(UnicodeEncodeError) as mine:
        encode_command("set", (b"k", text))
    assert (mine.value.start, mine.value.end, str(mine.value)) == (want.start, want.end, str(want))


@settings(max_examples=examples(600), deadline=None)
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



# --- One character in runs of another ------------------------------------------

# Every class edge of the encoding and of the kernels' tests, and one
# character of each UTF-8 width.
EDGES = [0x00, 0x01, 0x7F, 0x80, 0xFF, 0x100, 0x7FF, 0x800, 0xFFF, 0x1000, 0x7FFF, 0x8000, 0xD7FF, 0xE000,
         0xFFFF, 0x10000, 0x3FFFF, 0x40000, 0x10FFFF]
ONE_OF_EACH = ["a", "é", "ж", "日", "😀"]
# Run lengths that end before, on and after every block of every level: 8,
# 16 and 32 lanes, and the 64 bytes below which the widest level hands a
# string down.
RUN_LENGTHS = [*range(1, 70), 95, 96, 97, 127, 128, 129]


@pytest.mark.parametrize("run", [*ONE_OF_EACH, "\uffff", "\U0010ffff"])
def test_one_character_at_every_position_in_a_run(run):
    for char in [*map(chr, EDGES), *ONE_OF_EACH]:
        for length in RUN_LENGTHS:
            for at in range(length):
                text = run * at + char + run * (length - 1 - at)
                if not text.isascii():
                    check(text)


# A run of one edge character alone: a kernel's test of a whole block must
# hold for each character it can be made of, not only in mixed text.
@pytest.mark.parametrize("edge", EDGES)
def test_a_run_of_one_edge_character(edge):
    for length in RUN_LENGTHS:
        check(chr(edge) * length)


# Both ends of the surrogates' range, which the sizers tell apart from the
# characters around them by one comparison, at every position of a run.
@pytest.mark.parametrize("run", ["é", "ж", "😀"])
@pytest.mark.parametrize("surrogate", ["\ud800", "\udfff"])
def test_lone_surrogate_at_every_position_in_a_run(run, surrogate):
    for length in RUN_LENGTHS:
        for at in range(length):
            text = run * at + surrogate + run * (length - 1 - at)
            want = encode_error(text)
            with pytest.raises(UnicodeEncodeError) as mine:
                encode_command("set", (b"k", text))
            assert (mine.value.start, mine.value.end, str(mine.value)) == (want.start, want.end, str(want))


# A two-byte string of at least one wide block written where fewer than
# 64 bytes are left: the widest level must hand it down, not store past the
# end. The text is the last item; its bytes end the request.
@pytest.mark.parametrize("wide", ["\u0100", "\u07ff", "\u0800", "\uffff"])
def test_two_byte_storage_near_the_end_of_the_buffer(wide):
    for ascii_chars in range(15, 70):
        for text in ["a" * ascii_chars + wide, wide + "a" * ascii_chars,
                     "a" * (ascii_chars // 2) + wide + "a" * (ascii_chars - ascii_chars // 2)]:
            assert encode_command("set", ("k", text)) == expected("set", (b"k", text.encode()))
    assert encode_command("set", ("k", "a" * 31 + "\u0100")) == b"3\nset\n1\nk\n33\n" + b"a" * 31 + b"\xc4\x80\n\n"


# --- Text among other payloads -------------------------------------------------

TEXTS_AMONG = ["é" * 40, "ключ" * 20, "a" * 31 + "\u0100", "日本語" * 30, "😀a" * 25,
               "héllo wörld, 日本語のテキスト ✓ 😀" * 4]


def pairs_around(text):
    return [("set", ("k", text)), ("hset", (text, b"x" * 100, 7, text)), ("get", (text,)),
            ("set", (text[:1], b"y" * 3, text[-5:]))]


def payload(item):
    return b"%d" % item if type(item) is int else item.encode() if type(item) is str else item


@pytest.mark.parametrize("text", TEXTS_AMONG)
def test_text_among_other_payloads_in_pipelines_and_parts(text):
    pairs = pairs_around(text)
    want = b"".join(expected(command, tuple(map(payload, args))) for command, args in pairs)
    assert encode_pipeline(pairs) == want
    parts = encode_parts(pairs, cutoff=64)
    assert b"".join(parts) == want
    assert parts[1] is pairs[1][1][1]  # the 100 bytes, passed whole between text


# --- Every level of the code ------------------------------------------------------

# The levels of each processor family, lowest first.
FAMILIES = {"x86_64": ["scalar", "ssse3", "avx2"], "aarch64": ["scalar", "neon"]}
FAMILY = FAMILIES.get(platform.machine(), ["scalar"])
FOREIGN = "avx2" if FAMILY[-1] == "neon" else "neon"  # a level of another family
SWITCHES = ("VORN_SIMD", "VORN_DISABLE_SIMD")


def run_with(env, *argv):
    env = {**{k: v for k, v in os.environ.items() if k not in SWITCHES}, **env}
    return subprocess.run([sys.executable, *argv], env=env, capture_output=True, text=True)


def test_runs_at_the_level_it_was_given():
    asked = os.environ.get("VORN_SIMD")
    if os.environ.get("VORN_DISABLE_SIMD"):
        assert _text_level() == "scalar"
    elif asked:
        assert _text_level() == asked
    else:
        assert _text_level() in FAMILY


LEVEL_OF = "import vorn.core.encode, vorn.core.pipeline as p; print(p._text_level())"


# Each level of this family up to the one in use, named, gives itself; an
# unknown or foreign name gives one warning and the level in use.
def test_each_name_gives_its_level():
    current = FAMILY.index(_text_level())
    version = importlib.metadata.version("vorn")
    for level in FAMILY[: current + 1]:
        run = run_with({"VORN_SIMD": level}, "-W", "error", "-c", LEVEL_OF)
        assert (run.returncode, run.stdout, run.stderr) == (0, level + "\n", "")
        run = run_with({"VORN_SIMD": level}, "-m", "vorn", "--version")
        assert (run.returncode, run.stdout) == (0, f"vorn {version} (text: {level})\n")
    # The switch that turns vector code off wins over any name, which it
    # leaves unread (no warning for one that names no level); its level,
    # scalar, is the one the whole file runs at below.
    for named in ({}, {"VORN_SIMD": "bogus"}):
        run = run_with({"VORN_DISABLE_SIMD": "1", **named}, "-W", "error", "-c", LEVEL_OF)
        assert (run.returncode, run.stdout, run.stderr) == (0, "scalar\n", "")


def cpu_flags():
    with open("/proc/cpuinfo") as info:
        return next((line.split(":", 1)[1].split() for line in info if line.startswith("flags")), [])


# The processor's own account of itself, which lists only what the system
# also supports, is the oracle for the detection.
@pytest.mark.skipif(platform.machine() != "x86_64" or not os.path.exists("/proc/cpuinfo"),
                    reason="the flags of /proc/cpuinfo name x86-64 levels")
def test_the_default_is_the_best_level_the_processor_has():
    flags = set(cpu_flags())
    best = ("avx2" if {"avx", "avx2", "popcnt", "ssse3"} <= flags
            else "ssse3" if {"ssse3", "popcnt"} <= flags else "scalar")
    assert run_with({}, "-c", LEVEL_OF).stdout == best + "\n"


@pytest.mark.parametrize("name", ["bogus", "AVX2", "avx", "avx2 ", "ssse3,avx2", "scalar2", FOREIGN])
def test_an_unknown_level_gives_one_warning_and_the_default(name):
    best = run_with({}, "-c", LEVEL_OF).stdout
    run = run_with({"VORN_SIMD": name}, "-W", "default", "-c", LEVEL_OF)
    assert run.returncode == 0 and run.stdout == best
    [line] = run.stderr.splitlines()
    assert f"RuntimeWarning: VORN_SIMD={name} names no level of this processor" in line
    assert line.endswith(f"({', '.join(FAMILY)}); using {best.strip()}")
    # Under -W error the warning is the import's error, not a crash.
    run = run_with({"VORN_SIMD": name}, "-W", "error::RuntimeWarning", "-c", LEVEL_OF)
    assert run.returncode == 1 and run.stdout == ""
    assert run.stderr.splitlines()[-1].startswith(f"RuntimeWarning: VORN_SIMD={name} names no level")


# The default run takes the best level the processor has, or the one
# VORN_SIMD names; every level below it runs this whole file again, property
# tests included, in a process of its own that checks the level it got.
@pytest.mark.parametrize("level", FAMILY[:-1])
def test_every_level_gives_the_same(level):
    if FAMILY.index(level) >= FAMILY.index(_text_level()):
        pytest.skip(f"{level} is not below the level in use, {_text_level()}")
    env = {"VORN_SIMD": level}
    run = run_with(env, "-m", "pytest", "-q", "-p", "no:cacheprovider", __file__,
                   "-k", "not every_level and not each_name and not unknown_level and not best_level")
    assert run.returncode == 0, run.stdout + run.stderr
