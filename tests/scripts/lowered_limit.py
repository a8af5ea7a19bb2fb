"""While a str subclass's encode waits, another thread lowers the recursion limit
to the caller's depth. Prints, for each item after it, what the call ended in."""

import sys, threading, time
from vorn.core.encode import encode_command


from tests.usertypes import Int, Text


def attempt(item):
    go, lowered = threading.Lock(), threading.Lock()
    go.acquire()
    lowered.acquire()
    state = {"done": False, "restored": False, "limit": 0}
    old = sys.getrecursionlimit()

    def helper():
        go.acquire()  # the caller now waits in lowered.acquire()
        sys.setrecursionlimit(state["limit"])
        lowered.release()
        sys.setswitchinterval(0.001)
        while not state["done"]:
            time.sleep(0)
        sys.setrecursionlimit(old)
        state["restored"] = True

    class LowersLimit(str):
        def encode(self, encoding):
            threading.Thread(target=helper).start()
            go.release()
            lowered.acquire()  # back with the limit at the caller's own depth
            return b"u"

    def outer():
        # the lowest limit this frame could set itself: its depth as the guard counts it
        limit = 1
        while True:
            try:
                sys.setrecursionlimit(limit)
                break
            except RecursionError:
                limit += 1
        sys.setrecursionlimit(old)
        state["limit"] = limit
        sys.setswitchinterval(10.0)  # no switch before the caller blocks
        try:
            encode_command(None, ("checked", LowersLimit("x"), item))
            result = "returned"
        except RecursionError:
            result = "RecursionError"
        except TypeError:  # the None command, once every item converted
            result = "TypeError"
        state["done"] = True
        while not state["restored"]:  # no call may be made before
            pass
        return result

    def deep(n):  # deeper than the helper thread ever is
        return deep(n - 1) if n else outer()

    return deep(60)


print(*[attempt(item) for item in ("fast", Text("twin"), 7, Int(7), True, b"bytes")])
