"""Calls nested through a str subclass's encode, the recursion limit out of the way:

    python -m tests.scripts.nesting LEVELS

Prints the levels reached and whether the request is right, or RecursionError."""

import sys
from vorn.core.encode import encode_command

LEVELS = int(sys.argv[1])
sys.setrecursionlimit(10**6)
left = LEVELS

class Nest(str):
    def encode(self, encoding):
        global left
        left -= 1
        if left == 0:
            return b"end"
        return encode_command("n", (self,))

try:
    request = encode_command("n", (Nest("x"),))
except RecursionError:
    print("RecursionError")
else:
    payload = b"end"
    for _ in range(LEVELS - 1):
        payload = b"1\nn\n%d\n%s\n\n" % (len(payload), payload)
    print("levels", LEVELS - left, request == b"1\nn\n%d\n%s\n\n" % (len(payload), payload))
