#!/usr/bin/env python3
"""send_parts(encode_parts(...)) against sendall(encode_command(...)), end to end.

    python benchmarks/send.py [--quick] [--sizes 1024,8192] [--links unix,tcp]
                              [--cutoff N] [--sink-cpu CPU]

For each link (a unix socket pair, a TCP connection over loopback) and each
value size, a sink in another process reads the other end. One round sends
the same `set` request some number of times, one way or the other, and ends
when the sink has read every byte and said so; rounds alternate between the
two ways and the ratio of each adjacent pair of rounds is kept. Printed per
row: the median of those ratios (above 1: send_parts is faster) and their
spread. `--cutoff` gives encode_parts' cutoff (default: its own), so the
same run can choose one; `--sink-cpu` pins the sink to one CPU.
"""
from __future__ import annotations

import argparse
import os
import socket
import statistics
import subprocess
import sys
import time
from collections.abc import Callable

from vorn import send_parts
from vorn.core.encode import encode_command
from vorn.core.pipeline import encode_parts

KEY = "user:1000"
SIZES = [1 << 10, 8 << 10, 64 << 10, 1 << 20, 16 << 20]
LINKS = ["unix", "tcp"]
# Per round, whatever the size: short values make many requests. Rounds are
# short and many so that the two rounds of a pair meet the same load on a
# shared machine, and the median of their ratios settles: with 25 rounds of
# 64 MiB, the rows where both ways cost the same (1 KiB) moved from 0.96 to
# 1.03 between runs of the same code.
ROUND_BYTES = 16 << 20
ROUNDS = 100

# The sink: reads `total` bytes per round from the socket it inherits, then
# answers one byte, until the sender closes its end.
SINK = r"""
import os, socket, sys
fd, total, cpu = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
if cpu >= 0:
    os.sched_setaffinity(0, {cpu})
sock = socket.socket(fileno=fd)
buf = bytearray(1 << 20)
left = total
while n := sock.recv_into(buf):
    left -= n
    while left <= 0:
        sock.sendall(b"k")
        left += total
"""


def link_pair(link: str) -> tuple[socket.socket, socket.socket]:
    if link == "unix":
        return socket.socketpair()
    with socket.create_server(("127.0.0.1", 0)) as server:
        near = socket.create_connection(server.getsockname())
        far, _ = server.accept()
    for sock in (near, far):
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return near, far


def ways(size: int, count: int, cutoff: int | None) -> dict[str, Callable[[socket.socket], None]]:
    value = os.urandom(size)
    command, args = "set", (KEY, value)
    commands = [(command, args)]  # made once, as args is for encode_command

    def parts(sock: socket.socket) -> None:
        for _ in range(count):
            send_parts(sock, encode_parts(commands))

    def parts_cut(sock: socket.socket) -> None:
        for _ in range(count):
            send_parts(sock, encode_parts(commands, cutoff=cutoff))

    def joined(sock: socket.socket) -> None:
        for _ in range(count):
            sock.sendall(encode_command(command, args))

    return {"send_parts": parts if cutoff is None else parts_cut, "sendall": joined}


def interleaved(link: str, ways: dict[str, Callable[[socket.socket], None]], round_bytes: int,
                rounds: int, sink_cpu: int) -> dict[str, list[float]]:
    """Seconds per round of each way (each sends `round_bytes` bytes), in
    rounds that alternate the order of the ways, each timed until the sink
    in another process has read every byte."""
    near, far = link_pair(link)
    sink = subprocess.Popen([sys.executable, "-c", SINK, str(far.fileno()), str(round_bytes), str(sink_cpu)],
                            pass_fds=[far.fileno()])
    far.close()
    names = list(ways)
    try:
        def timed(name: str) -> float:
            start = time.perf_counter()
            ways[name](near)
            if near.recv(1) != b"k":
                raise SystemExit(f"{link}: the sink went away")
            return time.perf_counter() - start

        for name in names:  # warm up every way, and the sink
            timed(name)
        seconds: dict[str, list[float]] = {name: [] for name in names}
        for r in range(rounds):
            for name in names[r % len(names):] + names[:r % len(names)]:
                seconds[name].append(timed(name))
    finally:
        near.close()
        sink.wait()
    return seconds


def pair_ratios(slow: list[float], fast: list[float]) -> dict:
    """The median and range of slow/fast over the rounds, pair by pair."""
    ratios = [s / f for s, f in zip(slow, fast)]
    return {"ratio": statistics.median(ratios), "low": min(ratios), "high": max(ratios)}


def measure(link: str, size: int, rounds: int, round_bytes: int, cutoff: int | None,
            sink_cpu: int) -> dict:
    """One row: sendall's time over send_parts', round by round."""
    one = len(encode_command("set", (KEY, bytes(size))))
    count = max(1, round_bytes // one)
    seconds = interleaved(link, ways(size, count, cutoff), count * one, rounds, sink_cpu)
    return {"link": link, "size": size, "requests": count,
            "rate": count / statistics.median(seconds["send_parts"]),
            **pair_ratios(seconds["sendall"], seconds["send_parts"])}


def human(n: int) -> str:
    return f"{n >> 20} MiB" if n >= 1 << 20 else f"{n >> 10} KiB"


def check_delivery() -> None:
    """Both ways must deliver exactly the same bytes before either is timed."""
    near, far = socket.socketpair()
    with near, far:
        far.settimeout(10)
        for name, send in ways(20_000, 3, None).items():
            got = bytearray()
            send(near)
            while len(got) < 3 * len(encode_command("set", (KEY, bytes(20_000)))):
                got += far.recv(1 << 16)
            if name == "send_parts":
                expected = bytes(got)
            elif got != expected:
                raise SystemExit("send_parts and sendall sent different bytes")


def run(quick: bool, sizes: list[int] = SIZES, links: list[str] = LINKS, cutoff: int | None = None,
        sink_cpu: int = -1) -> list[dict]:
    check_delivery()
    rounds, round_bytes = (3, 4 << 20) if quick else (ROUNDS, ROUND_BYTES)
    return [measure(link, size, rounds, max(round_bytes, 2 * size), cutoff, sink_cpu)
            for link in links for size in sizes]


def table(rows: list[dict]) -> list[str]:
    lines = ["| link | value | requests per round | send_parts requests/s | sendall time ÷ send_parts time "
             "(median, range) |", "| --- | --- | --- | --- | --- |"]
    lines += [f"| {r['link']} | {human(r['size'])} | {r['requests']:,} | {r['rate']:,.0f} | "
              f"{r['ratio']:.2f} ({r['low']:.2f}–{r['high']:.2f}) |" for r in rows]
    return lines


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="few, short rounds")
    parser.add_argument("--sizes", help="comma-separated value sizes in bytes")
    parser.add_argument("--links", help="comma-separated: unix, tcp")
    parser.add_argument("--cutoff", type=int, help="encode_parts' cutoff (default: its own)")
    parser.add_argument("--sink-cpu", type=int, default=-1, help="pin the sink process to this CPU")
    opts = parser.parse_args()
    sizes = [int(s) for s in opts.sizes.split(",")] if opts.sizes else SIZES
    links = opts.links.split(",") if opts.links else LINKS
    print("\n".join(table(run(opts.quick, sizes, links, opts.cutoff, opts.sink_cpu))))
    return 0


if __name__ == "__main__":
    sys.exit(main())
