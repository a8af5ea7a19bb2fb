"""A blocking client: a pipeline in one bytes object, then requests in parts.

    python examples/blocking_client.py [PORT]

It connects to 127.0.0.1:PORT (7000 by default), where
examples/blocking_server.py listens.
"""

import socket
import sys

from vorn import encode_parts, encode_pipeline, send_parts

# A large value: encode_parts passes it to the kernel as it is, uncopied.
PHOTO = bytes(range(256)) * 4096  # 1 MiB


def main() -> None:
    port = int(sys.argv[1]) if len(sys.argv) > 1 else 7000
    with socket.create_connection(("127.0.0.1", port)) as sock:
        # Small requests: one bytes object, sent with sendall.
        sock.sendall(encode_pipeline([("set", ("greeting", "hello")), ("get", ("greeting",))]))
        # A large value: a list of parts, sent with sendmsg by send_parts.
        send_parts(sock, encode_parts([("set", ("photo", PHOTO)), ("delete", ("greeting",))]))


if __name__ == "__main__":
    main()
