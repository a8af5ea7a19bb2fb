"""Where a call, nested in str() of ever more exceptions, first fails to convert:

    python -m tests.scripts.depth '["\"k\"", "Text(\"k\")", ...]'

Prints, as JSON, each item's least failing depth and its outcome there."""

import json, sys
from vorn.core.encode import encode_command

from tests.usertypes import Int, Text  # noqa: F401  named by the items in argv

class Probe:
    # Its str() makes the call, nested as deep as the exceptions around it.
    def __init__(self, item):
        self.item, self.outcome = item, None

    def __str__(self):
        try:
            encode_command(None, (self.item,))
        except TypeError:  # the None command, refused once every item converted
            self.outcome = "converted"
        except RecursionError as exc:
            self.outcome = str(exc)
        return ""

def outcome(item, depth):
    probe = nested = Probe(item)
    for _ in range(depth):
        nested = Exception(nested)  # str() of it is one more check, then str() of its argument
    try:
        str(nested)
    except RecursionError:
        pass
    return probe.outcome  # None if the call was never reached

def first_failure(item, below=None):
    # the least nesting at which the call does not convert, and what it ends
    # in; searched below a depth known to fail, if given, from near it
    if below is None:
        converts, fails = 0, 1
        while outcome(item, fails) == "converted":
            converts, fails = fails, fails * 2
    else:
        converts, fails = max(0, below - 64), below
        if outcome(item, converts) != "converted":
            converts = 0
    while fails - converts > 1:
        middle = (converts + fails) // 2
        if outcome(item, middle) == "converted":
            converts = middle
        else:
            fails = middle
    return [fails, outcome(item, fails)]

bytes_end = first_failure(b"x")
print(json.dumps({"bytes": bytes_end, **{item: first_failure(eval(item), bytes_end[0]) for item in json.loads(sys.argv[1])}}))
