"""A call with a few items allocates nothing but its result."""

import ctypes
import sys
import warnings

import pytest

from tests.conftest import allocations_needed
from vorn.core.encode import encode_command
from vorn.core.pipeline import encode_pipeline

_testcapi = pytest.importorskip("_testcapi")


# More long non-ASCII texts than a request of plain items keeps the sizes of
# (short ones are written as they are sized): such a request takes the
# general path, which sizes each text and writes it from its own storage,
# allocating nothing for it.
LONG_TEXT = "\u00e9" * 200
TEXTS = (LONG_TEXT,) * 5


@pytest.mark.parametrize(
    "args",
    [
        pytest.param((), id="no-args"),
        pytest.param((b"key", "value", 12345, -1, True, False), id="mixed"),
        pytest.param(("caf\u00e9", "\u20ac", "\U0001f600"), id="non-ascii"),
        pytest.param(tuple(f"a{i}" for i in range(7)), id="7-args"),
        # bytes, ASCII str and small ints are read again from the items
        pytest.param((b"k", "v", 7) * 10, id="30-plain-args"),
        # a payload too long to be written twice, with more payloads than
        # the general path holds on the stack after it
        pytest.param((b"v" * 257,) + ("a",) * 9, id="long-payload"),
        pytest.param((b"v" * 257, True, 7, "\u00e9" * 40) + ("a",) * 6, id="long-payload-mixed"),
    ],
)
def test_only_the_result_is_allocated(args):
    assert allocations_needed(lambda: encode_command("mset", args)) == 1


def test_many_items_need_scratch_memory():
    # past the inline capacity the payloads of a request that takes the
    # general path take one scratch allocation
    fits = TEXTS + ("a0", "a1")  # 8 payloads with the command
    past = fits + ("a2",)
    needed = allocations_needed(lambda: encode_command("mset", fits))
    assert allocations_needed(lambda: encode_command("mset", past)) == needed + 1


def test_small_pipeline_allocates_only_its_result():
    pairs = (("set", ("k", "v")), ("get", ("k",)), ("incr", (b"n", 7)))
    assert allocations_needed(lambda: encode_pipeline(pairs)) == 1



def test_pipeline_takes_one_scratch_array_for_all_its_items():
    # A first command past the inline capacity, then more: the payloads of
    # all of them fit the one array reserved up front, never grown again, so
    # the pipeline allocates as one command of as many items does. Both
    # results are large, as the long texts that send the command to the
    # general path make its result.
    many = tuple(f"a{i}" for i in range(30))
    pairs = (("mset", many), ("set", ("k", b"v" * 4096)), ("mset", many[:12]))
    items = sum(1 + len(args) for _, args in pairs)
    args = (LONG_TEXT,) * (items - 1)
    alone = allocations_needed(lambda: encode_command("mset", args))
    assert allocations_needed(lambda: encode_pipeline(pairs)) == alone


def legacy_str(text):
    """A str made the pre-3.12 way, without its characters: exact str, not yet
    ready, so the first look at its characters has to allocate."""
    from_unicode = ctypes.pythonapi.PyUnicode_FromUnicode
    from_unicode.restype = ctypes.py_object
    from_unicode.argtypes = [ctypes.c_void_p, ctypes.c_ssize_t]
    as_unicode = ctypes.pythonapi.PyUnicode_AsUnicode
    as_unicode.restype = ctypes.c_void_p
    as_unicode.argtypes = [ctypes.py_object]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        made = from_unicode(None, len(text))
        ctypes.memmove(as_unicode(made), ctypes.create_unicode_buffer(text),
                       len(text) * ctypes.sizeof(ctypes.c_wchar))
    return made


@pytest.mark.skipif(sys.version_info >= (3, 12), reason="3.12 removed strings made without their characters")
@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda command: encode_command(command, ()), id="command"),
        pytest.param(lambda command: encode_pipeline(((command, ()),)), id="pipeline"),
    ],
)
def test_command_that_cannot_be_readied_raises_memory_error(call):
    # One allocation at a time fails: readying the command is one of them,
    # and must end the call in MemoryError, like every other.
    outcomes = set()
    for index in range(8):
        command = legacy_str("delete")
        _testcapi.set_nomemory(index, index + 1)
        try:
            outcome = call(command)
        except MemoryError:
            outcome = MemoryError
        finally:
            _testcapi.remove_mem_hooks()
        outcomes.add(outcome)
    assert outcomes == {MemoryError, b"3\ndel\n\n"}


@pytest.mark.skipif(sys.version_info >= (3, 12), reason="3.12 removed strings made without their characters")
@pytest.mark.parametrize("text", ["hello", "h\u00e9llo", "\u20ac", "\U0001f600"])
def test_argument_not_yet_ready_is_encoded(text):
    args = (b"k", legacy_str(text), 7)
    assert encode_command("set", args) == b"3\nset\n1\nk\n%d\n%s\n1\n7\n\n" % (
        len(text.encode()), text.encode())


class HeldPair(tuple):
    """A pair unpacked through its own __iter__, which gives a stored pair."""

    def __iter__(self):
        return iter(self.pair)


def test_unpacked_pairs_are_held_in_one_array_that_doubles():
    # Each element unpacked through its own __iter__ costs the same, except
    # where the array holding what they gave grows, doubling: the 5th also
    # moves the payloads off the stack and grows it past 4, the 9th past 8.
    # (Each stores its own items too, so the payloads are reserved up front.)
    def needed(count):
        pairs = []
        for i in range(count):
            pair = HeldPair(("get", (b"k%d" % i,)))
            pair.pair = tuple(tuple.__iter__(pair))
            pairs.append(pair)
        pairs = tuple(pairs)
        return allocations_needed(lambda: encode_pipeline(pairs), limit=200)

    counts = [needed(k) for k in range(2, 11)]
    steps = [b - a for a, b in zip(counts, counts[1:])]  # adding the 3rd ... the 10th
    assert [step - steps[0] for step in steps] == [0, 0, 2, 0, 0, 0, 1, 0]
