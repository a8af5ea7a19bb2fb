"""Command line: ``python -m vorn encode ...`` and ``python -m vorn decode ...``.

Exit statuses: 0 done, 1 standard output could not be written, 2 a usage
error or bad input, 130 interrupted.  Every failure is one ``vorn: error:``
line on standard error (after a usage line for a usage error), never a
traceback.
"""

from __future__ import annotations

import argparse
import errno
import io
import os
import re
import string
import sys
from collections.abc import Iterator, Sequence
from typing import TYPE_CHECKING, NoReturn, TextIO, cast

import vorn
from vorn.core.wire import RequestReader

if TYPE_CHECKING:
    from _typeshed import SupportsWrite

Item = int | str | bytes

EXIT_HELP = """\
exit status:
  0    done
  1    standard output could not be written (quietly, for a closed pipe)
  2    a usage error, a file that cannot be read, or malformed input
  130  interrupted (Ctrl-C)"""

ITEM_HELP = f"""\
COMMAND is sent as text, except that delete is sent as del. Each ARG is sent
as text unless it starts with one of these prefixes:
  int:N       the integer N in decimal, with an optional sign: int:-7
  bool:WORD   True or False, WORD being true or false in any case: bool:true
  hex:HEX     bytes in hexadecimal, two digits a byte, spaces allowed: hex:00ff0a
  text:TEXT   TEXT as it is, so text:int:7 sends int:7
Any other argument, including one with another prefix, is sent as it is.
Text must be valid UTF-8; give other bytes with hex:. Put -- before COMMAND
if it or an argument starts with "-".

output: by default the request is printed as a Python bytes literal;
--raw writes the bytes themselves (not to a terminal), --hex a hex dump.

{EXIT_HELP}"""

SHOWN = 64  # payload bytes that decode shows without --full

DECODE_HELP = f"""\
Read requests from each FILE in turn, as one stream, or from standard input
when no FILE is given or for -. Print each request's offset and number of
blocks, then each block's offset, length and payload as a Python bytes
literal. A payload longer than {SHOWN} bytes is cut after its first {SHOWN},
followed by how many bytes were left out, unless --full is given. Offsets
count from the start of the stream. Each request is shown as soon as it is
complete; malformed or incomplete input is an error."""

CHUNK = 65536
_INT = re.compile(r"[+-]?[0-9]+\Z")
_HEX_DIGITS = frozenset(string.hexdigits)
_SPACE = frozenset(string.whitespace)
_MAX_SHOWN = 60  # characters of an argument quoted in an error message


class UsageError(Exception):
    """A bad command line argument; reported with a usage line, exit status 2."""


class InputError(Exception):
    """Input that cannot be read or decoded; reported as one line, exit status 2."""


def warn(line: str) -> None:
    """Write one line to standard error, or nowhere if it is closed.

    print() to a ``None`` file would write to standard output, which carries
    data only.
    """
    if sys.stderr is not None:
        print(line, file=sys.stderr)


class Parser(argparse.ArgumentParser):
    """argparse's usage line and exit status 2, with every error line as ``vorn: error:``.

    An argument that is not recognised is reported by the parser of the
    command it was given to, under that command's usage line, before any
    missing argument.
    """

    def error(self, message: str) -> NoReturn:
        if sys.stderr is not None:
            self.print_usage(sys.stderr)
        # argparse quotes some arguments with repr() and others not at all.
        warn(f"vorn: error: {escaped(message)}")
        raise SystemExit(2)

    def parse_known_args(  # type: ignore[override]
        self, args: Sequence[str] | None = None, namespace: argparse.Namespace | None = None
    ) -> tuple[argparse.Namespace, list[str]]:
        parsed, extras = super().parse_known_args(args, namespace)
        if extras:
            self.error(f"unrecognized arguments: {' '.join(extras)}")
        return parsed, extras

    def print_help(self, file: SupportsWrite[str] | None = None) -> None:
        # argparse would drop a failed write; let the caller report it.
        (file or sys.stdout).write(self.format_help())


class Version(argparse.Action):
    """--version: print the package's version and exit."""

    def __init__(self, option_strings: Sequence[str], dest: str, help: str) -> None:
        super().__init__(option_strings, dest, nargs=0, help=help)

    def __call__(
        self,
        parser: argparse.ArgumentParser,
        namespace: argparse.Namespace,
        values: object,
        option_string: str | None = None,
    ) -> None:
        from vorn.core.pipeline import _text_level

        sys.stdout.write(f"vorn {vorn.__version__} (text: {_text_level()})\n")
        parser.exit()


def shown(c: str) -> str:
    """One character of an argument as a message shows it."""
    if "\udc80" <= c <= "\udcff":
        # A byte of argv that is not UTF-8, kept as a lone surrogate.
        return f"\\x{ord(c) - 0xDC00:02x}"
    return c if c.isprintable() else repr(c)[1:-1]


def escaped(text: str) -> str:
    """``text`` with every character that is not printable escaped."""
    return "".join(map(shown, text))


def quoted(value: str, limit: int | None = _MAX_SHOWN) -> str:
    """``value`` as the user typed it, for a message: quoted, escaped, cut short
    after ``limit`` characters unless that is ``None``."""
    pieces: list[str] = []
    size = 0
    for c in value:
        piece = shown(c)
        if limit is not None and size + len(piece) > limit:
            # Cut between escape sequences, never inside one.
            while size > limit - 1:
                size -= len(pieces.pop())
            pieces.append("\u2026")
            break
        pieces.append(piece)
        size += len(piece)
    return "'" + "".join(pieces) + "'"


def check_utf8(text: str) -> None:
    """Raise ``ValueError`` naming the fault if ``text`` cannot be sent as UTF-8."""
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        raise ValueError("not valid UTF-8 text") from None


def parse_hex(digits: str, skip: int) -> bytes:
    """Bytes from hexadecimal digits; ``skip`` characters of the argument precede them."""
    cleaned = []
    for i, c in enumerate(digits):
        if c in _HEX_DIGITS:
            cleaned.append(c)
        elif c not in _SPACE:
            raise ValueError(
                f"'{shown(c)}' (character {skip + i + 1}) is not a hexadecimal digit (0-9, a-f)"
            )
    if len(cleaned) % 2:
        raise ValueError(
            f"an odd number of hexadecimal digits ({len(cleaned)}): each byte takes two, "
            "as in hex:0a"
        )
    return bytes.fromhex("".join(cleaned))


def parse_item(text: str) -> Item:
    """Turn one command line argument into the value given to the encoder.

    Raises ``ValueError`` with the fault in the user's terms.
    """
    kind, sep, rest = text.partition(":")
    if sep and kind == "int":
        if not _INT.match(rest):
            raise ValueError("not an integer: write decimal digits with an optional sign, as in int:-7")
        try:
            return int(rest)
        except ValueError:  # more digits than the interpreter converts
            digits = len(rest.lstrip("+-"))
            limit = sys.get_int_max_str_digits()
            raise ValueError(f"an integer of {digits} digits; at most {limit} are allowed") from None
    if sep and kind == "bool":
        word = rest.lower()
        if word not in ("true", "false"):
            raise ValueError("not a bool: write bool:true or bool:false")
        return word == "true"
    if sep and kind == "hex":
        return parse_hex(rest, len("hex:"))
    if sep and kind == "text":
        text = rest
    try:
        check_utf8(text)
    except ValueError as exc:
        raise ValueError(f"{exc}; give raw bytes in hexadecimal instead, as in {hex_hint(text)}") from None
    return text


def hex_hint(text: str) -> str:
    """The ``hex:`` argument for ``text``'s bytes, or a sample if that is long."""
    try:
        hint = "hex:" + text.encode("utf-8", "surrogateescape").hex()
    except UnicodeEncodeError:
        hint = ""
    return hint if 0 < len(hint) <= _MAX_SHOWN else "hex:00ff"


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


def write_literal(payload: bytes, out: TextIO, piece: int = CHUNK) -> None:
    """Write ``repr(payload)`` piece by piece, never holding all of it as text."""
    # repr picks double quotes only for bytes with a ' and no ".
    quote = '"' if b"'" in payload and b'"' not in payload else "'"
    out.write("b" + quote)
    for start in range(0, len(payload), piece):
        text = repr(payload[start : start + piece])
        if text[1] != quote:
            # This piece has a ' and no ", so its literal left the ' bare;
            # ' never occurs inside an escape sequence.
            out.write(text[2:-1].replace("'", "\\'"))
        else:
            out.write(text[2:-1])
    out.write(quote)


def write_payload(payload: bytes, full: bool) -> None:
    """The payload as a bytes literal, cut after SHOWN bytes unless ``full``."""
    out = sys.stdout
    if full or len(payload) <= SHOWN:
        write_literal(payload, out)
        out.write("\n")
        return
    left = len(payload) - SHOWN
    out.write(f"{payload[:SHOWN]!r}... ({left} more byte{'s' if left != 1 else ''})\n")


def run_encode(args: argparse.Namespace) -> None:
    # Imported here so that decode and --help work without the native module.
    from vorn.core.encode import encode_command

    try:
        check_utf8(args.command)
    except ValueError as exc:
        raise UsageError(f"COMMAND {quoted(args.command)}: {exc}") from None
    items = []
    for number, text in enumerate(args.args, 1):
        try:
            items.append(parse_item(text))
        except ValueError as exc:
            raise UsageError(f"argument {number} {quoted(text)}: {exc}") from None
    data = encode_command(args.command, tuple(items))
    if args.raw:
        if sys.stdout.isatty():
            # Raw bytes could drive the terminal: escape sequences set its title, clear it...
            raise InputError(
                "will not write raw bytes to a terminal: use --hex to see them, "
                "or redirect standard output to a file or a pipe"
            )
        sys.stdout.buffer.write(data)
    elif args.hex:
        sys.stdout.write(hex_dump(data))
    else:
        print(repr(data))


def read_chunks(names: Sequence[str]) -> Iterator[bytes]:
    """The bytes of the named files (``-`` for standard input) in order, in chunks."""
    for name in names or ["-"]:
        if name == "-":
            if sys.stdin is None:
                raise InputError("standard input is closed")
            where = "standard input"
            stream = cast(io.BufferedReader, sys.stdin.buffer)
        else:
            where = quoted(name, None)
            try:
                stream = open(name, "rb")
            except OSError as exc:
                raise InputError(f"cannot open {quoted(name, None)}: {exc.strerror}") from None
        try:
            while True:
                try:
                    # read1 returns what has arrived, so a live stream is
                    # shown as it comes.
                    chunk = stream.read1(CHUNK)
                except OSError as exc:
                    raise InputError(f"cannot read {where}: {exc.strerror}") from None
                if not chunk:
                    break
                yield chunk
        finally:
            if name != "-":
                stream.close()


def run_decode(args: argparse.Namespace) -> None:
    reader = RequestReader()
    number = 0
    for chunk in read_chunks(args.files):
        try:
            reader.feed(chunk)
            located = reader.gets_with_offsets()
        except ValueError as exc:
            raise InputError(exc) from None
        while located is not False:
            number += 1
            offset, offsets, request = located
            blocks = f"{len(request)} block" + ("s" if len(request) != 1 else "")
            print(f"request {number} at offset {offset}: {blocks}")
            for at, payload in zip(offsets, request):
                sys.stdout.write(f"  offset {at}  length {len(payload)}  ")
                write_payload(payload, args.full)
            # Let go of this request before the reader builds the next one.
            del located, request
            try:
                located = reader.gets_with_offsets()
            except ValueError as exc:
                raise InputError(exc) from None
        sys.stdout.flush()
    try:
        reader.finish()
    except ValueError as exc:
        raise InputError(exc) from None


def build_parser() -> Parser:
    parser = Parser(
        prog="vorn",
        description="Encode requests, or decode a stream of them.",
        epilog=EXIT_HELP,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument("--version", action=Version, help="print the version and exit")
    # Not required here: run() reports a missing ACTION only after the parser
    # has reported any argument it does not recognise.
    commands = parser.add_subparsers(dest="action", metavar="ACTION")

    encode = commands.add_parser(
        "encode",
        help="print the request made from a command and arguments",
        description="Print the request that encode_command makes from COMMAND and ARGs.",
        epilog=ITEM_HELP,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    encode.add_argument("command", metavar="COMMAND", help="the command, sent as text")
    encode.add_argument("args", metavar="ARG", nargs="*", default=[], help="an argument (see below)")
    mode = encode.add_mutually_exclusive_group()
    mode.add_argument("--raw", action="store_true", help="write the raw bytes")
    mode.add_argument("--hex", action="store_true", help="write a hex dump")
    encode.set_defaults(run=run_encode, parser=encode)

    decode = commands.add_parser(
        "decode",
        help="show the requests read from files or standard input",
        description=DECODE_HELP,
        epilog=EXIT_HELP,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    decode.add_argument(
        "files", metavar="FILE", nargs="*", default=[], help="a file to read; - for standard input"
    )
    decode.add_argument(
        "--full", action="store_true", help=f"show whole payloads, not the first {SHOWN} bytes"
    )
    decode.set_defaults(run=run_decode, parser=decode)
    return parser


def run(argv: Sequence[str] | None) -> int:
    parser = build_parser()
    try:
        args = parser.parse_args(argv)
        if args.action is None:
            parser.error("the following arguments are required: ACTION")
        if sys.stdout is None:
            raise OSError(errno.EBADF, os.strerror(errno.EBADF))
        args.run(args)
    except SystemExit as exc:  # --help, --version, or a usage error already reported
        return exc.code if isinstance(exc.code, int) else 2
    except UsageError as exc:
        sys.stdout.flush()
        args.parser.error(str(exc))
    except InputError as exc:
        sys.stdout.flush()
        warn(f"vorn: error: {exc}")
        return 2
    return 0


def silence_stdout() -> None:
    """Point standard output at /dev/null, so the flush at exit cannot fail again."""
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
    except (OSError, AttributeError, ValueError):  # no real file behind sys.stdout
        pass


def whole_writes(out: TextIO) -> TextIO:
    """A text stream on ``out``'s file that delivers every byte written or fails.

    Unbuffered (``python -u``, PYTHONUNBUFFERED), standard output's binary
    layer is the file itself, whose write may take only part of the bytes (a
    pipe closed by its reader after 64 KiB), and the text layer drops the
    count it returns. A BufferedWriter writes again until all are taken;
    line buffering keeps output as prompt. Other streams are returned as
    they are.
    """
    if not isinstance(getattr(out, "buffer", None), io.RawIOBase):
        return out
    try:
        fd = out.fileno()
    except (OSError, ValueError):
        return out
    # closefd=False: the interpreter's own stdout keeps the file open.
    raw = io.FileIO(fd, "w", closefd=False)
    return io.TextIOWrapper(
        io.BufferedWriter(raw), encoding=out.encoding, errors=out.errors, line_buffering=True
    )


def main(argv: Sequence[str] | None = None) -> int:
    original = sys.stdout
    if original is not None:
        sys.stdout = whole_writes(original)
    try:
        return run_main(argv)
    finally:
        if sys.stdout is not original:
            ours, sys.stdout = sys.stdout, original
            try:
                # Flushed already, or its file now points at /dev/null.
                ours.close()
            except (OSError, ValueError):
                pass


def run_main(argv: Sequence[str] | None) -> int:
    try:
        try:
            status = run(argv)
        except SystemExit as exc:  # a usage error found after parsing
            status = exc.code if isinstance(exc.code, int) else 2
        # Report a failed write here rather than at exit.
        if sys.stdout is not None:
            sys.stdout.flush()
        return status
    except KeyboardInterrupt:
        try:
            sys.stdout.flush()
        except (OSError, AttributeError, KeyboardInterrupt):
            silence_stdout()
        return 130
    except BrokenPipeError:
        # The reader went away (e.g. `| head`); stop quietly.
        silence_stdout()
        return 1
    except OSError as exc:
        silence_stdout()
        reason = exc.strerror or str(exc)
        warn(f"vorn: error: cannot write to standard output: {reason}")
        return 1
