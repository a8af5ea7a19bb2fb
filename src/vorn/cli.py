"""Command line: ``python -m vorn encode ...`` and ``python -m vorn decode``."""

from __future__ import annotations

import argparse
import io
import os
import re
import sys
from typing import Sequence, cast

from vorn.core.wire import RequestReader

Item = int | str | bytes

ITEM_HELP = """\
Arguments are sent as text unless they start with one of these prefixes:
  int:N       the integer N (decimal, optional sign), e.g. int:-7
  bool:WORD   a bool, WORD being true or false (sent as True / False)
  hex:HEX     raw bytes given in hexadecimal, e.g. hex:00ff0a (spaces allowed)
  text:TEXT   TEXT as it is, so text:int:7 sends "int:7"
Any other argument, including one with another prefix, is sent as it is.
COMMAND is always sent as it is. Put -- before COMMAND if it or an argument
starts with "-".

output: by default the request is printed as a Python bytes literal;
--raw writes the bytes themselves, --hex a hex dump."""

_INT = re.compile(r"[+-]?[0-9]+\Z")


class UsageError(Exception):
    """Bad input from the user; reported as one line, exit status 2."""


def parse_item(text: str) -> Item:
    """Turn one command line argument into the value given to the encoder."""
    kind, sep, rest = text.partition(":")
    if not sep:
        return text
    if kind == "text":
        return rest
    if kind == "int":
        if not _INT.match(rest):
            raise UsageError(f"not an integer: {text!r}")
        try:
            return int(rest)
        except ValueError as exc:  # more digits than int() allows
            raise UsageError(f"{text!r}: {exc}") from None
    if kind == "bool":
        word = rest.lower()
        if word not in ("true", "false"):
            raise UsageError(f"not a bool (true or false): {text!r}")
        return word == "true"
    if kind == "hex":
        try:
            return bytes.fromhex(rest)
        except ValueError as exc:
            raise UsageError(f"bad hex in {text!r}: {exc}") from None
    return text


def hex_dump(data: bytes) -> str:
    """Offset, 16 bytes in hex and the printable ASCII of each 16-byte row."""
    lines = []
    for offset in range(0, len(data), 16):
        row = data[offset : offset + 16]
        hexes = " ".join(f"{b:02x}" for b in row[:8])
        if len(row) > 8:
            hexes += "  " + " ".join(f"{b:02x}" for b in row[8:])
        text = "".join(chr(b) if 0x20 <= b < 0x7F else "." for b in row)
        lines.append(f"{offset:08x}  {hexes:<48}  |{text}|")
    lines.append(f"{len(data):08x}")
    return "\n".join(lines) + "\n"


def block_size(payload: bytes) -> int:
    """Bytes a block with this payload takes on the wire."""
    return len(str(len(payload))) + len(payload) + 2


def run_encode(args: argparse.Namespace) -> None:
    # Imported here so that decode and --help work without the native module.
    from vorn.core.encode import encode_command

    items = tuple(parse_item(a) for a in args.args)
    try:
        data = encode_command(args.command, items)
    except (TypeError, ValueError) as exc:
        raise UsageError(f"cannot encode: {exc}") from None
    if args.raw:
        sys.stdout.buffer.write(data)
        sys.stdout.buffer.flush()
    elif args.hex:
        sys.stdout.write(hex_dump(data))
    else:
        print(repr(data))


def run_decode(stream: io.BufferedIOBase) -> None:
    reader = RequestReader()
    offset = 0
    number = 0
    while True:
        # read1 returns what has arrived, so a live stream is shown as it comes.
        chunk = stream.read1(65536)
        if not chunk:
            break
        reader.feed(chunk)
        while (request := reader.gets()) is not False:
            number += 1
            blocks = f"{len(request)} block" + ("s" if len(request) != 1 else "")
            print(f"request {number} at offset {offset}: {blocks}")
            for payload in request:
                print(f"  offset {offset}  length {len(payload)}  {payload!r}")
                offset += block_size(payload)
            offset += 1  # the request's final line feed
        sys.stdout.flush()
    reader.finish()


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="vorn",
        description="Encode requests, or decode a stream of them.",
    )
    commands = parser.add_subparsers(dest="action", required=True, metavar="ACTION")

    encode = commands.add_parser(
        "encode",
        help="print the request made from a command and arguments",
        description="Print the request that encode_command makes from COMMAND and ARGs.",
        epilog=ITEM_HELP,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    encode.add_argument("command", metavar="COMMAND", help="the command, sent as text")
    encode.add_argument("args", metavar="ARG", nargs="*", help="an argument (see below)")
    mode = encode.add_mutually_exclusive_group()
    mode.add_argument("--raw", action="store_true", help="write the raw bytes")
    mode.add_argument("--hex", action="store_true", help="write a hex dump")

    commands.add_parser(
        "decode",
        help="show the requests read from standard input",
        description=(
            "Read requests from standard input and print each block's offset, "
            "length and payload. Malformed or incomplete input is an error."
        ),
    )
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    parser = build_parser()
    try:
        args = parser.parse_args(argv)
    except SystemExit as exc:  # --help, or a usage error already reported
        return exc.code if isinstance(exc.code, int) else 2
    try:
        if args.action == "encode":
            run_encode(args)
        else:
            run_decode(cast(io.BufferedIOBase, sys.stdin.buffer))
    except (UsageError, ValueError) as exc:
        sys.stdout.flush()
        print(f"vorn: error: {exc}", file=sys.stderr)
        return 2
    except BrokenPipeError:
        # The reader went away (e.g. `| head`); stop quietly.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return 1
    return 0
