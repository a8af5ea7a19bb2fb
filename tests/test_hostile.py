"""encode_pipeline against user code that finds and changes what the call works from.

Code that runs during a conversion can reach any object through the garbage
collector. Whatever it does to the containers it finds there, the result is
the join of the pairs as they were when the call took its snapshot.
"""

from __future__ import annotations

import gc

import pytest

from tests.conftest import joined
from vorn.core.pipeline import encode_pipeline


BIG_PAIR = ("b", (b"y" * 100,) * 50)  # more payloads, and more bytes, than what it replaces


def mutate(holder, pair):
    holder[:] = [BIG_PAIR] * (len(holder) + 3)


def clear(holder, pair):
    holder.clear()


def replace(holder, pair):
    # Dropping the holder's reference frees the pair, and the bytes only it
    # held, if nothing else holds them; fresh objects then take their memory.
    for index, held in enumerate(holder):
        if held is pair:
            holder[index] = ("c", ())
    gc.collect()
    holder.append([b"z" * 100 for _ in range(200)])


def reachable_lists(obj):
    """Every list that refers to obj, and to the tuples that refer to obj."""
    found, seen, todo = [], set(), [obj]
    while todo:
        for holder in gc.get_referrers(todo.pop()):
            if id(holder) in seen:
                continue
            seen.add(id(holder))
            if type(holder) is list:
                found.append(holder)
            elif type(holder) is tuple:
                todo.append(holder)
    return found


class Pair(tuple):
    """A tuple subclass whose iteration gives a fresh pair, as `for c, a in ...` unpacks it."""

    def __iter__(self):
        command, payload = tuple.__getitem__(self, 0), tuple.__getitem__(self, 1)
        return iter((command, (payload + b"!",)))


def fresh_pairs(source, marker, count):
    """The pipeline's first pairs: each command is `marker`, each payload a fresh
    bytes object that only the pair holds."""
    if source == "list":
        return [(marker, (b"p%d" % i * 20,)) for i in range(count)]
    if source == "generator":
        return ((marker, (b"p%d" % i * 20,)) for i in range(count))
    return [Pair((marker, b"p%d" % i * 20)) for i in range(count)]


@pytest.mark.parametrize("attack", [mutate, clear, replace])
@pytest.mark.parametrize("source", ["list", "generator", "tuple-subclass"])
def test_result_is_the_snapshot_whatever_user_code_changes(attack, source):
    marker = "first-" + str(id(attack))  # a command string no other object shares
    ran = []

    class Hostile(str):
        def encode(self, *args, **kwargs):
            for holder in reachable_lists(marker):
                for pair in list(holder):
                    attack(holder, pair)
            ran.append(True)
            return b"e"

    def pipeline():
        head = fresh_pairs(source, marker, 4)
        tail = [("c", (Hostile("z"), b"tail")), (marker, (b"last",))]
        return head, tail

    head, tail = pipeline()
    expected_pairs = [tuple(pair) for pair in fresh_pairs(source, marker, 4)]
    expected = joined(expected_pairs + [("c", (b"e", b"tail")), (marker, (b"last",))])
    commands = [*head, *tail] if source != "generator" else (p for part in (head, tail) for p in part)
    assert encode_pipeline(commands) == expected
    assert ran == [True]


def test_held_payloads_outlive_everything_user_code_drops():
    # Every pair lives only in the snapshot; the hostile item empties every
    # list it can reach, collects, and fills the freed memory. The bytes of
    # the earlier pairs are still written as they were.
    ran = []

    class Hostile(str):
        def encode(self, *args, **kwargs):
            for obj in gc.get_objects():
                if type(obj) is list and obj is not ran:
                    for index, item in enumerate(obj):
                        if type(item) is tuple and len(item) == 2 and item[0] == "own":
                            obj[index] = None
            gc.collect()
            ran.append([b"\xee" * 64 for _ in range(500)])
            return b"e"

    def pairs():
        for i in range(20):
            yield ("own", (b"%d" % i * 40, "t\xe9xt%d" % i))
        yield ("c", (Hostile("z"),))

    expected = joined([("own", (b"%d" % i * 40, "t\xe9xt%d" % i)) for i in range(20)]
                      + [("c", (b"e",))])
    assert encode_pipeline(pairs()) == expected
    assert len(ran) == 1


# --- Tuple subclasses --------------------------------------------------------


class Reversed(tuple):
    def __iter__(self):
        return reversed(tuple(tuple.__iter__(self)))


class Three(tuple):
    def __iter__(self):
        return iter(("get", ("k",), "extra"))


class IterFails(tuple):
    def __iter__(self):
        raise LookupError("no iteration")


@pytest.mark.parametrize(
    "pairs",
    [
        # iteration gives what is unpacked, not the tuple's own storage
        pytest.param([Reversed(((b"k", "v"), "set"))], id="reversed"),
        pytest.param([("get", ("a",)), Pair(("set", b"k")), ("get", ("b",))], id="fresh-items"),
        # a subclass that keeps tuple's iteration is read in place
        pytest.param([type("Plain", (tuple,), {})(("get", ("k",)))], id="plain-subclass"),
    ],
)
def test_tuple_subclass_unpacks_as_the_join_does(pairs):
    assert encode_pipeline(pairs) == joined(pairs)


def test_tuple_subclass_of_the_wrong_length_names_its_items():
    with pytest.raises(TypeError) as info:
        encode_pipeline([("get", ()), Three(("get", ("k",)))])
    assert str(info.value) == "pipeline element 1 must be a (command, args) pair, not a tuple of 3 items"


def test_tuple_subclass_iteration_error_carries_the_note():
    with pytest.raises(LookupError, match="no iteration") as info:
        encode_pipeline([("get", ()), IterFails(("get", ()))])
    assert info.value.__notes__ == ["while encoding pipeline element 1"]
