"""Random calls of encode_command built from a fuzzer's data provider.

``Maker(data).call()`` gives positional arguments, keywords (or None) and
Python source that rebuilds both here, so that a finding can be repeated:
``from calls import *`` and paste.
"""

from __future__ import annotations

import collections
import datetime
from typing import Any

import atheris

from vorn.core.encode import encode_command

# --- Values with misbehaving conversions -------------------------------------
# Each class does one thing; the generator below picks among them. They are
# deterministic, so the module and the reference see the same behaviour.


class Text(str):
    """A plain str subclass: str's own encode."""


class TextRaises(str):
    def encode(self, *args: Any, **kwargs: Any) -> bytes:
        raise ValueError(f"encode refused for {len(self)} characters")


class TextNone(str):
    def encode(self, *args: Any, **kwargs: Any) -> None:  # type: ignore[override]
        return None


class TextStr(str):
    def encode(self, *args: Any, **kwargs: Any) -> str:  # type: ignore[override]
        return str.__str__(self)


class TextBytearray(str):
    def encode(self, *args: Any, **kwargs: Any) -> bytearray:  # type: ignore[override]
        return bytearray(str.encode(self, "utf-8", "surrogatepass"))


class Blob(bytes):
    """A bytes subclass: refused as an item, and as an encode result."""


class TextBlob(str):
    def encode(self, *args: Any, **kwargs: Any) -> Blob:
        return Blob(str.encode(self, "utf-8", "surrogatepass"))


class TextLatin1(str):
    """Ignores the requested codec: its bytes must be used as they are."""

    def encode(self, *args: Any, **kwargs: Any) -> bytes:
        return str.encode(self, "latin-1", "replace")


class TextEcho(str):
    """Shows exactly which arguments encode was called with."""

    def encode(self, *args: Any, **kwargs: Any) -> bytes:
        return repr((args, kwargs)).encode()


class TextReenter(str):
    """Calls the native function again from inside encode."""

    def encode(self, *args: Any, **kwargs: Any) -> bytes:
        return encode_command("inner", (str.__str__(self), b"\n", 12))


class TextStrRaises(str):
    """Its __str__ fails, which must not matter: text is never passed to str()."""

    def __str__(self) -> str:
        raise RuntimeError("str() of this text")


class TextNotCallable(str):
    encode = 5  # type: ignore[assignment]


class TextNoEncode(str):
    @property
    def encode(self) -> Any:  # type: ignore[override]
        raise AttributeError("this text has no encode")


class Number(int):
    """A plain int subclass: int's own text."""


class NumberStr(int):
    def __str__(self) -> str:
        return f"n{int.__repr__(self)}"


class NumberRepr(int):
    """Only __repr__ is overridden; str() of an int falls back to it."""

    def __repr__(self) -> str:
        return f"r{int.__repr__(self)}"


class NumberStrRaises(int):
    def __str__(self) -> str:
        raise ArithmeticError("no text for this number")


class NumberStrNone(int):
    def __str__(self) -> Any:
        return None


class NumberStrBytes(int):
    def __str__(self) -> Any:
        return b"12"


class NumberStrText(int):
    """__str__ returns a str subclass, whose own encode then applies."""

    text: str

    def __str__(self) -> str:
        return self.text


def number_with_text(value: int, text: str) -> NumberStrText:
    n = NumberStrText(value)
    n.text = text
    return n


class KeyAlwaysEqual(str):
    """A keyword whose hash collides with 'command' and which equals anything."""

    def __hash__(self) -> int:
        return hash("command")

    def __eq__(self, other: object) -> bool:
        return True


class KeyEqualRaises(str):
    """A keyword whose hash collides with 'args' and whose comparison fails."""

    def __hash__(self) -> int:
        return hash("args")

    def __eq__(self, other: object) -> bool:
        raise LookupError("keyword comparison failed")


Point = collections.namedtuple("Point", "x y")


class Pair(tuple):
    """A tuple subclass, refused as args."""


class IterPair(tuple):
    """A tuple subclass whose own __iter__ gives its items in reverse: a
    pipeline unpacks it through that, as a `for c, a in ...` loop does."""

    def __iter__(self):
        return reversed(tuple(tuple.__iter__(self)))


TEXT_CLASSES = [Text, TextRaises, TextNone, TextStr, TextBytearray, TextBlob,
                TextLatin1, TextEcho, TextReenter, TextStrRaises, TextNotCallable,
                TextNoEncode]
NUMBER_CLASSES = [Number, NumberStr, NumberRepr, NumberStrRaises, NumberStrNone,
                  NumberStrBytes]
INT_EDGES = [0, -1, 9, 10, 2**31 - 1, 2**31, 2**63 - 1, 2**63, -(2**63), -(2**63) - 1,
             2**64 - 1, 2**64, -(2**64), 10**19, 10**4299, 10**4300]
COMMAND_WORDS = ["delete", "del", "DELETE", "delete ", "Delete", "dele", "deletes",
                 "delete\x00", "dèlete", "set", ""]
KEY_WORDS = ["command", "args", "cmd", "", "Command", "argv", "commandx", "ärgs",
             "\udc80", "k" * 300]

# --- Generator -----------------------------------------------------------------
# Every value comes with Python source that rebuilds it in this module, so a
# finding can be shown as a call anyone can paste.

Gen = tuple[Any, str]


class Maker:
    def __init__(self, data: bytes) -> None:
        self.fdp = atheris.FuzzedDataProvider(data)

    def pick(self, n: int) -> int:
        return self.fdp.ConsumeIntInRange(0, n - 1)

    def size(self) -> int:
        # Mostly short, sometimes long enough to matter.
        return self.fdp.ConsumeIntInRange(0, 8 if self.pick(4) else 300)

    def text(self) -> str:
        return self.fdp.ConsumeUnicode(self.size())

    def integer(self) -> Gen:
        if self.pick(3) == 0:
            value = self.fdp.PickValueInList(INT_EDGES)
        else:
            value = self.fdp.ConsumeInt(self.fdp.ConsumeIntInRange(1, 12 if self.pick(8) else 1900))
        return value, repr(value) if abs(value) < 10**50 else f"int({hex(value)!r}, 16)"

    def item(self, depth: int = 0) -> Gen:
        # Kinds that convert come first and take most of the range, so that
        # calls with several arguments still often get as far as writing.
        kind = self.pick(26)
        if kind <= 3:
            b = self.fdp.ConsumeBytes(self.size())
            return b, repr(b)
        if kind <= 5:
            s = self.fdp.ConsumeUnicodeNoSurrogates(self.size())
            return s, repr(s)
        if kind <= 8:
            return self.integer()
        if kind == 9:
            b = self.fdp.ConsumeBool()
            return b, repr(b)
        if kind == 10:
            s = self.fdp.PickValueInList(COMMAND_WORDS)
            return s, repr(s)
        if kind == 11:
            # Built at run time, so not the interned constant.
            s = "".join(["dele", "te"])
            return s, "''.join(['dele', 'te'])"
        if kind <= 13:
            cls = self.fdp.PickValueInList([Text, TextLatin1, TextEcho, TextReenter,
                                            TextStrRaises])
            s = self.text()
            return cls(s), f"{cls.__name__}({s!r})"
        if kind == 14:
            cls = self.fdp.PickValueInList([Number, NumberStr, NumberRepr])
            v, src = self.integer()
            return cls(v), f"{cls.__name__}({src})"
        # From here on, mostly kinds that fail.
        if kind == 15:
            s = self.text()  # may hold surrogates
            return s, repr(s)
        if kind == 16:
            return None, "None"
        if kind == 17:
            cls = self.fdp.PickValueInList(TEXT_CLASSES)
            s = self.text()
            return cls(s), f"{cls.__name__}({s!r})"
        if kind == 18:
            cls = self.fdp.PickValueInList(NUMBER_CLASSES)
            v, src = self.integer()
            return cls(v), f"{cls.__name__}({src})"
        if kind == 19:
            v, src = self.integer()
            cls = self.fdp.PickValueInList(TEXT_CLASSES)
            s = self.text()
            return number_with_text(v, cls(s)), f"number_with_text({src}, {cls.__name__}({s!r}))"
        if kind == 20:
            b = self.fdp.ConsumeBytes(self.size())
            return Blob(b), f"Blob({b!r})"
        if kind == 21:
            b = self.fdp.ConsumeBytes(self.size())
            return bytearray(b), f"bytearray({b!r})"
        if kind == 22:
            f = self.fdp.ConsumeFloat()
            return f, f"float({str(f)!r})"
        if kind == 23:
            b = self.fdp.ConsumeBytes(4)
            return memoryview(b), f"memoryview({b!r})"
        if kind == 24:
            return self.container(depth)
        return self.odd_type()

    def odd_type(self) -> Gen:
        kind = self.pick(6)
        if kind == 0:
            return object(), "object()"
        if kind == 1:
            return collections.OrderedDict(), "collections.OrderedDict()"
        if kind == 2:
            return datetime.date(2020, 1, 2), "datetime.date(2020, 1, 2)"
        if kind == 3:
            return 1j, "1j"
        if kind == 4:
            return Ellipsis, "Ellipsis"
        # A class of any name: long, non-ASCII, cut at 200 bytes in messages.
        name = self.fdp.ConsumeUnicodeNoSurrogates(self.fdp.ConsumeIntInRange(1, 400)) or "C"
        try:
            cls = type(name, (), {})
        except (TypeError, ValueError):
            name = "C"
            cls = type(name, (), {})
        return cls(), f"type({name!r}, (), {{}})()"

    def container(self, depth: int) -> Gen:
        if depth > 1:
            return [], "[]"
        values = [self.item(depth + 1) for _ in range(self.pick(3))]
        objs = [v for v, _ in values]
        srcs = ", ".join(s for _, s in values)
        kind = self.pick(4)
        if kind == 0:
            return objs, f"[{srcs}]"
        if kind == 1:
            return tuple(objs), f"({srcs}{',' if len(objs) == 1 else ''})"
        if kind == 2:
            return Point(1, b"x"), "Point(1, b'x')"
        return {}, "{}"

    def command(self) -> Gen:
        kind = self.pick(16)
        if kind <= 5:
            s = self.fdp.PickValueInList(COMMAND_WORDS)
            return s, repr(s)
        if kind == 6:
            return None, "None"
        if kind == 7:
            s = "".join(["dele", "te"])
            return s, "''.join(['dele', 'te'])"
        if kind <= 11:
            s = self.text()
            return s, repr(s)
        if kind == 12:
            cls = self.fdp.PickValueInList(TEXT_CLASSES)
            s = self.fdp.PickValueInList(COMMAND_WORDS)
            return cls(s), f"{cls.__name__}({s!r})"
        return self.item()

    def args(self) -> Gen:
        kind = self.pick(16)
        if kind <= 12:
            # Past 24 items the module keeps its converted items on the heap.
            n = self.pick(4) if self.pick(3) else self.fdp.ConsumeIntInRange(0, 40)
            values = [self.item() for _ in range(n)]
            return tuple(v for v, _ in values), "(" + "".join(f"{s}, " for _, s in values) + ")"
        if kind == 13:
            return None, "None"
        if kind == 14:
            return self.fdp.PickValueInList([(Point(b"a", 2), "Point(b'a', 2)"),
                                             (Pair((b"a",)), "Pair((b'a',))")])
        return self.item()

    def key(self) -> Gen:
        kind = self.pick(8)
        if kind <= 3:
            s = self.fdp.PickValueInList(KEY_WORDS)
            return s, repr(s)
        if kind == 4:
            s = self.fdp.PickValueInList(["command", "args", "other"])
            return Text(s), f"Text({s!r})"
        if kind == 5:
            cls = self.fdp.PickValueInList([KeyAlwaysEqual, KeyEqualRaises])
            s = self.fdp.PickValueInList(["command", "args", "x"])
            return cls(s), f"{cls.__name__}({s!r})"
        if kind == 6:
            k = self.fdp.PickValueInList([1, b"args", None, (1,)])
            return k, repr(k)
        s = self.text()
        return s, repr(s)

    def call(self) -> tuple[tuple, dict | None, str]:
        """posargs, kwds (None for a positional call) and the call's source."""
        shape = self.pick(10)
        if shape <= 5:
            (c, cs), (a, as_) = self.command(), self.args()
            return (c, a), None, f"encode_command({cs}, {as_})"
        if shape == 6:
            (c, cs), (a, as_) = self.command(), self.args()
            if self.fdp.ConsumeBool():
                return (), {"command": c, "args": a}, f"encode_command(command={cs}, args={as_})"
            return (), {"args": a, "command": c}, f"encode_command(args={as_}, command={cs})"
        if shape == 7:
            (c, cs), (a, as_) = self.command(), self.args()
            return (c,), {"args": a}, f"encode_command({cs}, args={as_})"
        # Anything: any count of positionals and any keywords.
        pos = [self.command() if i == 0 else self.args() for i in range(self.pick(4))]
        kwds: dict = {}
        ksrc = []
        for _ in range(self.pick(4)):
            (k, ks) = self.key()
            (v, vs) = self.args() if self.fdp.ConsumeBool() else self.command()
            try:
                kwds[k] = v
            except LookupError:
                continue  # a colliding key that refuses comparison
            ksrc.append(f"{ks}: {vs}")
        pos_src = "(" + "".join(f"{s}, " for _, s in pos) + ")"
        return tuple(v for v, _ in pos), kwds, f"encode_command(*{pos_src}, **{{{', '.join(ksrc)}}})"

    def pipeline(self) -> tuple[list, str]:
        """A list of (command, args) pairs, now and then an element that is no pair."""
        pairs, srcs = [], []
        for _ in range(self.pick(6)):
            if self.pick(12) == 0:
                element, esrc = self.fdp.PickValueInList(
                    [(["get", ()], "['get', ()]"), (("get",), "('get',)"), ("get", "'get'"),
                     (Pair(("get", ())), "Pair(('get', ()))"),
                     (IterPair(((b"k",), "get")), "IterPair(((b'k',), 'get'))")])
            else:
                (c, cs), (a, as_) = self.command(), self.args()
                element, esrc = (c, a), f"({cs}, {as_})"
            pairs.append(element)
            srcs.append(esrc)
        return pairs, f"encode_pipeline([{', '.join(srcs)}])"
