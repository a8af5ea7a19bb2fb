"""Every entry point against user code that finds and changes what the call works from.

Wherever a call runs user code (``__index__``, ``__str__``, ``encode``,
``__iter__``, a keyword key's ``__eq__`` and ``__hash__``, ``__buffer__`` and
``__release_buffer__``, ``__del__``, weakref and gc callbacks), that code can
reach any object through the garbage collector. The harness below gives each
parameter of each entry point such an object. Its hook walks
``gc.get_referrers`` and ``gc.get_referents`` from everything it can see,
empties, replaces or grows every list and dict it finds there (the caller's
``**kw`` dict included), then collects and churns memory. The call must give
exactly what its unattacked twin gives, or raise a clean exception. Each case
runs in a forked child, so that a crash fails one test.

A new entry point, or a new parameter, joins ENTRY_POINTS below.
"""

from __future__ import annotations

import gc
import sys
import weakref
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

import pytest

import vorn
from tests.conftest import joined, run_forked
from vorn.core.encode import encode_command
from vorn.core.pipeline import encode_parts, encode_pipeline
from vorn.core.wire import RequestReader, split_request

# --- The attack -------------------------------------------------------------------

MODES = ["empty", "replace", "retype", "grow"]
ATTACKS_PER_CALL = 12  # enough to strike at every hook a call reaches, few enough to stay quick


class Attack:
    """User code that changes every list and dict it can reach from what it was shown."""

    __slots__ = ("mode", "armed", "busy", "runs", "hostile", "visible", "markers", "junk", "keep", "own")

    def __init__(self, mode: str) -> None:
        self.mode = mode
        self.armed = False
        self.busy = False
        self.runs = 0
        self.hostile: set[int] = set()  # ids of the hostile objects: the attack keeps none alive
        self.visible: list[object] = []  # objects the caller holds anyway
        self.markers: tuple[bytes, ...] = ()  # payloads whose containers it looks for everywhere
        self.junk: list[object] = []  # what the churn left allocated
        self.keep: list[object] = []  # weakrefs and callbacks set up by the collector attack
        self.own = {id(self.hostile), id(self.visible), id(self.junk), id(self.keep)}

    def __call__(self) -> None:
        if not self.armed or self.busy or self.runs >= ATTACKS_PER_CALL:
            return
        self.busy = True
        try:
            self.runs += 1
            found = self.reachable()
            while found:
                self.mutate(found.pop())
            gc.collect()
            self.churn()
            if self.keep:
                self.plant()
        finally:
            self.busy = False

    def plant(self, count: int = 5) -> None:
        """Garbage for the next collection: cycles with finalizers and weakref callbacks."""
        for _ in range(count):
            dying = Dying()
            self.keep.append(weakref.ref(dying, lambda ref: strike()))
        del dying

    def reachable(self) -> list:
        """Every list and dict within three steps of what the attack can see,
        through tuples, lists and dicts, in either direction; and, for each
        marker payload, every list and dict that holds an equal bytes object."""
        seeds = [obj for obj in gc.get_objects() if id(obj) in self.hostile] + self.visible
        found: list = []
        own = set(self.own) | {id(seeds), id(found)}
        seen = set(own) | {id(obj) for obj in seeds}
        found.extend(obj for obj in self.visible if type(obj) in (list, dict))
        frontier = seeds
        for _ in range(3):
            step: list = []
            own.add(id(step))
            for obj in frontier:
                near = gc.get_referrers(obj) + gc.get_referents(obj)
                own.add(id(near))
                for other in near:
                    if id(other) in seen or id(other) in own:
                        continue
                    seen.add(id(other))
                    kind = type(other)
                    if kind is list or kind is dict:
                        found.append(other)
                        step.append(other)
                    elif kind is tuple:
                        step.append(other)
                del near
            frontier = step
        if self.markers:
            for obj in gc.get_objects():
                kind = type(obj)
                if (kind is list or kind is dict) and id(obj) not in seen and id(obj) not in own:
                    values = obj if kind is list else list(obj.values())
                    if any(type(v) is bytes and v in self.markers for v in values):
                        seen.add(id(obj))
                        found.append(obj)
        return found

    def mutate(self, container: Any) -> None:
        for item in list(container) if type(container) is list else list(container.values()):
            if type(item) is bytearray:
                resize(item, self.mode)
        if self.mode == "empty":
            container.clear()
        elif self.mode in ("replace", "retype"):
            # a fresh twin of each item's type (a module that reads it again
            # writes wrong bytes), or a float (it meets a type it did not check)
            keys = range(len(container)) if type(container) is list else list(container)
            for index, key in enumerate(keys):
                container[key] = replacement(container[key]) if self.mode == "replace" else float(index)
        else:
            if type(container) is list:
                container.extend(bytes(64) for _ in range(300))
            else:
                container.update((f"grown-{i}", i) for i in range(300))

    def churn(self) -> None:
        # Fresh objects of many sizes take the memory that was freed.
        junk = [b"\xee" * (i % 300) for i in range(3000)] + [[i] * (i % 20) for i in range(1000)]
        del junk[::2]
        self.junk.append(junk)


def resize(data: bytearray, mode: str) -> None:
    """Empties, rewrites or grows a bytearray in place, unless a buffer of it is held.
    Each changes the size, which a held buffer forbids: a rewrite of the same
    size is allowed under any buffer, and a sender sees it as sendall would."""
    try:
        if mode == "empty":
            data.clear()
        elif mode == "grow":
            data.extend(b"\xee" * 100)
        else:
            data[:] = bytes(b ^ 0x5A for b in data) + b"\x5a"
    except BufferError:
        pass  # exported: it cannot change, which is what a caller holding it wants


def replacement(value: object) -> object:
    """A fresh object in the place of value: as long and of its type where
    that is simple, else a float."""
    kind = type(value)
    if kind is bytes:
        return bytes(b ^ 0x5A for b in value)  # type: ignore[union-attr]
    if kind is str:
        return "".join(chr(ord(c) ^ 1) for c in value)  # type: ignore[union-attr]
    if kind is int:
        return value + 1  # type: ignore[operator]
    if kind is tuple:
        return tuple(replacement(v) for v in value)  # type: ignore[union-attr]
    return float(len(str(kind)))


ATTACK: Attack | None = None  # the attack of the case running in this (forked) process


def strike() -> None:
    if ATTACK is not None:
        ATTACK()


# --- Objects whose hooks run the attack ---------------------------------------------


class HostileIndex:
    __slots__ = ("value",)

    def __init__(self, value: int) -> None:
        self.value = value

    def __index__(self) -> int:
        strike()
        return self.value


class HostileText(str):
    def encode(self, *args: object, **kwargs: object) -> bytes:  # type: ignore[override]
        strike()
        return str.encode(str.__str__(self), "utf-8")


class HostileNumber(int):
    def __str__(self) -> str:
        strike()
        return int.__repr__(self)


class HostileKey(str):
    def __hash__(self) -> int:
        strike()
        return str.__hash__(self)

    def __eq__(self, other: object) -> bool:
        strike()
        return str.__eq__(self, other)

    def __ne__(self, other: object) -> bool:
        strike()
        return str.__ne__(self, other)


class HostileIterable:
    __slots__ = ("value",)

    def __init__(self, value: tuple) -> None:
        self.value = value

    def __iter__(self):
        strike()
        return iter(self.value)


class HostilePair(tuple):
    """A pair unpacked through its own __iter__."""

    def __iter__(self):
        strike()
        return tuple.__iter__(self)


class HostileBuffer:
    __slots__ = ("value",)

    def __init__(self, value: bytes) -> None:
        self.value = value

    def __buffer__(self, flags: int) -> memoryview:
        strike()
        return memoryview(self.value)

    def __release_buffer__(self, view: memoryview) -> None:
        strike()


class Dying:
    """Garbage in a cycle: its collection runs __del__ and a weakref callback."""

    def __init__(self) -> None:
        self.cycle = self

    def __del__(self) -> None:
        strike()


class FakeSocket:
    """What send_parts needs of a socket: sendmsg, taking at most `chunk` bytes a call."""

    __slots__ = ("received", "chunk", "hostile")

    def __init__(self, hostile: bool, chunk: int = 1000) -> None:
        self.received = bytearray()
        self.chunk = chunk
        self.hostile = hostile

    def sendmsg(self, buffers: Any) -> int:
        if self.hostile:
            strike()
        data = b"".join(bytes(memoryview(b).cast("B")) for b in buffers)[: self.chunk]
        self.received += data
        return len(data)


class Plain:
    """Builds the unattacked twin of a call: each hostile object's plain value."""

    hostile = False

    def index(self, value: int) -> Any:
        return value

    def text(self, value: str) -> Any:
        return value

    def number(self, value: int) -> Any:
        return value

    def key(self, value: str) -> Any:
        return value

    def iterable(self, value: tuple) -> Any:
        return list(value)

    def pair(self, command: str, args: tuple) -> Any:
        return (command, args)

    def buffer(self, value: bytes) -> Any:
        return value

    def socket(self) -> FakeSocket:
        return FakeSocket(hostile=False)

    def visible(self, obj: Any) -> Any:
        return obj

    def mark(self, *payloads: bytes) -> None:
        pass

    def collector(self) -> None:
        pass

    def between(self) -> None:
        pass

    def run(self, fn: Callable[[], Any]) -> Any:
        return fn()


class Hostile(Plain):
    """Builds the attacked call: objects whose hooks strike."""

    hostile = True

    def __init__(self, attack: Attack) -> None:
        self.attack = attack

    def _made(self, obj: Any) -> Any:
        assert gc.is_tracked(obj)  # so that the attack finds it through the collector
        self.attack.hostile.add(id(obj))
        return obj

    def index(self, value: int) -> Any:
        return self._made(HostileIndex(value))

    def text(self, value: str) -> Any:
        return self._made(HostileText(value))

    def number(self, value: int) -> Any:
        return self._made(HostileNumber(value))

    def key(self, value: str) -> Any:
        return self._made(HostileKey(value))

    def iterable(self, value: tuple) -> Any:
        return self._made(HostileIterable(value))

    def pair(self, command: str, args: tuple) -> Any:
        return self._made(HostilePair((command, args)))

    def buffer(self, value: bytes) -> Any:
        if sys.version_info < (3, 12):
            pytest.skip("__buffer__ in Python code needs 3.12")
        return self._made(HostileBuffer(value))

    def socket(self) -> FakeSocket:
        return self._made(FakeSocket(hostile=True))

    def visible(self, obj: Any) -> Any:
        self.attack.visible.append(obj)
        return obj

    def mark(self, *payloads: bytes) -> None:
        self.attack.markers += payloads

    def collector(self) -> None:
        # A collection at almost every allocation of a container, each one
        # running a gc callback, finalizers and weakref callbacks.
        keep = self.attack.keep
        keep.append(lambda phase, info: strike())
        gc.callbacks.append(keep[-1])
        self.attack.plant(20)
        gc.set_threshold(1, 1, 1)

    def between(self) -> None:
        strike()

    def run(self, fn: Callable[[], Any]) -> Any:
        self.attack.armed = True
        try:
            return fn()
        finally:
            self.attack.armed = False


# --- The entry points, each parameter that takes an object ----------------------------

STREAM = encode_command("set", (b"hostile-key", b"hostile-value")) + encode_command("get", (b"hostile-key",))
MARKERS = (b"hostile-key", b"hostile-value")
REQUEST = encode_command("set", (b"hostile-key", b"hostile-value"))
LARGE = bytes(range(256)) * 40  # past the cutoffs below: passed whole by encode_parts


def logged(h: Plain, log: list, fn: Callable[[], Any]) -> None:
    """fn()'s result, or its exception as (type name, message), frozen into
    the log with the attack held off, so that the attack cannot change what
    was already returned."""
    try:
        result = fn()
    except Exception as exc:  # noqa: BLE001 - part of the log
        result = (type(exc).__name__, str(exc))
    armed = ATTACK is not None and ATTACK.armed
    if ATTACK is not None:
        ATTACK.armed = False
    log.append(frozen(result))
    if ATTACK is not None:
        ATTACK.armed = armed
    h.between()


def frozen(value: Any) -> Any:
    if isinstance(value, (list, tuple)):
        return tuple(frozen(v) for v in value)
    return value


def drive(h: Plain, reader: Any, buffer: bool = False) -> list:
    """A reader through every method: a request cut in two (its second half
    fed through a buffer export, if asked), offsets, iteration, and a request
    that finish() finds unread and keeps for the next gets()."""
    log: list = []
    for step in (
        lambda: reader.feed(STREAM[:9]), reader.gets,
        lambda: reader.feed(h.buffer(STREAM[9:]) if buffer else STREAM[9:]), reader.gets_with_offsets,
        lambda: next(reader, False), reader.gets,
        lambda: reader.feed(REQUEST), reader.finish, reader.gets_with_offsets, reader.gets, reader.finish,
    ):
        logged(h, log, step)
    return log


def pairs(h: Plain, held: bool = True) -> Any:
    """A pipeline with user code in its items: a list the caller holds, or a
    tuple (for a call that runs user code before it reads its commands, where
    a changed list is a changed call)."""
    made = ([("set", (h.text("caf\xe9"), b"v" * 40, h.number(2**70))), ("delete", (b"k",)),
                      ("mset", (LARGE, h.text("t"), LARGE, b"y" * 20)), ("get", (b"hostile-key",))])
    return h.visible(made) if held else tuple(made)


def send(h: Plain, sock: FakeSocket, parts: Any) -> tuple:
    returned = h.run(lambda: vorn.send_parts(sock, parts))
    return bytes(sock.received), returned


PARTS = tuple(bytes([65 + i % 26]) * 100 for i in range(30))  # 3,000 bytes, 1,000 a sendmsg


@dataclass(frozen=True)
class Entry:
    id: str
    build: Callable[[Plain], Any]  # makes the call with the objects of h, runs it, returns plain data
    buffer: bool = False  # needs __buffer__ in Python code (3.12)


ENTRY_POINTS = [
    # encode_command(command, args): items, the keyword dict, keyword keys
    Entry("command-items", lambda h: h.run(lambda: encode_command(
        "set", (h.text("v\xe9" * 30), b"x" * 100, h.number(-(2**70)), h.text("tail"))))),
    Entry("command-kwargs", lambda h: (kw := h.visible({"command": "set", "args": (h.text("v"), b"raw")}),
                                       h.run(lambda: encode_command(**kw)))[1]),
    Entry("command-keys", lambda h: h.run(lambda: encode_command(
        **{h.key("command"): "set", h.key("args"): (b"k", h.text("v"))}))),
    # encode_pipeline(commands): the iterable, each pair, each item, collections
    Entry("pipeline-iterable", lambda h: h.run(lambda: encode_pipeline(h.iterable(
        (("set", (b"k", b"v")), ("get", (h.text("k"),))))))),
    Entry("pipeline-pairs", lambda h: h.run(lambda: encode_pipeline(h.visible(
        [h.pair("set", (b"k" * 30, b"v")), ("get", (b"k",)), h.pair("del", ("x", 7))])))),
    Entry("pipeline-items", lambda h: (commands := pairs(h), h.run(lambda: encode_pipeline(commands)))[1]),
    Entry("pipeline-collector", lambda h: (h.collector(), commands := pairs(h),
                                           h.run(lambda: encode_pipeline(commands)))[2]),
    # encode_parts(commands, cutoff=): the same, and the cutoff
    Entry("parts-items", lambda h: (commands := pairs(h), h.run(lambda: encode_parts(commands)))[1]),
    Entry("parts-pairs", lambda h: h.run(lambda: encode_parts(h.visible(
        [h.pair("set", (LARGE, b"v")), ("get", (b"k",)), h.pair("mset", (LARGE, LARGE))]), cutoff=100))),
    Entry("parts-cutoff", lambda h: (commands := pairs(h, held=False), h.run(lambda: encode_parts(commands, cutoff=h.index(64))))[1]),
    Entry("parts-kwargs", lambda h: (commands := pairs(h, held=False), kw := h.visible({"cutoff": h.index(64)}),
                                     h.run(lambda: encode_parts(commands, **kw)))[2]),
    Entry("parts-keys", lambda h: (commands := pairs(h, held=False),
                                   h.run(lambda: encode_parts(commands, **{h.key("cutoff"): h.index(64)})))[1]),
    Entry("parts-collector", lambda h: (h.collector(), commands := pairs(h),
                                        h.run(lambda: encode_parts(commands, cutoff=50)))[2]),
    # RequestReader(max_payload=, max_blocks=), and feed/gets/gets_with_offsets/finish/iteration
    Entry("reader-limits", lambda h: h.run(lambda: drive(h, RequestReader(
        max_payload=h.index(100), max_blocks=h.index(8))))),
    Entry("reader-kwargs", lambda h: (kw := h.visible({"max_payload": h.index(100), "max_blocks": h.index(8)}),
                                      h.run(lambda: drive(h, RequestReader(**kw))))[1]),
    Entry("reader-keys", lambda h: h.run(lambda: drive(h, RequestReader(
        **{h.key("max_payload"): h.index(100), h.key("max_blocks"): 8})))),
    Entry("reader-feed", lambda h: h.run(lambda: drive(h, RequestReader(), buffer=True)), buffer=True),
    # what the reader holds between calls, found by its payloads, and collections within calls
    Entry("reader-between-calls", lambda h: (h.mark(*MARKERS), h.run(lambda: drive(h, RequestReader())))[1]),
    Entry("reader-collector", lambda h: (h.collector(), h.mark(*MARKERS),
                                         h.run(lambda: drive(h, RequestReader())))[2]),
    # split_request(data, max_payload=, max_blocks=)
    Entry("split-data", lambda h: h.run(lambda: split_request(h.buffer(REQUEST))), buffer=True),
    Entry("split-limits", lambda h: h.run(lambda: split_request(
        REQUEST, max_payload=h.index(100), max_blocks=h.index(8)))),
    Entry("split-kwargs", lambda h: (kw := h.visible({"max_payload": h.index(100), "max_blocks": h.index(8)}),
                                     h.run(lambda: split_request(REQUEST, **kw)))[1]),
    Entry("split-keys", lambda h: h.run(lambda: split_request(
        REQUEST, **{h.key("max_blocks"): h.index(8), h.key("max_payload"): 100}))),
    # send_parts(sock, parts): the socket's sendmsg, the parts' iterable, each part's buffer
    Entry("send-sock", lambda h: send(h, h.socket(), h.visible(list(PARTS)))),
    Entry("send-bytearrays", lambda h: send(h, h.socket(), h.visible(
        [bytearray(p) if i % 3 else p for i, p in enumerate(PARTS)]))),
    Entry("send-iterable", lambda h: send(h, FakeSocket(hostile=False), h.iterable(PARTS))),
    Entry("send-buffers", lambda h: send(h, FakeSocket(hostile=False), h.visible(
        [h.buffer(p) if i % 7 == 0 else p for i, p in enumerate(PARTS)])), buffer=True),
    Entry("send-collector", lambda h: (h.collector(), send(h, h.socket(), h.visible(list(PARTS))))[1]),
]


def outcome_of(fn: Callable[[], Any]) -> tuple:
    try:
        return ("returned", frozen(fn()))
    except Exception as exc:  # noqa: BLE001 - compared with the twin's
        return ("raised", type(exc).__name__, str(exc))


def attacked(entry: Entry, mode: str) -> tuple:
    """In the forked child: the twin's outcome, the attacked call's, and how
    often the attack ran."""
    global ATTACK
    import pickle

    gc.collect()
    gc.freeze()  # the session's objects stay out of the walk; only the call's are met
    twin = pickle.dumps(outcome_of(lambda: entry.build(Plain())))
    ATTACK = Attack(mode)
    got = outcome_of(lambda: entry.build(Hostile(ATTACK)))
    runs, ATTACK = ATTACK.runs, None
    return pickle.loads(twin), got, runs




def cases() -> list:
    params = []
    for entry in ENTRY_POINTS:
        for mode in MODES:
            marks = []
            if entry.buffer and sys.version_info < (3, 12):
                marks.append(pytest.mark.skip(reason="__buffer__ in Python code needs 3.12"))
            params.append(pytest.param(entry, mode, id=f"{entry.id}-{mode}", marks=marks))
    return params


@pytest.mark.parametrize(("entry", "mode"), cases())
def test_attacked_call_gives_its_twins_result(entry: Entry, mode: str) -> None:
    twin, got, runs = run_forked(lambda: attacked(entry, mode))
    assert twin[0] == "returned", twin
    assert runs > 0, "no hook ran: the case attacks nothing"
    if got[0] == "raised":
        assert got[1] != "SystemError", got
    else:
        assert got == twin


# --- encode_pipeline: the snapshot against user code ------------------------------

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


# --- Every public parameter is attacked -----------------------------------------------

# Which rows of ENTRY_POINTS attack each parameter of each public callable
# ("name:parameter"), and each method that takes none ("Type.method").
ATTACKED = {
    "encode_command:command": ["command-kwargs", "command-keys"],
    "encode_command:args": ["command-items", "command-kwargs"],
    "encode_pipeline:commands": ["pipeline-iterable", "pipeline-pairs", "pipeline-items", "pipeline-collector"],
    "encode_parts:commands": ["parts-items", "parts-pairs", "parts-collector"],
    "encode_parts:cutoff": ["parts-cutoff", "parts-kwargs", "parts-keys"],
    "split_request:data": ["split-data"],
    "split_request:max_payload": ["split-limits", "split-kwargs", "split-keys"],
    "split_request:max_blocks": ["split-limits", "split-kwargs", "split-keys"],
    "RequestReader.__new__:max_payload": ["reader-limits", "reader-kwargs", "reader-keys"],
    "RequestReader.__new__:max_blocks": ["reader-limits", "reader-kwargs", "reader-keys"],
    "RequestReader.feed:data": ["reader-feed"],
    "RequestReader.gets": ["reader-between-calls", "reader-collector"],
    "RequestReader.gets_with_offsets": ["reader-between-calls", "reader-collector"],
    "RequestReader.finish": ["reader-between-calls", "reader-collector"],
    "RequestReader.__iter__": ["reader-between-calls"],
    "RequestReader.__next__": ["reader-between-calls", "reader-collector"],
    "send_parts:sock": ["send-sock", "send-collector"],
    "send_parts:parts": ["send-iterable", "send-buffers", "send-sock", "send-bytearrays"],
}


def public_parameters() -> set[str]:
    """Every parameter of the public API, as the native modules' stubs and
    the signatures of the package's Python functions declare it."""
    import ast
    import inspect
    from pathlib import Path

    def names(function: ast.FunctionDef, owner: str = "") -> list[str]:
        params = function.args.posonlyargs + function.args.args + function.args.kwonlyargs
        given = [p.arg for p in params if p.arg not in ("self", "cls")]
        name = owner + function.name
        return [f"{name}:{p}" for p in given] or [name]

    found: set[str] = set()
    stubs = Path(__file__).resolve().parents[1] / "src" / "vorn"
    for stub in sorted(stubs.rglob("*.pyi")):
        for node in ast.parse(stub.read_text()).body:
            if isinstance(node, ast.FunctionDef) and not node.name.startswith("_"):
                found.update(names(node))
            elif isinstance(node, ast.ClassDef) and not node.name.startswith("_"):
                found.update(n for item in node.body if isinstance(item, ast.FunctionDef)
                             for n in names(item, node.name + "."))
    for name in vorn.__all__:  # the package's own Python functions; the native ones have stubs
        if inspect.isfunction(value := getattr(vorn, name)):
            found.update(f"{name}:{p}" for p in inspect.signature(value).parameters)
    return found


def test_every_public_parameter_is_attacked():
    assert set(ATTACKED) == public_parameters()
    rows = {entry.id for entry in ENTRY_POINTS}
    assert {row for listed in ATTACKED.values() for row in listed} <= rows
    # and every row attacks something listed above
    assert rows <= {row for listed in ATTACKED.values() for row in listed}


# --- A collection while a list is being snapshotted -------------------------------------

def emptied_by_collection(call: Callable[[list], Any], make: Callable[[], list]) -> list:
    """call(items) for fresh lists whose only other holder is a gc callback,
    armed just before the call, that empties them at the first collection:
    that comes as soon as the call allocates its snapshot, while tuple(list)
    would still be copying the list."""
    victims: list[list] = []
    armed = [False]

    def empty(phase: str, info: dict) -> None:
        if armed[0]:
            armed[0] = False
            for victim in victims:
                victim.clear()

    results = []
    gc.callbacks.append(empty)
    try:
        for _ in range(50):
            items = make()
            victims[:] = [items]
            gc.set_threshold(1, 1, 1)
            armed[0] = True
            try:
                result = call(items)
            finally:
                armed[0] = False
                gc.set_threshold(700, 10, 10)
            emptied = not items
            victims.clear()
            results.append((emptied, result))
    finally:
        gc.callbacks.remove(empty)
    return results


def listed_pairs() -> list:
    return [("set", (b"x" * 50, "v" * 20)) for _ in range(30)]


def listed_parts() -> list:
    return [bytes([65 + i]) * 100 for i in range(30)]


SINK = FakeSocket(hostile=False)
send_parts = vorn.send_parts  # found now: vorn finds its native names on first use


def parts_for_sink() -> list:
    SINK.received.clear()
    return listed_parts()


def sent_to_sink(parts: list) -> bytes:
    send_parts(SINK, parts)  # allocates nothing before its snapshot
    return bytes(SINK.received)


@pytest.mark.parametrize(
    ("call", "make", "whole"),
    [
        pytest.param(encode_pipeline, listed_pairs, encode_pipeline(listed_pairs()), id="pipeline"),
        pytest.param(encode_parts, listed_pairs, encode_parts(listed_pairs()), id="parts"),
        pytest.param(sent_to_sink, parts_for_sink, b"".join(listed_parts()), id="send"),
    ],
)
def test_a_list_emptied_by_a_collection_during_the_snapshot(call, make, whole):
    # the snapshot is what the list held when the call began, whatever a
    # collection that its own allocation runs does to the list
    results = run_forked(lambda: emptied_by_collection(call, make))
    assert [result for _, result in results] == [whole] * 50
    assert any(emptied for emptied, _ in results), "no collection came during a call"
