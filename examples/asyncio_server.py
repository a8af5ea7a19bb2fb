"""An asyncio server whose Protocol reads requests with vorn's RequestReader.

    python examples/asyncio_server.py [--once] [PORT]

It listens on 127.0.0.1:PORT (7000 by default; 0 picks a free port) and says
where on its first line, then prints each request as it is complete, one a
line. A connection that sends a malformed stream is closed; with --once the
server stops after its first connection.
"""

import argparse
import asyncio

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


class RequestPrinter(asyncio.Protocol):
    """One connection: its own reader, fed whatever arrives."""

    def __init__(self, closed: asyncio.Event) -> None:
        self.closed = closed
        self.reader = RequestReader(max_payload=MAX_PAYLOAD, max_blocks=MAX_BLOCKS)
        self.transport: asyncio.Transport | None = None

    def connection_made(self, transport: asyncio.BaseTransport) -> None:
        assert isinstance(transport, asyncio.Transport)
        self.transport = transport

    def data_received(self, data: bytes) -> None:
        try:
            self.reader.feed(data)
            for request in self.reader:
                print(" ".join(map(shown, request)), flush=True)
        except ProtocolError as exc:
            self.fail(exc)

    def eof_received(self) -> None:
        try:
            self.reader.finish()  # the peer closed between requests, not inside one
        except ProtocolError as exc:
            self.fail(exc)

    def fail(self, exc: ProtocolError) -> None:
        print(f"closing the connection at offset {exc.offset}: {exc}", flush=True)
        assert self.transport is not None
        self.transport.close()

    def connection_lost(self, exc: Exception | None) -> None:
        self.closed.set()


async def main() -> None:
    parser = argparse.ArgumentParser(description="Print the requests that clients send.")
    parser.add_argument("port", nargs="?", type=int, default=7000)
    parser.add_argument("--once", action="store_true", help="stop after the first connection")
    args = parser.parse_args()
    closed = asyncio.Event()
    loop = asyncio.get_running_loop()
    server = await loop.create_server(lambda: RequestPrinter(closed), "127.0.0.1", args.port)
    async with server:
        print(f"listening on 127.0.0.1:{server.sockets[0].getsockname()[1]}", flush=True)
        if args.once:
            await closed.wait()
        else:
            await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main())
