"""encode_parts' cutoff and keywords, and the pairs both pipeline encoders refuse."""

import gc

import pytest

from vorn.core.pipeline import encode_parts, encode_pipeline

BIG = b"v" * 16
PAIRS = [("set", ("k", BIG))]
JOINED = b"3\nset\n1\nk\n16\n" + BIG + b"\n\n"
CUT = [b"3\nset\n1\nk\n16\n", BIG, b"\n\n"]


class Spelled(str):
    """A str subclass keyword: binds like the plain name it spells."""


class OtherHash(str):
    """Spells "cutoff" but hashes apart from it, so one dict holds both."""

    def __hash__(self):
        return str.__hash__(self) ^ 1


class IndexRaises:
    def __index__(self):
        raise KeyError("from __index__")


class IndexEmptiesReferrers:
    """Empties every dict and list that refers to the commands or to itself
    (the caller's keyword dict among them), then gives 16."""

    def __init__(self, commands):
        self.commands = commands

    def __index__(self):
        for holder in gc.get_referrers(self.commands) + gc.get_referrers(self):
            if type(holder) in (dict, list):
                holder.clear()
        return 16


@pytest.mark.parametrize(
    ("kwds", "expected"),
    [
        pytest.param({"cutoff": 16}, CUT, id="at-the-size"),
        pytest.param({"cutoff": 17}, [JOINED], id="past-the-size"),
        pytest.param({"cutoff": True}, CUT, id="bool-is-an-index"),
        pytest.param({Spelled("cutoff"): 16}, CUT, id="str-subclass-keyword"),
        # past the range of sizes, as large as any
        pytest.param({"cutoff": 2**63 - 1}, [JOINED], id="largest-size"),
        pytest.param({"cutoff": 2**100}, [JOINED], id="past-the-range"),
    ],
)
def test_cutoff(kwds, expected):
    assert encode_parts(PAIRS, **kwds) == expected


def test_cutoff_index_raising_keeps_its_exception():
    with pytest.raises(KeyError, match="from __index__"):
        encode_parts(PAIRS, cutoff=IndexRaises())


def test_values_held_while_the_cutoff_converts():
    commands = [("set", ("k", bytes(BIG)))]
    kwds = {"cutoff": IndexEmptiesReferrers(commands)}
    assert encode_parts(commands, **kwds) == CUT


def test_cutoff_given_twice_by_keys_that_spell_it():
    with pytest.raises(TypeError) as info:
        encode_parts(PAIRS, **{"cutoff": 1, OtherHash("cutoff"): 2})
    assert str(info.value) == "encode_parts() got multiple values for keyword argument 'cutoff'"


@pytest.mark.parametrize(
    ("element", "tail"),
    [
        pytest.param((), "a tuple of 0 items", id="empty"),
        pytest.param(("get",), "a tuple of 1 item", id="one"),
        pytest.param(("get", (), ()), "a tuple of 3 items", id="three"),
    ],
)
@pytest.mark.parametrize("encoder", [encode_pipeline, encode_parts])
def test_tuple_of_the_wrong_size(encoder, element, tail):
    with pytest.raises(TypeError) as info:
        encoder([("get", ("k",)), element])
    assert str(info.value) == f"pipeline element 1 must be a (command, args) pair, not {tail}"
