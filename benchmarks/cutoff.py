#!/usr/bin/env python3
"""Where passing a bytes payload whole starts to beat copying it.

    python benchmarks/cutoff.py [SIZES]     # e.g. 1024,4096,8192,16384

For pipelines of 1, 10 and 100 `set` commands whose values have SIZE bytes,
sends encode_parts(pairs) with send_parts on a socketpair that a child process
drains, once with every value passed whole (cutoff=0) and once with all of it
joined into one part, and prints the sender's CPU time per command (the
process's user and system time, which counts the kernel's copies and not the
wait for the reader). The median of interleaved rounds is kept; a ratio
joined/whole below 1 means that copying the value is cheaper.
"""
from __future__ import annotations

import os
import socket
import statistics
import sys
import time

from vorn import send_parts
from vorn.core.pipeline import encode_parts

NEVER = 1 << 62


def main() -> int:
    sizes = [int(s) for s in (sys.argv[1] if len(sys.argv) > 1 else
                              "1024,2048,4096,8192,12288,16384,32768").split(",")]
    left, right = socket.socketpair()
    pid = os.fork()
    if pid == 0:
        left.close()
        buf = bytearray(1 << 20)
        while right.recv_into(buf):
            pass
        os._exit(0)
    right.close()

    def run(pairs: list, cutoff: int, reps: int) -> float:
        start = time.process_time()
        for _ in range(reps):
            send_parts(left, encode_parts(pairs, cutoff=cutoff))
        return (time.process_time() - start) / reps / len(pairs) * 1e9

    for n in (1, 10, 100):
        print(f"pipelines of {n} set: sender CPU ns per command")
        for size in sizes:
            pairs = [("set", (f"key:{i}", os.urandom(size))) for i in range(n)]
            reps = max(20, 4_000_000 // (size * n + 1000))
            times: dict[str, list[float]] = {"whole": [], "joined": []}
            for r in range(15):
                order = [("whole", 0), ("joined", NEVER)]
                for name, cutoff in order[r % 2:] + order[:r % 2]:
                    times[name].append(run(pairs, cutoff, reps))
            whole, joined = (statistics.median(times[k]) for k in ("whole", "joined"))
            print(f"  {size:>7,} B  whole {whole:>9,.0f}  joined {joined:>9,.0f}  "
                  f"joined/whole {joined / whole:.2f}")
    left.close()
    os.waitpid(pid, 0)
    return 0


if __name__ == "__main__":
    sys.exit(main())
