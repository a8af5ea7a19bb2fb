"""A blocking server that reads requests with vorn's RequestReader and prints them.

    python examples/blocking_server.py [--once] [PORT]

It listens on 127.0.0.1:PORT (7000 by default; 0 picks a free port) and says
where on its first line, then prints each request as it is complete, one a
line. A connection that sends a malformed stream is closed; with --once the
server stops after its first connection.
"""

import argparse
import socket

from vorn import ProtocolError, RequestReader

# Limits for input from the network: no payload above 16 MiB, no request of
# more than 1,024 blocks.
MAX_PAYLOAD = 16 << 20
MAX_BLOCKS = 1024


def shown(payload: bytes) -> str:
    """A payload as a line shows it: short ones as text, long ones by their size."""
    if len(payload) > 40:
        return f"<{len(payload)} bytes>"
    return payload.decode("utf-8", "backslashreplace")


def serve(conn: socket.socket) -> None:
    reader = RequestReader(max_payload=MAX_PAYLOAD, max_blocks=MAX_BLOCKS)
    try:
        while data := conn.recv(65536):
            reader.feed(data)
            for request in reader:
                print(" ".join(map(shown, request)), flush=True)
        reader.finish()  # the peer closed between requests, not inside one
    except ProtocolError as exc:
        print(f"closing the connection at offset {exc.offset}: {exc}", flush=True)


def main() -> None:
    parser = argparse.ArgumentParser(description="Print the requests that clients send.")
    parser.add_argument("port", nargs="?", type=int, default=7000)
    parser.add_argument("--once", action="store_true", help="stop after the first connection")
    args = parser.parse_args()
    with socket.create_server(("127.0.0.1", args.port)) as server:
        print(f"listening on 127.0.0.1:{server.getsockname()[1]}", flush=True)
        while True:
            conn, _ = server.accept()
            with conn:
                serve(conn)
            if args.once:
                break


if __name__ == "__main__":
    main()
