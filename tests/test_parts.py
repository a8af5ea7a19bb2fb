"""encode_parts: the pipeline's bytes as a list, large bytes payloads passed whole."""

from __future__ import annotations

import inspect

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from tests import reference
from tests.conftest import commands, examples, items, outcome
from tests.leakcases import Unpacks
from vorn.core.pipeline import encode_parts, encode_pipeline


def check_parts(parts, pairs, cutoff):
    """The parts join to the pipeline, and every large bytes item is one of
    them by identity, with one new joined part around each."""
    assert type(parts) is list and all(type(p) is bytes for p in parts)
    assert b"".join(parts) == encode_pipeline(pairs)
    whole = [a for _, args in pairs for a in args if type(a) is bytes and len(a) >= cutoff]
    assert len(parts) == 2 * len(whole) + 1
    assert all(got is want for got, want in zip(parts[1::2], whole))


# bytes on both sides of any cutoff drawn below, among every other item kind
sized = st.one_of(items, st.binary(max_size=300), st.builds(bytes, st.integers(0, 300)))
pairs = st.lists(st.tuples(commands, st.one_of(st.lists(sized, max_size=6).map(tuple),
                                               st.none(), st.lists(sized, max_size=2))),
                 max_size=8)


@settings(max_examples=examples(500), deadline=None)
@given(pairs, st.integers(0, 320))
def test_same_as_the_model(pairs, cutoff):
    got = outcome(encode_parts, pairs, cutoff=cutoff)
    want = outcome(reference.parts, pairs, cutoff=cutoff)
    if isinstance(want, Exception):
        assert (type(got), str(got), got.__notes__) == (type(want), str(want), want.__notes__)
        assert isinstance(outcome(encode_pipeline, pairs), type(want))
        return
    assert got == want
    check_parts(got, pairs, cutoff)


BIG = bytes(range(256)) * 40  # 10,240 bytes: past the default cutoff
SMALL = b"s" * 100


@pytest.mark.parametrize(
    ("pairs", "cutoff"),
    [
        # nothing large: one part, the pipeline's bytes
        pytest.param([], None, id="empty"),
        pytest.param([("get", ("k",)), ("set", ("k", SMALL))], None, id="small-only"),
        # text is encoded and joined, however long
        pytest.param([("set", ("k", "t" * 20_000, "\u00e9" * 9000))], None, id="long-text"),
        # large payloads first, last, side by side, alone in a request
        pytest.param([("set", ("k", BIG))], None, id="one-large"),
        pytest.param([("mset", (BIG, BIG, "k", BIG))], None, id="side-by-side"),
        pytest.param([("set", ("k", BIG)), ("get", ("k",)), ("set", (BIG,))] * 3, None,
                     id="across-requests"),
        # every cutoff from nothing to everything
        pytest.param([("set", ("k", b"", SMALL, BIG))], 0, id="cutoff-0"),
        pytest.param([("set", ("k", SMALL, BIG))], len(SMALL), id="cutoff-equal"),
        pytest.param([("set", ("k", SMALL, BIG))], len(SMALL) + 1, id="cutoff-above"),
        pytest.param([("set", ("k", BIG))], 2**100, id="cutoff-past-the-range"),
        # the alias, from a generator of pairs, past the payloads kept on the stack
        pytest.param([("delete", (BIG,))], None, id="alias"),
        # a pair unpacked through its own __iter__, into args made for the call
        pytest.param([Unpacks(("set", BIG)), ("get", ("k",))], None, id="unpacked"),
        pytest.param([("mset", tuple([BIG, 7, "x"] * 20))] * 20, None, id="many"),
    ],
)
def test_parts(pairs, cutoff):
    kwds = {} if cutoff is None else {"cutoff": cutoff}
    parts = encode_parts(iter(pairs), **kwds)
    check_parts(parts, pairs, reference.DEFAULT_CUTOFF if cutoff is None else cutoff)
    assert parts == reference.parts(pairs, **kwds)
    assert encode_parts(tuple(pairs), **kwds) == parts


def test_joined_parts_are_new_objects():
    # the caller may keep or change the list; no part is shared between calls
    first, second = encode_parts([("set", ("k", BIG))]), encode_parts([("set", ("k", BIG))])
    assert first == second and first[0] is not second[0] and first[2] is not second[2]
    assert first[1] is second[1] is BIG


@pytest.mark.parametrize(
    ("call", "error", "message"),
    [
        (lambda: encode_parts(), TypeError,
         "encode_parts() missing 1 required positional argument: 'commands'"),
        (lambda: encode_parts([], []), TypeError,
         "encode_parts() takes 1 positional argument but 2 were given"),
        (lambda: encode_parts(commands=[]), TypeError,
         "encode_parts() got an unexpected keyword argument 'commands'"),
        (lambda: encode_parts([], size=1), TypeError,
         "encode_parts() got an unexpected keyword argument 'size'"),
        # too many positional arguments first, a missing one last
        (lambda: encode_parts([], [], size=1), TypeError,
         "encode_parts() takes 1 positional argument but 2 were given"),
        (lambda: encode_parts(size=1), TypeError,
         "encode_parts() got an unexpected keyword argument 'size'"),
        (lambda: encode_parts(cutoff=1), TypeError,
         "encode_parts() missing 1 required positional argument: 'commands'"),
        (lambda: encode_parts([], cutoff=1.0), TypeError, "cutoff must be an integer, not float"),
        (lambda: encode_parts([], cutoff=None), TypeError,
         "cutoff must be an integer, not NoneType"),
        (lambda: encode_parts([], cutoff=-1), ValueError, "cutoff must not be negative"),
        (lambda: encode_parts([], cutoff=-(2**100)), ValueError, "cutoff must not be negative"),
        # the cutoff is checked before the commands are looked at
        (lambda: encode_parts(5, cutoff="1"), TypeError, "cutoff must be an integer, not str"),
        (lambda: encode_parts(5), TypeError, "'int' object is not iterable"),
    ],
)
def test_binding_errors(call, error, message):
    with pytest.raises(error) as info:
        call()
    assert str(info.value) == message


def test_signature_and_doc():
    signature = inspect.signature(encode_parts)
    assert str(signature) == f"(commands, /, *, cutoff={reference.DEFAULT_CUTOFF})"
    assert encode_parts.__doc__.startswith("The requests of encode_pipeline(commands) as a list")
    assert encode_parts.__module__ == "vorn.core.pipeline"


def test_user_code_cannot_change_the_snapshot():
    # code run by a conversion finds the call's own copy of the pairs through
    # the collector and tries to change it: the parts are still those of the
    # pairs as they were given
    import gc

    first = ("set", (b"x", BIG))
    pairs = [first, ("get", ())]

    class Meddles(str):
        def encode(self, *args, **kwargs):
            for holder in gc.get_referrers(first):
                if holder is not pairs and type(holder) in (list, tuple):
                    try:
                        holder[0] = ("b", (b"y" * 100,) * 50)  # type: ignore[index]
                    except TypeError:
                        pass
                    if type(holder) is list:
                        holder.clear()
            pairs.clear()
            return b"e"

    pairs[1] = ("get", (Meddles("z"),))
    given = list(pairs)
    expected = reference.parts(list(given[:1]) + [("get", (b"e",))])
    parts = encode_parts(pairs)
    assert parts == expected and parts[1] is BIG
