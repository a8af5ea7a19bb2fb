"""The stack a level of nesting takes: through the interpreter's own str(), and
through encode_command. Prints both, in bytes, as JSON."""

import json
from vorn.core.encode import encode_command


def stack_pointer():
    # this thread's stack pointer as the kernel saw it when read() began
    with open("/proc/self/syscall") as f:
        return int(f.read().split()[-2], 16)


class Own:
    # the interpreter's own nesting: str() of an object whose __str__ calls str()
    def __init__(self, n):
        self.n = n

    def __str__(self):
        global bottom
        if self.n:
            return str(Own(self.n - 1))
        bottom = stack_pointer()
        return ""


class Nest(str):
    def encode(self, encoding):
        global bottom
        if self.n:
            return encode_command("n", (nest(self.n - 1),))
        bottom = stack_pointer()
        return b""


def nest(n):
    text = Nest("x")
    text.n = n
    return text


def per_level(start):
    start(0)
    top = bottom
    start(100)
    return (top - bottom) / 100


print(json.dumps([per_level(lambda n: str(Own(n))),
                  per_level(lambda n: encode_command("n", (nest(n),)))]))
