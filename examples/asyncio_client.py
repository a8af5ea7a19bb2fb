"""An asyncio client that writes requests in parts with writelines.

    python examples/asyncio_client.py [PORT]

It connects to 127.0.0.1:PORT (7000 by default), where
examples/asyncio_server.py listens.
"""

import asyncio
import sys

from vorn import encode_parts

# A large value: encode_parts passes it to the transport as it is, uncopied.
PHOTO = bytes(range(256)) * 4096  # 1 MiB


async def main() -> None:
    port = int(sys.argv[1]) if len(sys.argv) > 1 else 7000
    _, writer = await asyncio.open_connection("127.0.0.1", port)
    writer.writelines(encode_parts([("set", ("greeting", "hello")), ("get", ("greeting",))]))
    writer.writelines(encode_parts([("set", ("photo", PHOTO)), ("delete", ("greeting",))]))
    await writer.drain()
    writer.close()
    await writer.wait_closed()


if __name__ == "__main__":
    asyncio.run(main())
