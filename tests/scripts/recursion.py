"""Unbounded recursion through encode_command, beside the interpreter's own:

    python -m tests.scripts.recursion "Loop('a')"|"LoopNumber(7)" LIMIT

Prints the message of each RecursionError."""

import sys
from vorn.core.encode import encode_command

class Loop(str):
    def encode(self, *args):
        return encode_command("again", (b"x", self))

class LoopNumber(int):
    def __str__(self):
        encode_command("again", (self,))
        return "1"

class Own:
    # the interpreter's own unbounded nesting through C: str() calling str()
    def __str__(self):
        return str(self)

sys.setrecursionlimit(int(sys.argv[2]))
try:
    str(Own())
except RecursionError as exc:
    print(exc)
item = eval(sys.argv[1])  # "Loop('a')" or "LoopNumber(7)"
try:
    encode_command("start", (item,))
except RecursionError as exc:
    print(exc)
