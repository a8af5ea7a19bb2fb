"""Once str's own encode is patched, exact str, int and bool items look encode
up afresh; bytes and subclasses are unaffected. Prints what it saw."""

import ctypes
import gc

from tests import reference
from tests.usertypes import Text
from vorn.core.encode import encode_command

items = ("abc", "caf\xe9", "\U0001f600", 7, -(2**63), 2**70, True, False, b"raw", Text("t"))
before = encode_command("set", items)
assert before == reference.encode_command("set", items)

# Patch str's own dictionary, as only C code can, and tell the type cache.
real = gc.get_referents(str.__dict__)[0]
builtin = real["encode"]
calls = []

def encode(self, *args):
    calls.append(str.__str__(self))
    return b"<" + builtin(self, *args) + b">"

real["encode"] = encode
ctypes.pythonapi.PyType_Modified(ctypes.py_object(str))
try:
    mine = encode_command("set", items)
    print(calls)
    print(mine == reference.encode_command("set", items), mine.count(b"<"))
    real["encode"] = lambda self, *args: None
    ctypes.pythonapi.PyType_Modified(ctypes.py_object(str))
    try:
        encode_command("set", ("abc",))
    except TypeError as exc:
        print(exc)
finally:
    real["encode"] = builtin
    ctypes.pythonapi.PyType_Modified(ctypes.py_object(str))
print(encode_command("set", items) == before)
