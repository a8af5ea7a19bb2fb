#!/usr/bin/env python3
"""Time vorn's request encoder and reader against pure-Python references and peers.

    python benchmarks/run.py            # full run, writes docs/benchmarks.md and docs/sweeps.png
    python benchmarks/run.py --quick    # a few seconds, writes to a temporary directory

Every encoder is timed per call on the same inputs, in one process, in rounds
that alternate between encoders; the median of the rounds is kept. Before any
timing, vorn and the reference must give identical bytes for every input.
The readers are timed the same way, each on the same commands written in its
own protocol, after each has been checked to read back exactly those commands.
"""
from __future__ import annotations

import argparse
import atexit
import datetime
import importlib.metadata
import importlib.util
import os
import platform
import shutil
import socket
import subprocess
import statistics
import sys
import tempfile
import threading
import time
import timeit
from pathlib import Path
from typing import Any, Callable

ROOT = Path(__file__).resolve().parent.parent
ENCODERS = ["vorn", "reference", "hiredis", "redis-py", "copy"]
PEERS = ENCODERS[1:]


def load_reference(lean: bool) -> tuple[Callable[..., bytes], Path]:
    path = Path(__file__).with_name("_reference.py") if lean else ROOT / "tests" / "reference.py"
    spec = importlib.util.spec_from_file_location("_bench_reference", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module.encode_command, path


def load_wire_reference() -> Any:
    spec = importlib.util.spec_from_file_location("_bench_wire_reference", ROOT / "tests" / "wire_reference.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def redis_py_packer() -> Callable[..., list]:
    # The pure-Python packer redis-py falls back to; a Connection object is
    # only constructed for its encoder and cutoff, it never connects.
    from redis.connection import Connection, PythonRespSerializer

    conn = Connection()
    return PythonRespSerializer(conn._buffer_cutoff, conn.encoder.encode).pack


# --- workloads -------------------------------------------------------------

KEY = "user:1000"
WORKLOADS: list[tuple[str, str, tuple]] = [
    ("get", "get", (KEY,)),
    ("set", "set", (KEY, b"v" * 32)),
    ("mixed", "hset", (KEY, 42, -1234567, True, b"\x00\n\xff", "name", "text")),
    ("200 args", "mget", tuple(f"k{i}" for i in range(200))),
    ("1 MiB bytes", "set", (KEY, os.urandom(1 << 20))),
    ("non-ASCII text", "set", ("ключ", "héllo wörld, 日本語のテキスト ✓")),
    ("delete", "delete", (KEY,)),
]


# Streams of requests for the readers: (name, commands).
READS: list[tuple[str, list[tuple[str, tuple]]]] = [
    ("100 small set", [("set", (KEY, b"v" * 32))] * 100),
    ("1 MiB payload", [("set", (KEY, os.urandom(1 << 20)))]),
]
READERS = ["vorn", "vorn for", "reference", "hiredis"]


# Long text, one argument of `set`, against `str.encode("utf-8")` of the same
# str: (label, repeated unit, the peer-to-vorn ratio it should reach).
TEXTS: list[tuple[str, str, float]] = [
    ("latin-1 `é`", "é", 3.0),
    ("2-byte Cyrillic `ключ`", "ключ", 2.5),
    ("2-byte CJK `日本語の`", "日本語の", 2.5),
    ("mixed line", "héllo wörld, 日本語のテキスト ✓", 2.5),
    ("4-byte `\U0001f600`", "\U0001f600", 3.0),
    ("ASCII, one `é` in 64", "a" * 63 + "é", 3.0),
]
TEXT_LENGTHS = [("4 KiB", 4096), ("64 KiB", 65536)]  # characters


def text_rows(encode: Callable[..., bytes]) -> list[dict]:
    """One row per text and length: vorn's `set` of it, and its own encode."""
    rows = []
    for length_name, length in TEXT_LENGTHS:
        for label, unit, target in TEXTS:
            # a fresh str, made by slicing, with no cached UTF-8 form
            text = (unit * (length // len(unit) + 1))[:length]
            utf8 = text.encode("utf-8")
            if encode("set", (KEY, text)) != b"3\nset\n%d\n%s\n%d\n%s\n\n" % (len(KEY), KEY.encode(), len(utf8), utf8):
                raise SystemExit(f"vorn's UTF-8 differs from str.encode on {label}")
            plan = {"vorn": ("f('set', (k, t))", encode), "str.encode": ("t.encode('utf-8')", None)}
            rows.append({"name": f"{label}, {length_name}", "target": target, "bytes": len(utf8), "timers": {
                name: timeit.Timer(stmt, "f = _f; k = _k; t = _t", globals={"_f": f, "_k": KEY, "_t": text})
                for name, (stmt, f) in plan.items()}})
    return rows


def text_table(rows: list[dict]) -> list[str]:
    lines = ["| text (one argument of `set`) | UTF-8 bytes | vorn ns (MB/s) | `str.encode` ns (MB/s) | encode ÷ vorn |",
             "| --- | --- | --- | --- | --- |"]
    for row in rows:
        cells = [f"{fmt_ns(row['ns'][n])} ({row['bytes'] / row['ns'][n] * 1e3:,.0f})" for n in ("vorn", "str.encode")]
        lines.append(f"| {row['name']} | {row['bytes']:,} | {cells[0]} | {cells[1]} | "
                     f"{row['ns']['str.encode'] / row['ns']['vorn']:.2f}× |")
    return lines


# --- text at every level of the text code ----------------------------------

# The level is chosen once, at import, so each level runs in a process of its
# own (VORN_SIMD naming it); within one, every round times vorn's `set` of a
# text and `str.encode` of it back to back, in alternating order, and the
# median of the rounds' ratios is kept. (label, text of n characters,
# {level: the encode-to-vorn ratio it should reach}; "default" is the best
# level the processor has.)
def _mixed_line_one_emoji(n: int) -> str:
    line = ("héllo wörld, 日本語のテキスト ✓" * (n // 24 + 1))[: n - 1]
    return line[: n // 2] + "\U0001f600" + line[n // 2:]


def _repeated(unit: str) -> Callable[[int], str]:
    return lambda n: (unit * (n // len(unit) + 1))[:n]


FLOORS = {"ssse3": 1.5, "scalar": 1.0, "neon": 1.0}
LEVEL_TEXTS: list[tuple[str, Callable[[int], str], dict[str, float]]] = [
    ("mixed line, one \U0001f600 (4-byte storage)", _mixed_line_one_emoji, {"default": 2.5, **FLOORS}),
    ("Cyrillic prose", _repeated("Съешь же ещё этих мягких французских булок, да выпей чаю. "),
     {"default": 3.0, **FLOORS}),
    ("Latin-1 prose", _repeated("Ça a été très bien, à côté du café. "), FLOORS),
    *((label, _repeated(unit), {"default": 3.0, **FLOORS} if label == "mixed line" else FLOORS)
      for label, unit, _ in TEXTS),
]
TEXT_LEVEL_FAMILIES = {"x86_64": ["scalar", "ssse3", "avx2"], "aarch64": ["scalar", "neon"]}


def interleaved_ratio(timers: list[timeit.Timer], rounds: int, target: float) -> float:
    """The median over rounds of timers[1]'s time ÷ timers[0]'s, the two timed
    back to back in an order that alternates from round to round."""
    number = calibrate(timers[0], target)
    ratios = []
    for r in range(rounds):
        ns = [0.0, 0.0]
        for i in (0, 1) if r % 2 else (1, 0):
            ns[i] = timers[i].timeit(number)
        ratios.append(ns[1] / ns[0])
    return statistics.median(ratios)


def text_level_child(quick: bool) -> None:
    """Prints one JSON line per text and length at the level this process runs."""
    import json

    from vorn.core.encode import encode_command
    from vorn.core.pipeline import _text_level

    rounds, target = (5, 0.002) if quick else (21, 0.01)

    def report(label: str, length: str, ratio: float) -> None:
        print(json.dumps({"level": _text_level(), "text": label, "length": length, "ratio": ratio}), flush=True)

    for length_name, length in TEXT_LENGTHS:
        for label, make, _ in LEVEL_TEXTS:
            text = make(length)
            if encode_command("set", (KEY, text)) != b"3\nset\n%d\n%s\n%d\n%s\n\n" % (
                    len(KEY), KEY.encode(), len(text.encode()), text.encode()):
                raise SystemExit(f"vorn's UTF-8 differs from str.encode on {label}")
            report(label, length_name, interleaved_ratio(
                [timeit.Timer("f('set', (k, t))", globals={"f": encode_command, "k": KEY, "t": text}),
                 timeit.Timer("t.encode('utf-8')", globals={"t": text})], rounds, target))
    # ASCII needs no scan: a long ASCII set against one copy of its request.
    text = "a" * 65536
    copy = bytearray(encode_command("set", (KEY, text)))
    report("ASCII, vorn ÷ one copy", "64 Ki", interleaved_ratio(
        [timeit.Timer("f(c)", globals={"f": bytes, "c": copy}),
         timeit.Timer("f('set', (k, t))", globals={"f": encode_command, "k": KEY, "t": text})], rounds, target))


def text_levels(quick: bool) -> list[str]:
    """Runs text_level_child() at every level this processor has; a table."""
    import json

    from vorn.core.pipeline import _text_level

    family = TEXT_LEVEL_FAMILIES.get(platform.machine(), ["scalar"])
    best = _text_level()
    levels = family[: family.index(best) + 1][::-1]
    results: dict[tuple[str, str], dict[str, float]] = {}
    env = {k: v for k, v in os.environ.items() if k not in ("VORN_SIMD", "VORN_DISABLE_SIMD")}
    for level in levels:
        print(f"  text at {level}", file=sys.stderr)
        argv = [sys.executable, __file__, "--text-level-child", *(["--quick"] if quick else [])]
        out = subprocess.run(argv, env={**env, "VORN_SIMD": level}, capture_output=True, text=True, check=True)
        for line in out.stdout.splitlines():
            row = json.loads(line)
            if row["level"] != level:
                raise SystemExit(f"VORN_SIMD={level} ran at {row['level']}")
            results.setdefault((row["text"], row["length"]), {})[level] = row["ratio"]
    targets = {label: goal for label, _, goal in LEVEL_TEXTS}
    lines = ["| text, length | " + " | ".join(levels) + " |", "| --- |" + " --- |" * len(levels)]
    for (label, length), by_level in results.items():
        cells = []
        for level in levels:
            goal = targets.get(label, {}).get("default" if level == best else level)
            ratio = by_level[level]
            mark = "" if goal is None else f" ({'≥' if ratio >= goal else 'below '}{goal:g})"
            cells.append(f"{ratio:.2f}×{mark}")
        lines.append(f"| {label}, {length} | " + " | ".join(cells) + " |")
    return lines


def sweeps(quick: bool) -> tuple[list[tuple[str, str, tuple]], list[tuple[str, str, tuple]]]:
    counts = [1, 10, 100] if quick else [1, 10, 100, 1000]
    sizes = [16 << (2 * i) for i in range(6 if quick else 11)]  # 16 B .. 16 MiB
    by_count = [(f"{n} args", "mget", tuple(f"k{i}" for i in range(n))) for n in counts]
    by_size = [(f"{human(n)} bytes", "set", (KEY, os.urandom(n))) for n in sizes]
    return by_count, by_size


def human(n: int) -> str:
    for unit, shift in (("MiB", 20), ("KiB", 10)):
        if n >= 1 << shift:
            return f"{n >> shift} {unit}"
    return f"{n} B"


def peer_input(command: str, args: tuple) -> tuple[str, tuple, list[str]]:
    """The nearest input hiredis and redis-py accept, and what was changed."""
    notes = []
    if command == "delete":
        command = "del"
        notes.append("given `del`: the peers have no `delete` alias")
    if any(type(a) is bool for a in args):
        args = tuple(str(a) if type(a) is bool else a for a in args)
        notes.append("bool given as the text `True`: the peers refuse bools")
    return command, args, notes


# --- the fair floor of a small call ---------------------------------------

# Small calls against a C function of encode_command's calling convention
# that only returns a new bytes object of the request's size: (label,
# command, args, the vorn-to-floor ratio to stay under).
SMALL_CALLS: list[tuple[str, str, tuple, float]] = [
    ("GET key", "get", (KEY,), 1.25),
    ("SET key, 32 B", "set", (KEY, b"v" * 32), 1.25),
    ("mixed (str, 3 ints, bytes, 2 str)", "hset", (KEY, 42, -1234567, 7, b"\x00\n\xff", "name", "text"), 1.8),
    ("200 str arguments", "mget", tuple(f"k{i}" for i in range(200)), 8.0),
    ("50 int arguments", "sadd", tuple(range(-25 * 997, 25 * 997, 997)), 5.0),
]


def fair_floor() -> Callable[[bytes], Callable[..., bytes]] | None:
    """benchmarks/_floor.c compiled for this interpreter into a temporary
    directory, and its bind(request); None where it cannot be compiled. It is
    loaded from its file alone: it is no part of vorn and never installed."""
    import shlex
    import sysconfig

    out = Path(tempfile.mkdtemp(prefix="vorn-floor-"))
    atexit.register(shutil.rmtree, out, ignore_errors=True)
    target = out / ("_floor" + sysconfig.get_config_var("EXT_SUFFIX"))
    cc = shlex.split(os.environ.get("CC") or sysconfig.get_config_var("CC") or "cc")
    build = [*cc, "-O2", "-shared", "-fPIC", "-I" + sysconfig.get_paths()["include"],
             str(Path(__file__).with_name("_floor.c")), "-o", str(target)]
    try:
        subprocess.run(build, check=True, capture_output=True, text=True)
    except (OSError, subprocess.CalledProcessError) as exc:
        print(f"fair floor not compiled ({getattr(exc, 'stderr', None) or exc}): left out", file=sys.stderr)
        return None
    spec = importlib.util.spec_from_file_location("_floor", target)
    assert spec and spec.loader
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module.bind


def floor_rows(encode: Callable[..., bytes], bind: Callable[[bytes], Callable[..., bytes]]) -> list[dict]:
    rows = []
    for label, command, args, target in SMALL_CALLS:
        expected = encode(command, args)
        plan = {"vorn": (encode, command, args), "fair floor": (bind(expected), command, args),
                "copy": (bytes, bytearray(expected), None)}
        rows.append({"name": label, "target": target, "timers": {
            name: timeit.Timer("f(c)" if name == "copy" else "f(c, a)", "f = _f; c = _c; a = _a",
                               globals={"_f": f, "_c": c, "_a": a})
            for name, (f, c, a) in plan.items()}})
    return rows


def floor_table(rows: list[dict]) -> list[str]:
    lines = ["| small call | vorn ns | fair floor ns | copy ns | vorn ÷ fair floor (target) | vorn ÷ copy |",
             "| --- | --- | --- | --- | --- | --- |"]
    for row in rows:
        ns = row["ns"]
        lines.append(f"| {row['name']} | {fmt_ns(ns['vorn'])} | {fmt_ns(ns['fair floor'])} | {fmt_ns(ns['copy'])} | "
                     f"{ns['vorn'] / ns['fair floor']:.2f} (≤ {row['target']}) | {ns['vorn'] / ns['copy']:.2f} |")
    return lines


# --- timing ----------------------------------------------------------------

def timers(command: str, args: tuple, expected: bytes, funcs: dict[str, Any]) -> dict[str, timeit.Timer]:
    pcommand, pargs, _ = peer_input(command, args)
    plan = {
        "vorn": ("f(c, a)", funcs["vorn"], command, args),
        "reference": ("f(c, a)", funcs["reference"], command, args),
        "hiredis": ("f(c)", funcs["hiredis"], (pcommand, *pargs), None),
        "redis-py": ("j(f(c, *a))", funcs["redis-py"], pcommand, pargs),
        # bytes(bytearray) allocates and copies: the floor for one request.
        "copy": ("f(c)", bytes, bytearray(expected), None),
    }
    setup = "f = _f; c = _c; a = _a; j = b''.join"
    return {
        name: timeit.Timer(stmt, setup, globals={"_f": f, "_c": c, "_a": a})
        for name, (stmt, f, c, a) in plan.items()
        if name in funcs or name == "copy"
    }


PIPELINE = [("set", (f"key:{i}", f"value-{i}")) for i in range(100)]


def pipeline_row(funcs: dict[str, Any]) -> dict | None:
    """encode_pipeline on 100 small set commands, against joining single calls."""
    try:
        from vorn.core.pipeline import encode_pipeline
    except ImportError:
        return None
    expected = b"".join(funcs["vorn"](c, a) for c, a in PIPELINE)
    if encode_pipeline(PIPELINE) != expected:
        raise SystemExit("encode_pipeline differs from joined encode_command calls")
    plan = {
        "vorn": ("f(p)", encode_pipeline, PIPELINE),
        "joined encode_command": ("j([f(c, a) for c, a in p])", funcs["vorn"], PIPELINE),
    }
    if "hiredis" in funcs:
        plan["joined hiredis"] = ("j([f(t) for t in p])", funcs["hiredis"],
                                  [(c, *a) for c, a in PIPELINE])
    try:
        from vorn.core.pipeline import encode_parts
    except ImportError:
        encode_parts = None
    if encode_parts is not None:
        if encode_parts(PIPELINE) != [expected]:
            raise SystemExit("encode_parts differs from encode_pipeline")
        plan["encode_parts"] = ("f(p)", encode_parts, PIPELINE)
    return {"name": "100 × set", "notes": [], "timers": {
        name: timeit.Timer(stmt, "f = _f; p = _p; j = b''.join", globals={"_f": f, "_p": p})
        for name, (stmt, f, p) in plan.items()}}


# --- requests in parts -----------------------------------------------------

PARTS_SIZES = [1 << 20, 16 << 20]


def parts_rows(funcs: dict[str, Any]) -> list[dict]:
    """encode_parts on one large set, against encode_command and redis-py's parts."""
    try:
        from vorn.core.pipeline import encode_parts
    except ImportError:
        return []
    rows = []
    for size in PARTS_SIZES:
        big = os.urandom(size)
        pairs = [("set", (KEY, big))]
        parts = encode_parts(pairs)
        if b"".join(parts) != funcs["vorn"]("set", (KEY, big)) or parts[1] is not big:
            raise SystemExit("encode_parts does not give encode_command's bytes with the value whole")
        plan = {
            "vorn": ("f(p)", encode_parts, pairs),
            "encode_command": ("f(c, a)", funcs["vorn"], ("set", (KEY, big))),
        }
        if "redis-py parts" in funcs:
            plan["redis-py parts"] = ("f(c, *a)", funcs["redis-py parts"], ("set", (KEY, big)))
        timers = {}
        for name, (stmt, f, p) in plan.items():
            c, a = (p if name != "vorn" else (p, None))
            timers[name] = timeit.Timer(stmt, "f = _f; p = _p; c = _c; a = _a",
                                        globals={"_f": f, "_p": p, "_c": c, "_a": a})
        rows.append({"name": f"set {human(size)}", "notes": [], "timers": timers})
    return rows


class Drain(threading.Thread):
    """Reads one end of a socket pair until it closes, counting the bytes."""

    def __init__(self, sock: socket.socket, keep: bool = False) -> None:
        super().__init__(daemon=True)
        self.sock, self.got, self.target = sock, 0, 0
        self.kept = bytearray() if keep else None
        self.ready = threading.Condition()

    def run(self) -> None:
        buf = bytearray(1 << 20)
        while n := self.sock.recv_into(buf):
            if self.kept is not None:
                self.kept += buf[:n]
            with self.ready:
                self.got += n
                if self.got >= self.target:
                    self.ready.notify()

    def expect(self, n: int) -> None:
        with self.ready:
            self.target = self.got + n

    def wait(self) -> None:
        with self.ready:
            self.ready.wait_for(lambda: self.got >= self.target)


END_TO_END_COUNT = 100


def end_to_end(funcs: dict[str, Any], rounds: int) -> dict | None:
    """100 × set of a 1 MiB value over a socket pair that a thread drains:
    each way of sending, timed from the first byte encoded to the last read."""
    try:
        from vorn import send_parts
        from vorn.core.pipeline import encode_parts
    except ImportError:
        return None
    big = os.urandom(1 << 20)
    command, args = "set", (KEY, big)
    encode = funcs["vorn"]

    def parts(sock: socket.socket) -> None:
        for _ in range(END_TO_END_COUNT):
            send_parts(sock, encode_parts([(command, args)]))

    def joined(sock: socket.socket) -> None:
        for _ in range(END_TO_END_COUNT):
            sock.sendall(encode(command, args))

    ways: dict[str, tuple[Callable, bytes]] = {
        "vorn send_parts(encode_parts)": (parts, encode(command, args)),
        "vorn sendall(encode_command)": (joined, encode(command, args)),
    }
    if "redis-py parts" in funcs:
        pack = funcs["redis-py parts"]

        def peer(sock: socket.socket) -> None:
            # as redis-py's connection sends a packed command
            for _ in range(END_TO_END_COUNT):
                for part in pack(command, *args):
                    sock.sendall(part)

        ways["redis-py parts, sendall each"] = (peer, b"".join(pack(command, *args)))

    # every way must deliver exactly its requests
    for name, (send, one) in ways.items():
        left, right = socket.socketpair()
        drain = Drain(right, keep=True)
        drain.start()
        send(left)
        left.close()
        drain.join()
        right.close()
        if drain.kept != one * END_TO_END_COUNT:
            raise SystemExit(f"end to end: {name} did not deliver its requests")

    seconds: dict[str, list[float]] = {name: [] for name in ways}
    left, right = socket.socketpair()
    drain = Drain(right)
    drain.start()
    names = list(ways)
    for r in range(rounds):
        for name in names[r % len(names):] + names[:r % len(names)]:
            send, one = ways[name]
            drain.expect(len(one) * END_TO_END_COUNT)
            start = time.perf_counter()
            send(left)
            drain.wait()
            seconds[name].append(time.perf_counter() - start)
    left.close()
    drain.join()
    right.close()
    return {name: END_TO_END_COUNT / statistics.median(v) for name, v in seconds.items()}


def send_rows(quick: bool) -> tuple[list[dict], list[str]]:
    """send_parts(encode_parts) against sendall(encode_command), with a sink
    in another process, over unix and TCP (benchmarks/send.py): the rows and
    their table."""
    try:
        spec = importlib.util.spec_from_file_location("_bench_send", Path(__file__).with_name("send.py"))
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
    except ImportError:
        return [], []
    rows = module.run(quick)
    return rows, module.table(rows)


def send_checks(rows: list[dict]) -> list[str]:
    if not rows:
        return ["n/a   send_parts against sendall (not measured)"]
    ratios = [r["ratio"] for r in rows]
    unix_mib = [r["ratio"] for r in rows if r["link"] == "unix" and r["size"] == 1 << 20]
    shown = ", ".join(f"{r['link']} {r['size']}: {r['ratio']:.2f}" for r in rows)
    return [f"{'PASS' if min(ratios) >= 0.97 else 'MISS'}  send_parts(encode_parts) >=0.97x "
            f"sendall(encode_command) at every size, unix and TCP: {shown}",
            f"{'PASS' if unix_mib and unix_mib[0] >= 1.1 else 'MISS'}  send_parts(encode_parts) >=1.1x "
            f"sendall(encode_command) at 1 MiB over unix: {', '.join(f'{v:.2f}' for v in unix_mib)}"]


def calibrate(timer: timeit.Timer, target: float) -> int:
    number = 1
    while True:
        if timer.timeit(number) >= target or number >= 1 << 24:
            return number
        number *= 4


def measure(rows: list[dict], repeat: int, target: float) -> None:
    """Fill row["ns"][encoder] with the median time per call over `repeat` rounds.

    Each round times every encoder once per row, in an order that rotates from
    round to round, so a burst of load elsewhere hits all of them alike.
    """
    for row in rows:
        row["number"] = {n: calibrate(t, target) for n, t in row["timers"].items()}
        row["samples"] = {n: [] for n in row["timers"]}
    for r in range(repeat):
        for row in rows:
            names = list(row["timers"])
            for name in names[r % len(names):] + names[:r % len(names)]:
                number = row["number"][name]
                row["samples"][name].append(row["timers"][name].timeit(number) / number * 1e9)
        print(f"  round {r + 1}/{repeat}", file=sys.stderr)
    for row in rows:
        row["ns"] = {n: statistics.median(v) for n, v in row["samples"].items()}


def read_rows(encode: Callable[..., bytes], readers: dict[str, Any], pack: Callable | None) -> tuple[list[dict], list[str]]:
    """One row per stream: each reader feeds the whole stream and reads every
    request, reusing one reader object. Each reader must first read back
    exactly the commands; hiredis reads them written as its own protocol."""
    rows, bad = [], []
    # every reader drains with gets(); "vorn for" is vorn drained by iteration
    loops = {"vorn for": "f(s)\nfor _ in r: pass"}
    for name, commands in READS:
        expected = [[c.encode(), *(a.encode() if isinstance(a, str) else a for a in args)] for c, args in commands]
        streams = {"vorn": b"".join(encode(c, a) for c, a in commands)}
        streams["reference"] = streams["vorn for"] = streams["vorn"]
        if pack is not None:
            streams["hiredis"] = b"".join(pack((c, *a)) for c, a in commands)
        row = {"name": name, "notes": [], "timers": {}, "bytes": {}}
        for reader_name, make in readers.items():
            stream = streams[reader_name]
            reader = make()
            reader.feed(stream)
            got = []
            while (request := reader.gets()) is not False:
                got.append(request)
            if got != expected:
                bad.append(f"{reader_name} on {name}")
            stmt = loops.get(reader_name, "f(s)\nwhile g() is not False: pass")
            row["timers"][reader_name] = timeit.Timer(
                stmt, "r = _make(); f = r.feed; g = r.gets; s = _s", globals={"_make": make, "_s": stream})
            row["bytes"][reader_name] = len(stream)
        rows.append(row)
    return rows, bad


def read_table(rows: list[dict], names: list[str]) -> list[str]:
    head = "| stream | " + " | ".join(
        f"{n} µs (MB/s)" if n == "vorn" else f"{n} µs (×vorn; MB/s)" for n in names) + " |"
    lines = [head, "|" + " --- |" * (len(names) + 1)]
    for row in rows:
        cells = []
        for n in names:
            ns = row["ns"].get(n)
            if ns is None:
                cells.append("–")
                continue
            rate = f"{row['bytes'][n] / ns * 1e3:,.0f}"
            if n == "vorn":
                cells.append(f"{ns / 1e3:,.2f} ({rate})")
            else:
                cells.append(f"{ns / 1e3:,.2f} ({ns / row['ns']['vorn']:.2f}×; {rate})")
        lines.append(f"| {row['name']} ({row['bytes']['vorn']:,} bytes) | " + " | ".join(cells) + " |")
    return lines


FAULTS = """
import os, resource, sys
from vorn.core.encode import encode_command
size = int(sys.argv[1])
args = ("user:1000", os.urandom(size))
copy_of = bytearray(encode_command("set", args))
call = {"vorn": lambda: encode_command("set", args), "copy": lambda: bytes(copy_of)}[sys.argv[2]]
minflt = lambda: resource.getrusage(resource.RUSAGE_SELF).ru_minflt
before = minflt(); call(); first = minflt() - before
before = minflt()
for _ in range(20):
    call()
print(first, (minflt() - before) / 20)
"""


def page_faults(encoder: str, size: int) -> tuple[int, float]:
    """Minor page faults of the first call in a fresh process, and per later call."""
    out = subprocess.run([sys.executable, "-c", FAULTS, str(size), encoder],
                         capture_output=True, text=True, check=True).stdout.split()
    return int(out[0]), float(out[1])


# --- report ----------------------------------------------------------------

def fmt_ns(ns: float) -> str:
    return f"{ns:,.0f}" if ns >= 100 else f"{ns:.1f}"


def table(rows: list[dict], names: list[str], notes: dict[str, int]) -> list[str]:
    head = "| workload | " + " | ".join(f"{n} ns" if n == "vorn" else f"{n} ns (×vorn)" for n in names) + " |"
    lines = [head, "|" + " --- |" * (len(names) + 1)]
    for row in rows:
        cells = []
        for n in names:
            ns = row["ns"].get(n)
            if ns is None:
                cells.append("–")
            elif n == "vorn" or "vorn" not in row["ns"]:
                cells.append(fmt_ns(ns))
            else:
                cells.append(f"{fmt_ns(ns)} ({ns / row['ns']['vorn']:.2f}×)")
        marks = "".join(f"<sup>{notes[t]}</sup>" for t in row["notes"])
        lines.append(f"| {row['name']}{marks} | " + " | ".join(cells) + " |")
    return lines


def machine() -> list[str]:
    cpu = "unknown CPU"
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    versions = []
    for dist in ("vorn", "hiredis", "redis"):
        try:
            versions.append(f"{dist} {importlib.metadata.version(dist)}")
        except importlib.metadata.PackageNotFoundError:
            pass
    return [
        f"- CPU: {cpu} ({os.cpu_count()} logical CPUs)",
        f"- Python: {platform.python_implementation()} {platform.python_version()} on {platform.platform()}",
        f"- Packages: {', '.join(versions) or 'none found'}",
        f"- Date: {datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d %H:%M} UTC",
    ]


def bar_checks(rows: dict[str, dict], sends: dict[str, float] | None) -> list[str]:
    """The lead's targets; information only, they do not affect the exit status."""
    def ratio(row: str, peer: str) -> float | None:
        ns = rows.get(row, {}).get("ns", {})
        return ns[peer] / ns["vorn"] if peer in ns and "vorn" in ns else None

    checks = []

    def check(label: str, values: list[float | None], ok: Callable[[float], bool]) -> None:
        if any(v is None for v in values) or not values:
            checks.append(f"n/a   {label} (not measured)")
            return
        shown = ", ".join(f"{v:.2f}" for v in values)
        checks.append(f"{'PASS' if all(ok(v) for v in values) else 'MISS'}  {label}: {shown}")

    small = ["get", "set", "mixed", "delete"]
    named = [name for name, _, _ in WORKLOADS]
    check("faster than hiredis on every workload (hiredis/vorn > 1)", [ratio(r, "hiredis") for r in named], lambda v: v > 1)
    check("faster than hiredis at every sweep point", [ratio(r, "hiredis") for r in rows if r.startswith("sweep")], lambda v: v > 1)
    check(">=2x hiredis on get/set/mixed/delete", [ratio(r, "hiredis") for r in small], lambda v: v >= 2)
    check(">=12x reference on get/set/mixed/delete", [ratio(r, "reference") for r in small], lambda v: v >= 12)
    check(">=15x redis-py on get/set/mixed/delete", [ratio(r, "redis-py") for r in small], lambda v: v >= 15)
    check(">=15x reference at 200 args", [ratio("200 args", "reference")], lambda v: v >= 15)
    copy = [ratio(r, "copy") for r in ("1 MiB bytes", "sweep 16 MiB bytes")]
    check("vorn <= 1.2x copy at 1 MiB and 16 MiB (vorn/copy)", [1 / v if v else None for v in copy], lambda v: v <= 1.2)
    text, plain = (rows.get(r, {}).get("ns", {}).get("vorn") for r in ("non-ASCII text", "set"))
    check("non-ASCII text <= 1.36x the ASCII set (non-ASCII/set)",
          [text / plain if text and plain else None], lambda v: v <= 1.36)
    for target in sorted({t for _, _, t in TEXTS}, reverse=True):
        labels = [name for name, _, t in TEXTS if t == target]
        check(f"long text: >={target:g}x str.encode at 4 KiB and 64 KiB ({', '.join(labels)})",
              [ratio(f"{name}, {size}", "str.encode") for name in labels for size, _ in TEXT_LENGTHS],
              lambda v, target=target: v >= target)
    check(">=3x joined encode_command on 100 × set", [ratio("100 × set", "joined encode_command")], lambda v: v >= 3)
    check(">=5x joined hiredis on 100 × set", [ratio("100 × set", "joined hiredis")], lambda v: v >= 5)
    parts = rows.get("100 × set", {}).get("ns", {})
    check("encode_parts <= 1.1x encode_pipeline on 100 × set (encode_parts/encode_pipeline)",
          [parts["encode_parts"] / parts["vorn"] if "encode_parts" in parts else None], lambda v: v <= 1.1)
    check("parts: >=50x encode_command on a 1 MiB set (encode_command/encode_parts)",
          [ratio("parts set 1 MiB", "encode_command")], lambda v: v >= 50)
    check("parts: >=3x redis-py's parts on a 1 MiB set (redis-py/encode_parts)",
          [ratio("parts set 1 MiB", "redis-py parts")], lambda v: v >= 3)
    # redis-py's packer copies no large value either, so its gap stays flat
    # with the size; the copy in encode_command is what grows.
    big, small = ratio("parts set 16 MiB", "encode_command"), ratio("parts set 1 MiB", "encode_command")
    check("parts: the gap to encode_command larger at 16 MiB than at 1 MiB (gap at 16 MiB / at 1 MiB)",
          [big / small if big and small else None], lambda v: v > 1)
    fastest = None
    if sends and len(sends) == 3:
        mine = sends["vorn send_parts(encode_parts)"]
        fastest = min(mine / v for n, v in sends.items() if not n.startswith("vorn send_parts"))
    check("end to end: send_parts(encode_parts) the fastest of the three "
          "(its requests/s over the next best's)", [fastest], lambda v: v > 1)

    def throughput(row: str, reader: str = "vorn") -> float | None:
        r = rows.get(f"read {row}")
        if not r or "hiredis" not in r["ns"]:
            return None
        return (r["bytes"][reader] / r["ns"][reader]) / (r["bytes"]["hiredis"] / r["ns"]["hiredis"])

    check("reader: >=1.5x hiredis's throughput in MB/s on 100 small set (vorn MB/s / hiredis MB/s)",
          [throughput("100 small set")], lambda v: v >= 1.5)
    check("reader, drained by a for loop: >=1.5x hiredis's MB/s on 100 small set",
          [throughput("100 small set", "vorn for")], lambda v: v >= 1.5)
    check("reader: >=1.5x hiredis's commands per second on 100 small set (hiredis time / vorn time)",
          [ratio("read 100 small set", "hiredis")], lambda v: v >= 1.5)
    check("reader: no slower than hiredis on a 1 MiB payload (hiredis time / vorn time)",
          [ratio("read 1 MiB payload", "hiredis")], lambda v: v >= 1)
    return checks


def plot(by_count: list[dict], by_size: list[dict], names: list[str], path: Path) -> bool:
    try:
        import matplotlib
    except ImportError:
        print("matplotlib is not installed: no plot written", file=sys.stderr)
        return False
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, (left, right) = plt.subplots(1, 2, figsize=(12, 5))
    for ax, rows, xs, xlabel in (
        (left, by_count, [len(r["args"]) for r in by_count], "arguments (short text keys)"),
        (right, by_size, [len(r["args"][1]) for r in by_size], "payload size (bytes)"),
    ):
        for name in names:
            ax.plot(xs, [r["ns"][name] for r in rows], marker="o", label=name)
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.set_xlabel(xlabel)
        ax.set_ylabel("ns per call")
        ax.grid(True, which="both", alpha=0.3)
        ax.legend()
    left.set_title("argument-count sweep")
    right.set_title("payload-size sweep")
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    return True


def aarch64_section() -> list[str]:
    """The aarch64 instruction counts, kept beside this script: they are counted
    under emulation by aarch64_instructions.sh, never timed, so a run here does
    not remake them."""
    path = Path(__file__).with_name("aarch64.md")
    return [*path.read_text().rstrip("\n").splitlines(), ""] if path.exists() else []


# --- main ------------------------------------------------------------------

def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="few repeats, small sweeps (for CI)")
    parser.add_argument("--out", type=Path, help="output directory (default docs/, or a temporary one with --quick)")
    parser.add_argument("--lean-reference", action="store_true",
                        help="time the plain join-based encoder (benchmarks/_reference.py) instead of tests/reference.py")
    parser.add_argument("--without-vorn", action="store_true", help="run even if vorn is not importable (development only)")
    parser.add_argument("--text-levels", action="store_true",
                        help="only text at every level of the text code: str.encode ÷ vorn, a table")
    parser.add_argument("--text-level-child", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--floors", action="store_true",
                        help="only the small calls against the fair floor, a table")
    opts = parser.parse_args()
    if opts.text_level_child:
        text_level_child(opts.quick)
        return 0
    if opts.text_levels:
        print("\n".join(text_levels(opts.quick)))
        return 0
    if opts.floors:
        from vorn.core.encode import encode_command
        bind = fair_floor()
        if not bind:
            return 2
        floors = floor_rows(encode_command, bind)
        measure(floors, 3 if opts.quick else 25, 0.002 if opts.quick else 0.008)
        print("\n".join(floor_table(floors)))
        return 0

    reference, reference_path = load_reference(opts.lean_reference)
    funcs: dict[str, Any] = {"reference": reference}
    try:
        from vorn.core.encode import encode_command
        funcs["vorn"] = encode_command
    except ImportError as exc:
        if not opts.without_vorn:
            print(f"cannot import vorn.core.encode ({exc}); build it first", file=sys.stderr)
            return 2
        print(f"vorn not importable ({exc}); timing without it", file=sys.stderr)
    for name, load in (("hiredis", lambda: __import__("hiredis").pack_command), ("redis-py", redis_py_packer),
                       # the same packer unjoined: past its cutoff, a large value is a part of its own
                       ("redis-py parts", redis_py_packer)):
        try:
            funcs[name] = load()
        except ImportError:
            print(f"{name} is not installed: left out (pip install hiredis redis)", file=sys.stderr)
    names = [n for n in ENCODERS if n in funcs or n == "copy"]

    readers: dict[str, Any] = {}
    wire_reference = load_wire_reference()
    readers["reference"] = wire_reference.RequestReader
    pack = None
    try:
        from vorn.core.wire import RequestReader
        readers = {"vorn": RequestReader, "vorn for": RequestReader, **readers}
    except ImportError as exc:
        if not opts.without_vorn:
            print(f"cannot import vorn.core.wire ({exc}); build it first", file=sys.stderr)
            return 2
    if "hiredis" in funcs:
        import hiredis
        readers["hiredis"] = hiredis.Reader
        pack = hiredis.pack_command
    reader_names = [n for n in READERS if n in readers]

    by_count, by_size = sweeps(opts.quick)
    inputs = WORKLOADS + [(f"sweep {name}", c, a) for name, c, a in by_count + by_size]

    # Identical bytes first: a fast encoder that is wrong is not worth timing.
    example = reference("delete", ("key", b"", 7, True))
    bad = [] if example == b"3\ndel\n3\nkey\n0\n\n1\n7\n4\nTrue\n\n" else ["reference: documented example"]
    rows = []
    for name, command, args in inputs:
        expected = reference(command, args)
        if "vorn" in funcs and funcs["vorn"](command, args) != expected:
            bad.append(name)
        rows.append({"name": name, "command": command, "args": args,
                     "notes": peer_input(command, args)[2],
                     "timers": timers(command, args, expected, funcs)})
    if bad:
        print(f"vorn and the reference ({reference_path}) differ on: {', '.join(bad)}", file=sys.stderr)
        return 1
    print(f"vorn and reference agree on all {len(inputs)} inputs", file=sys.stderr)
    reads: list[dict] = []
    if "vorn" in readers:
        reads, bad = read_rows(funcs["vorn"], readers, pack)
        if bad:
            print(f"readers that do not read back the commands: {', '.join(bad)}", file=sys.stderr)
            return 1
        print(f"{', '.join(reader_names)} read back all {len(reads)} streams", file=sys.stderr)

    pipeline = pipeline_row(funcs) if "vorn" in funcs else None
    pipelines = [pipeline] if pipeline else []
    parts = parts_rows(funcs) if "vorn" in funcs else []
    texts = text_rows(funcs["vorn"]) if "vorn" in funcs else []
    bind = fair_floor() if "vorn" in funcs else None
    floors = floor_rows(funcs["vorn"], bind) if bind else []

    repeat, target = (3, 0.002) if opts.quick else (25, 0.008)
    measure(rows + pipelines + parts + reads + texts + floors, repeat, target)
    sends = end_to_end(funcs, 3 if opts.quick else 15) if "vorn" in funcs else None
    send_table, send_table_lines = send_rows(opts.quick) if "vorn" in funcs else ([], [])

    faults = {n: page_faults(n, 16 << 20) for n in ("vorn", "copy") if "vorn" in funcs}
    fault_line = ("Minor page faults for a 16 MiB payload (first call in a fresh process; "
                  f"then mean per call over 20 more): "
                  + "; ".join(f"{n} {first}, then {later:.1f}" for n, (first, later) in faults.items()) + ".")

    scratch = opts.quick and not opts.out
    out = opts.out or (Path(tempfile.mkdtemp(prefix="vorn-bench-")) if scratch else ROOT / "docs")
    if scratch:
        # A quick run only shows that the report can be written: remove it at exit.
        atexit.register(shutil.rmtree, out, ignore_errors=True)
    out.mkdir(parents=True, exist_ok=True)
    footnotes: dict[str, int] = {}
    for row in rows:
        for note in row["notes"]:
            footnotes.setdefault(note, len(footnotes) + 1)
    named, swept = rows[:len(WORKLOADS)], rows[len(WORKLOADS):]
    for row in swept:
        row["name"] = row["name"].removeprefix("sweep ")
    checks = bar_checks({r["name"]: r for r in named + pipelines}
                        | {f"sweep {r['name']}": r for r in swept}
                        | {f"read {r['name']}": r for r in reads}
                        | {f"parts {r['name']}": r for r in parts}
                        | {r["name"]: r for r in texts}, sends) + send_checks(send_table)
    parts_names = list(parts[0]["timers"]) if parts else []
    send_lines = []
    if sends:
        mine = sends["vorn send_parts(encode_parts)"]
        send_lines = ["| way of sending | requests/s (send_parts(encode_parts)'s ×) |", "| --- | --- |"]
        send_lines += [f"| {name} | {rate:,.0f}" + ("" if rate == mine else f" ({mine / rate:.2f}×)") + " |"
                       for name, rate in sends.items()]
    pipeline_names = list(pipeline["timers"]) if pipeline else []

    plotted = plot(swept[:len(by_count)], swept[len(by_count):], names, out / "sweeps.png")
    cmd = " ".join(["python benchmarks/run.py", *sys.argv[1:]])
    md = [
        "# Encoder benchmarks",
        "",
        f"Made by `{cmd}`; median of {repeat} interleaved rounds, time per call in nanoseconds, "
        "and in brackets each one's time divided by vorn's (above 1 means vorn is faster). "
        "Absolute times move with the machine and its load; the ratios, from interleaved rounds, are steadier.",
        "",
        *machine(),
        "",
        "Encoders: `vorn` is `vorn.core.encode.encode_command`; `reference` is the pure-Python "
        f"encoder of the same format (`{reference_path.relative_to(ROOT)}`); `hiredis` is "
        "`hiredis.pack_command` (C, another protocol); `redis-py` is redis-py's pure-Python "
        "command packer joined into one `bytes`; `copy` is `bytes(bytearray)` of the request's size, "
        "one allocation and one copy.",
        "",
        "## Workloads",
        "",
        *table(named, names, footnotes),
        "",
        "## Argument-count and payload-size sweeps",
        "",
        *table(swept, names, footnotes),
        "",
        *[f"<sup>{i}</sup> {note}." for note, i in footnotes.items()],
        "",
        "## Pipelines",
        "",
        "`vorn` is `vorn.core.pipeline.encode_pipeline(pairs)`; the others join one request per "
        "command with `b\"\".join`.",
        "",
        *(table(pipelines, pipeline_names, footnotes) if pipelines else ["(vorn.core.pipeline not built)"]),
        "",
        "## Requests in parts",
        "",
        "`vorn` is `vorn.core.pipeline.encode_parts([(\"set\", (key, value))])`, whose list holds the value "
        "itself; `encode_command` copies the value into one request; `redis-py parts` is redis-py's packer "
        "without the join, which also returns a large value as a part of its own (its protocol, not vorn's).",
        "",
        *(table(parts, parts_names, footnotes) if parts else ["(vorn.core.pipeline not built)"]),
        "",
        f"End to end: {END_TO_END_COUNT} × `set` of a 1 MiB value written to one end of a "
        "`socket.socketpair()` while a thread reads the other, timed until the reader has every byte; "
        "median requests per second over interleaved rounds. `send_parts(encode_parts)` sends each "
        "request's parts with `vorn.send_parts`; `sendall(encode_command)` sends one joined request; "
        "redis-py's parts are sent with one `sendall` each, as its connection does.",
        "",
        *(send_lines or ["(not measured)"]),
        "",
        "`send_parts` against `sendall`, with the sink in another process (`benchmarks/send.py`): "
        "`set` of a value of each size, sent as `vorn.send_parts(sock, encode_parts(commands))` or "
        "as `sock.sendall(encode_command(command, args))`, over a unix socket pair and over TCP "
        "loopback; a round ends when the sink has read every byte, and the ratio is the median over "
        "adjacent pairs of rounds (above 1: send_parts is faster).",
        "",
        *(send_table_lines or ["(not measured)"]),
        "",
        "## Small calls against two floors",
        "",
        "`fair floor` is a C function with `encode_command`'s calling convention (`METH_VARARGS | "
        "METH_KEYWORDS`, two positional arguments) that returns a new `bytes` object of the request's "
        "size and does nothing else (`benchmarks/_floor.c`, compiled by this script); `copy` is "
        "`bytes(bytearray)` of the request, as above.",
        "",
        *(floor_table(floors) if floors else ["(no C compiler: the fair floor was not built)"]),
        "",
        "![ns per call in the two sweeps, log-log](sweeps.png)" if plotted else "(no plot: matplotlib missing)",
        "",
        fault_line,
        "",
        "## Readers",
        "",
        "Each reader is fed one whole stream and reads every request out of it, reusing one reader "
        "object; time per stream in microseconds, each one's time divided by vorn's, and the "
        "stream's bytes per second (MB/s) in that reader's own protocol. `vorn` is "
        "`vorn.core.wire.RequestReader` drained by calling `gets()` until it returns `False`, as "
        "every reader here is; `vorn for` is the same drained by a `for` loop over the reader; "
        "`reference` the pure-Python reader "
        "(`tests/wire_reference.py`, the module before it became native); `hiredis` is `hiredis.Reader` "
        "reading the same commands written by `hiredis.pack_command` (arrays of bulk strings, a longer "
        "stream than vorn's).",
        "",
        *read_table(reads, reader_names),
        "",
        "## Long text",
        "",
        "One `str` argument of `set` (key `user:1000`), 4,096 and 65,536 characters of it, timed against "
        "`str.encode(\"utf-8\")` of the same `str` in the same rounds; MB/s is UTF-8 bytes of the text "
        "per second.",
        "",
        *(text_table(texts) if texts else ["(vorn not built)"]),
        "",
        *aarch64_section(),
        "## Targets",
        "",
        "```",
        *checks,
        "```",
        "",
    ]
    (out / "benchmarks.md").write_text("\n".join(md))

    print("\n".join(table(named, names, footnotes) + [""] + table(swept, names, footnotes)))
    if pipelines:
        print("\n" + "\n".join(table(pipelines, pipeline_names, footnotes)))
    if parts:
        print("\n" + "\n".join(table(parts, parts_names, footnotes)))
    if send_lines:
        print("\n" + "\n".join(send_lines))
    if send_table_lines:
        print("\n" + "\n".join(send_table_lines))
    if reads:
        print("\n" + "\n".join(read_table(reads, reader_names)))
    if texts:
        print("\n" + "\n".join(text_table(texts)))
    print("\n" + fault_line)
    print(f"\nwrote {out / 'benchmarks.md'}" + (f" and {out / 'sweeps.png'}" if plotted else "")
          + (" (removed at exit)" if scratch else ""))
    if floors:
        print("\n" + "\n".join(floor_table(floors)))
    print("\n" + "\n".join(checks) + ("\n(quick run: figures are rough)" if opts.quick else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())
