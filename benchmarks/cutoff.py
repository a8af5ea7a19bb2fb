#!/usr/bin/env python3
"""Where passing a bytes payload whole starts to beat copying it, end to end.

    python benchmarks/cutoff.py [--sizes 1024,4096,8192] [--links unix,tcp]
                                [--counts 1,10,100] [--quick] [--sink-cpu CPU]

For pipelines of 1, 10 and 100 `set` commands whose values have SIZE bytes,
sends send_parts(encode_parts(pairs)) to a sink in another process, once
with every value passed whole (cutoff=0) and once with all of it joined into
one part, over a unix socket pair and over TCP loopback. A round ends when
the sink has read every byte, so the time counts the copies, the system
calls and the wait for the reader; rounds alternate between the two ways.
Printed: the median over pairs of rounds of joined time / whole time, and
its range. Below 1, copying the values is faster: the cutoff belongs at the
size where the ratio passes 1.
"""
from __future__ import annotations

import argparse
import importlib.util
import os
import socket
import sys
from collections.abc import Callable
from pathlib import Path

from vorn import send_parts
from vorn.core.pipeline import encode_parts, encode_pipeline

NEVER = 1 << 62


def load_send() -> object:
    spec = importlib.util.spec_from_file_location("_bench_send", Path(__file__).with_name("send.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="1024,2048,4096,8192,12288,16384,32768")
    parser.add_argument("--links", default="unix,tcp")
    parser.add_argument("--counts", default="1,10,100")
    parser.add_argument("--quick", action="store_true", help="few, short rounds")
    parser.add_argument("--sink-cpu", type=int, default=-1, help="pin the sink process to this CPU")
    opts = parser.parse_args()
    bench = load_send()
    rounds, round_bytes = (3, 4 << 20) if opts.quick else (21, 32 << 20)
    print("| link | commands | value | joined time ÷ whole time (median, range) |")
    print("| --- | --- | --- | --- |")
    for link in opts.links.split(","):
        for n in map(int, opts.counts.split(",")):
            for size in map(int, opts.sizes.split(",")):
                pairs = [("set", (f"key:{i}", os.urandom(size))) for i in range(n)]
                one = len(encode_pipeline(pairs))
                reps = max(1, round_bytes // one)

                def way(cutoff: int) -> Callable[[socket.socket], None]:
                    def send(sock: socket.socket) -> None:
                        for _ in range(reps):
                            send_parts(sock, encode_parts(pairs, cutoff=cutoff))
                    return send

                seconds = bench.interleaved(link, {"whole": way(0), "joined": way(NEVER)}, reps * one,
                                            rounds, opts.sink_cpu)
                r = bench.pair_ratios(seconds["joined"], seconds["whole"])
                print(f"| {link} | {n} | {size:,} B | {r['ratio']:.2f} ({r['low']:.2f}–{r['high']:.2f}) |",
                      flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
