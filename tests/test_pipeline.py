"""encode_pipeline: many (command, args) pairs into one buffer."""

from __future__ import annotations

import collections
import inspect

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from tests.conftest import (IMPORT_IN, KINDS, OWN_REFUSAL, Boom, Recording, TextEncodeFails, commands, examples, items,
                            joined, outcome, run_with_interpreters)
from vorn.core.encode import encode_command
from vorn.core.pipeline import encode_parts, encode_pipeline

args = st.one_of(st.lists(items, max_size=10).map(tuple), st.none(),
                 st.lists(items, max_size=3))
pairs = st.lists(st.tuples(commands, args), max_size=12)


@settings(max_examples=examples(400), deadline=None)
@given(pairs)
def test_same_as_joined_calls(pairs):
    got = outcome(encode_pipeline, pairs)
    # the first pair that fails alone is the one the pipeline reports
    for index, (command, arguments) in enumerate(pairs):
        want = outcome(encode_command, command, arguments)
        if isinstance(want, Exception):
            assert type(got) is type(want)
            assert str(got) == str(want)
            assert got.__notes__ == [f"while encoding pipeline element {index}"]
            return
    assert got == joined(pairs)
    assert type(got) is bytes


@pytest.mark.parametrize(
    "pairs",
    [
        # empty pipelines, from any iterable
        pytest.param([], id="empty-list"),
        pytest.param((), id="empty-tuple"),
        pytest.param(iter([]), id="empty-iterator"),
        # the alias, every item kind, a payload holding line feeds
        pytest.param([("delete", ("k",)), ("set", ("k", b"a\nb", 7, -1, True, "caf\u00e9"))],
                     id="kinds"),
        # past the payloads kept on the stack
        pytest.param([("mset", tuple(f"k{i}" for i in range(40)))] * 30, id="many-items"),
        pytest.param([("get", (f"k{i}",)) for i in range(500)], id="many-pairs"),
        # pairs given as named tuples or from a generator
        pytest.param([collections.namedtuple("Cmd", "command args")("get", ("k",))], id="named"),
        pytest.param((("get", (str(i),)) for i in range(3)), id="generator"),
    ],
)
def test_requests(pairs):
    pairs = list(pairs) if not isinstance(pairs, (list, tuple)) else pairs
    assert encode_pipeline(iter(pairs)) == encode_pipeline(pairs) == joined(pairs)


@pytest.mark.parametrize(
    ("element", "message"),
    [
        pytest.param(["get", ()], "must be a (command, args) tuple, not list", id="list"),
        pytest.param("get", "must be a (command, args) tuple, not str", id="str"),
        pytest.param(None, "must be a (command, args) tuple, not NoneType", id="none"),
        pytest.param(("get",), "must be a (command, args) pair, not a tuple of 1 item", id="one"),
        pytest.param(("get", (), ()), "must be a (command, args) pair, not a tuple of 3 items",
                     id="three"),
    ],
)
def test_element_not_a_pair(element, message):
    with pytest.raises(TypeError) as info:
        encode_pipeline([("get", ("k",)), element, ("get", (1.5,))])
    assert str(info.value) == f"pipeline element 1 {message}"
    assert not hasattr(info.value, "__notes__")


BIG = bytes(range(256)) * 40  # past the default cutoff of encode_parts


@pytest.mark.parametrize(
    "encode",
    [
        pytest.param(encode_pipeline, id="pipeline"),
        pytest.param(lambda pairs: encode_parts(pairs, cutoff=0), id="parts"),
    ],
)
def test_earlier_pair_fails_first(encode, recording):
    # conversion errors are raised pair by pair: an earlier bad item wins
    # over a later malformed element, and no later user code runs
    with pytest.raises(Boom) as info:
        encode([("a", (Recording("x"), BIG)), ("b", (TextEncodeFails("bad"),)), "junk",
                ("c", (Recording("y"),))])
    assert info.value.args == ("bad",)
    assert info.value.__notes__ == ["while encoding pipeline element 1"]
    assert recording == ["x"]
    # a None payload is refused before the next pair converts
    with pytest.raises(TypeError, match="has no len") as info:
        encode([("set", (BIG,)), ("get", (None,)), ("get", (1.5,))])
    assert info.value.__notes__ == ["while encoding pipeline element 1"]


def test_snapshot_taken_first():
    # user code that empties the caller's list while a pair converts changes
    # nothing: the pipeline works on the pairs it was given
    pairs = []

    class Clears(str):
        def encode(self, *args, **kwargs):
            pairs.clear()
            pairs.append(("other", ()))
            return b"v"

    pairs += [("set", ("k", Clears("v"))), ("get", ("k",)), ("get", ("z",))]
    expected = (encode_command("set", ("k", b"v")) + encode_command("get", ("k",))
                + encode_command("get", ("z",)))
    assert encode_pipeline(pairs) == expected


def test_iteration_errors_pass_through():
    def broken():
        yield ("get", ())
        raise Boom("iterator")

    with pytest.raises(Boom, match="iterator"):
        encode_pipeline(broken())
    with pytest.raises(TypeError, match="'int' object is not iterable"):
        encode_pipeline(5)


def test_positional_only():
    with pytest.raises(TypeError):
        encode_pipeline(commands=[])  # type: ignore[call-arg]
    with pytest.raises(TypeError):
        encode_pipeline()  # type: ignore[call-arg]


def test_signature():
    assert str(inspect.signature(encode_pipeline)) == "(commands, /)"
    assert encode_pipeline.__module__ == "vorn.core.pipeline"


@pytest.mark.parametrize("kind", KINDS)
def test_other_interpreters_refused(kind):
    # the module's state is the process's, so it stays in the interpreter
    # that first imported it; that one keeps working
    code = f"""
        import importlib.util
        from vorn.core.pipeline import encode_parts, encode_pipeline
        origin = importlib.util.find_spec("vorn.core.pipeline").origin
        run_in({kind!r}, {IMPORT_IN[kind]!r}.format(name="pipeline", origin=origin))
        print(encode_pipeline([("get", ("k",))]))
        """
    refusal, call = run_with_interpreters(code)
    if kind == "legacy":
        assert refusal == OWN_REFUSAL
    else:
        assert refusal.startswith("ImportError: ") and refusal != OWN_REFUSAL
    assert call == repr(b"3\nget\n1\nk\n\n")


def test_claim_ends_with_its_interpreter():
    # the pipeline's claim lasts while the interpreter that made it lives:
    # once that sub-interpreter is gone, the main one may take the module,
    # and then keeps it from the next
    code = """
        use = "import vorn.core.pipeline as p; print(p.encode_pipeline([('get', ('k',))]))"
        run_in("legacy", use)
        import vorn.core.pipeline as p
        print(p.encode_parts([("set", ("k", b"v" * 9))], cutoff=9))
        run_in("legacy", use)
        """
    assert run_with_interpreters(code) == [
        repr(b"3\nget\n1\nk\n\n"),
        "ok",
        repr([b"3\nset\n1\nk\n9\n", b"v" * 9, b"\n\n"]),
        OWN_REFUSAL,
    ]



def test_docstrings():
    import vorn.core.pipeline as module

    assert module.__doc__ == "Encodes many commands into one buffer."
    assert encode_pipeline.__text_signature__ == "(commands, /)"
    assert encode_pipeline.__doc__.splitlines() == [
        "The requests of an iterable of (command, args) pairs, back to back in one bytes",
        'object: b"".join(encode_command(c, a) for c, a in commands), built in one pass.',
    ]


def test_refused_element_reserves_nothing_for_its_arguments():
    # An args list is refused before any room is made for its items: the
    # call's peak memory is that of a refused empty list.
    import tracemalloc

    def peak(pairs):
        def call():
            try:
                encode_pipeline(pairs)
            except TypeError:
                pass

        for _ in range(3):
            call()
        tracemalloc.start()
        try:
            start = tracemalloc.get_traced_memory()[0]
            call()
            return tracemalloc.get_traced_memory()[1] - start
        finally:
            tracemalloc.stop()

    many = (("get", ["a"] * 100_000),)
    with pytest.raises(TypeError, match=r"^Argument 'args' has incorrect type \(expected tuple, got list\)"):
        encode_pipeline(many)
    assert peak(many) - peak((("get", []),)) < 1024
