"""Executes hundreds of fresh encode module objects and drops as many unexecuted:
prints, as JSON, what each round left in the reference or block totals and in
the counts of the interned names the module holds."""

import gc, importlib.util, json, sys
spec = importlib.util.find_spec("vorn.core.encode")
N = 300
# Made before any is executed, so each is a fresh module object.
fresh = [importlib.util.module_from_spec(spec) for _ in range(4 * N + 2)]
total = sys.gettotalrefcount if hasattr(sys, "gettotalrefcount") else sys.getallocatedblocks
# The interned names the module holds: a reference taken again per module
# object shows here even where the total above does not count it.
names = [sys.intern(n) for n in ("command", "args", "vorn.core.encode", "delete", "del", "encode")]

def counter():
    return [total(), *map(sys.getrefcount, names)]

def executed(n):
    # Each object executed becomes the process's module, and the one before
    # it is let go: only the objects themselves are freed, as when dropped.
    gc.collect()
    before = counter()
    for _ in range(n):
        module = fresh.pop()
        spec.loader.exec_module(module)
        if module.encode_command("delete", (b"k", "v", 7)) != b"3\ndel\n1\nk\n1\nv\n1\n7\n\n":
            raise AssertionError("wrong request")
        del module
    gc.collect()
    return [a - b for a, b in zip(counter(), before)]

def dropped(n):
    gc.collect()
    before = counter()
    for _ in range(n):
        del fresh[-1]
    gc.collect()
    return [a - b for a, b in zip(counter(), before)]

executed(2)  # the first makes the constants
print(json.dumps([[a - b for a, b in zip(executed(N), dropped(N))] for _ in range(2)]))
