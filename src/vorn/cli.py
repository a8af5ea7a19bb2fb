"""Command line: ``python -m vorn encode ...`` and ``python -m vorn decode ...``.

Exit statuses: 0 done, 1 bad input or output that could not be written,
2 a usage error, 130 interrupted.  Every failure is one line on standard
error (after a usage line for a usage error), never a traceback.
"""

from __future__ import annotations

import argparse
import errno
import io
import os
import re
import shlex
import string
import sys
from collections.abc import Iterator, Sequence
from typing import TYPE_CHECKING, NoReturn, TextIO, cast

import vorn
from vorn import ProtocolError, RequestReader, encode_command

if TYPE_CHECKING:
    from _typeshed import SupportsWrite

Item = int | str | bytes

EXIT_HELP = """\
exit status:
  0    done
  1    bad input: malformed or incomplete requests, a bad line of --lines,
       a file that cannot be read; or standard output could not be written
       (quietly, for a closed pipe)
  2    a usage error (a bad option or argument on the command line, or
       --raw to a terminal)
  130  interrupted (Ctrl-C)"""

ITEM_HELP = f"""\
COMMAND is sent as text, except that delete is sent as del. Each ARG is sent
as text unless it starts with one of these prefixes:
  int:N       the integer N in decimal, with an optional sign: int:-7
  bool:WORD   True or False, WORD being true or false in any case: bool:true
  hex:HEX     bytes in hexadecimal, two digits a byte, spaces allowed: hex:00ff0a
  text:TEXT   TEXT as it is, so text:int:7 sends int:7
  file:PATH   the bytes of the file PATH, as they are; file:- reads standard
              input (once), for a value too long for the command line
Any other argument, including one with another prefix, is sent as it is.
Text must be valid UTF-8; give other bytes with hex: or file:. Put -- before
COMMAND if it or an argument starts with "-".

many commands: with --lines, COMMAND and ARGs are not given; standard input
holds one command a line, split into words as a shell does (spaces separate
words; quotes and backslashes keep them together), the first word being the
command and each other word an ARG with the prefixes above (file:- excepted):
  set "a key" int:7
  get 'a key'
Blank lines are skipped. A bad line is reported with its number and ends the
run with status 1, after the requests of the lines before it.

output: by default each request is printed as a Python bytes literal, one a
line; --raw writes the bytes themselves (not to a terminal), --hex a hex dump.

{EXIT_HELP}"""

SHOWN = 64  # payload bytes that decode shows without --full

DECODE_HELP = f"""\
Read requests from each FILE in turn, or from standard input when no FILE is
given or for -, and print each request's offset and number of blocks, then
each block's offset, length and payload as a Python bytes literal. A payload
longer than {SHOWN} bytes is cut after its first {SHOWN}, followed by how many
bytes were left out, unless --full is given. Each request is shown as soon as
it is complete.

Each FILE is a stream of its own, and offsets count from its start: a request
may not continue from one FILE into the next (to read pieces of one stream,
join them: cat a.req b.req | vorn decode). With more than one FILE, each one's
requests follow a line naming it, as ==> 'a.req' <==. Malformed or incomplete
input is reported with its FILE and offset and ends that FILE; the next ones
are still read, and the exit status is 1."""

CHUNK = 65536
_INT = re.compile(r"[+-]?[0-9]+\Z")
_HEX_DIGITS = frozenset(string.hexdigits)
_SPACE = frozenset(string.whitespace)
_MAX_SHOWN = 60  # characters of an argument quoted in an error message


class UsageError(Exception):
    """A bad command line argument; reported with a usage line, exit status 2."""


class InputError(Exception):
    """Input that cannot be read or decoded; reported as one line, exit status 1.

    The line is ``vorn: error: MESSAGE``, or ``vorn: MESSAGE`` when the
    message starts with the name of the file at fault.
    """

    def __init__(self, message: str, named: bool = False) -> None:
        super().__init__(message)
        self.named = named

    def line(self) -> str:
        return f"vorn: {self}" if self.named else f"vorn: error: {self}"


class Reported(Exception):
    """Bad input whose lines are on standard error already; exit status 1."""


class Refused(Exception):
    """A request the command line makes that cannot be met; one line, exit status 2."""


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


def read_file(path: str) -> bytes:
    """The bytes of the file ``path``, ``-`` being standard input."""
    if path == "-":
        if sys.stdin is None:
            raise InputError("standard input is closed")
        try:
            return sys.stdin.buffer.read()
        except OSError as exc:
            raise InputError(f"cannot read standard input: {exc.strerror}") from None
    try:
        with open(path, "rb") as stream:
            return stream.read()
    except OSError as exc:
        raise InputError(f"cannot read {quoted(path, None)}: {exc.strerror}") from None


def parse_item(text: str, stdin_taken: str | None = None) -> Item:
    """Turn one command line argument into the value given to the encoder.

    Raises ``ValueError`` with the fault in the user's terms, and
    ``InputError`` for a ``file:`` that cannot be read. ``file:-`` is
    refused, for the reason ``stdin_taken``, unless that is ``None``.
    """
    kind, sep, rest = text.partition(":")
    if sep and kind == "file":
        if rest == "-" and stdin_taken is not None:
            raise ValueError(stdin_taken)
        return read_file(rest)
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


def parse_command(words: Sequence[str], stdin_taken: str | None) -> tuple[str, tuple[Item, ...]]:
    """The command and arguments that ``words`` spell, or ``ValueError`` naming the bad one.

    ``stdin_taken`` is as for ``parse_item``.
    """
    command, *rest = words
    try:
        check_utf8(command)
    except ValueError as exc:
        raise ValueError(f"COMMAND {quoted(command)}: {exc}") from None
    items = []
    for number, text in enumerate(rest, 1):
        try:
            items.append(parse_item(text, stdin_taken))
        except ValueError as exc:
            raise ValueError(f"argument {number} {quoted(text)}: {exc}") from None
        if text == "file:-":
            stdin_taken = "standard input is read once: give file:- to one argument only"
    return command, tuple(items)


def read_lines() -> Iterator[tuple[str, tuple[Item, ...]]]:
    """The commands of standard input, one a line; ``InputError`` names a bad line."""
    if sys.stdin is None:
        raise InputError("standard input is closed")
    stream = cast(io.BufferedReader, sys.stdin.buffer)
    number = 0
    while True:
        try:
            line = stream.readline()
        except OSError as exc:
            raise InputError(f"cannot read standard input: {exc.strerror}") from None
        if not line:
            return
        number += 1
        # Bytes that are not UTF-8 stay as lone surrogates, as in arguments.
        text = line.decode("utf-8", "surrogateescape")
        try:
            words = shlex.split(text)
        except ValueError as exc:  # an open quote, or a backslash at the end
            raise InputError(f"line {number}: {str(exc).lower()}") from None
        if not words:
            continue
        try:
            command = parse_command(words, "standard input holds the commands under --lines")
        except (ValueError, InputError) as exc:
            raise InputError(f"line {number}: {exc}") from None
        yield command


def run_encode(args: argparse.Namespace) -> None:
    if args.lines:
        if args.command is not None:
            raise UsageError("--lines reads the commands from standard input: give no COMMAND or ARG")
        commands: Iterator[tuple[str, tuple[Item, ...]]] = read_lines()
    elif args.command is None:
        raise UsageError("the following arguments are required: COMMAND")
    else:
        try:
            commands = iter([parse_command([args.command, *args.args], None)])
        except ValueError as exc:
            raise UsageError(str(exc)) from None
    if args.raw and sys.stdout.isatty():
        # Raw bytes could drive the terminal: escape sequences set its title, clear it...
        raise Refused(
            "will not write raw bytes to a terminal: use --hex to see them, "
            "or redirect standard output to a file or a pipe"
        )
    dumped = []  # for --hex, whose rows run on across requests
    try:
        for command, items in commands:
            data = encode_command(command, items)
            if args.raw:
                sys.stdout.buffer.write(data)
            elif args.hex:
                dumped.append(data)
            else:
                print(repr(data))
    except InputError:
        if dumped:
            sys.stdout.write(hex_dump(b"".join(dumped)))
        raise
    if args.hex:
        sys.stdout.write(hex_dump(b"".join(dumped)))


def read_chunks(name: str) -> Iterator[bytes]:
    """The bytes of the named file (``-`` for standard input), in chunks as they arrive."""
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
            raise InputError(f"cannot open {where}: {exc.strerror}") from None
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


def show_request(number: int, located: tuple[int, list[int], list[bytes]], full: bool) -> None:
    offset, offsets, request = located
    blocks = f"{len(request)} block" + ("s" if len(request) != 1 else "")
    print(f"request {number} at offset {offset}: {blocks}")
    for at, payload in zip(offsets, request):
        sys.stdout.write(f"  offset {at}  length {len(payload)}  ")
        write_payload(payload, full)


def decode_stream(name: str, full: bool) -> None:
    """Show the requests of one file, a stream of its own; ``InputError`` for a fault in it."""
    where = "standard input" if name == "-" else quoted(name, None)
    # No limits: a stream of requests to look at may hold payloads of any size;
    # memory stays bounded by the bytes read.
    reader = RequestReader(max_payload=None, max_blocks=None)
    number = 0
    try:
        for chunk in read_chunks(name):
            reader.feed(chunk)
            located = reader.gets_with_offsets()
            while located is not False:
                number += 1
                show_request(number, located, full)
                # Let go of this request before the reader builds the next one.
                del located
                located = reader.gets_with_offsets()
            sys.stdout.flush()
        reader.finish()
    except ProtocolError as exc:  # a fault of the stream, at an offset in this file
        raise InputError(f"{where}: {exc}", named=True) from None


def run_decode(args: argparse.Namespace) -> None:
    names = args.files or ["-"]
    failed = None
    for name in names:
        if len(names) > 1:
            shown = "standard input" if name == "-" else quoted(name, None)
            print(f"==> {shown} <==")
        try:
            decode_stream(name, args.full)
        except InputError as exc:
            # The files are independent: report this one and go on.
            sys.stdout.flush()
            warn(exc.line())
            failed = exc
    if failed is not None:
        raise Reported()


def build_parser(prog: str = "vorn") -> Parser:
    parser = Parser(
        prog=prog,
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
        usage="%(prog)s [-h] [--version] [--raw | --hex] (COMMAND [ARG ...] | --lines)",
        help="print the request made from a command and arguments",
        description="Print the request that encode_command makes from COMMAND and ARGs.",
        epilog=ITEM_HELP,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    # COMMAND is optional here only for --lines; run_encode requires it otherwise.
    encode.add_argument("command", metavar="COMMAND", nargs="?", help="the command, sent as text")
    encode.add_argument("args", metavar="ARG", nargs="*", default=[], help="an argument (see below)")
    encode.add_argument(
        "--lines", action="store_true", help="encode the commands of standard input, one a line"
    )
    encode.add_argument("--version", action=Version, help="print the version and exit")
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
    decode.add_argument("--version", action=Version, help="print the version and exit")
    decode.set_defaults(run=run_decode, parser=decode)
    return parser


def run(argv: Sequence[str] | None, prog: str) -> int:
    parser = build_parser(prog)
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
        warn(exc.line())
        return 1
    except Reported:
        return 1
    except Refused as exc:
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


def main(argv: Sequence[str] | None = None, prog: str = "vorn") -> int:
    """Run the command line on ``argv`` (by default ``sys.argv[1:]``); return the exit status.

    ``prog`` is the name the usage lines give the program.
    """
    original = sys.stdout
    if original is not None:
        sys.stdout = whole_writes(original)
    try:
        return run_main(argv, prog)
    finally:
        if sys.stdout is not original:
            ours, sys.stdout = sys.stdout, original
            try:
                # Flushed already, or its file now points at /dev/null.
                ours.close()
            except (OSError, ValueError):
                pass


def run_main(argv: Sequence[str] | None, prog: str) -> int:
    try:
        try:
            status = run(argv, prog)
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
