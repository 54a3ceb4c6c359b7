"""The velmora command: one subcommand per task on an EtherCAT segment.

    velmora adapters
    velmora scan IFACE
    velmora state IFACE [POSITION] [INIT|PREOP|BOOT|SAFEOP|OP]
    velmora sdo read|write IFACE POSITION INDEX SUBINDEX [VALUE]
    velmora od IFACE POSITION
    velmora sii IFACE POSITION [--dump FILE | --write FILE]
    velmora sii --file FILE
    velmora foe read|write IFACE POSITION NAME FILE
    velmora pd IFACE
    velmora drive IFACE POSITION [status|enable|disable|reset|move TARGET]

Every command takes --sim NETWORK (a network file or a built-in network
such as "demo") to run on a virtual segment in this process; IFACE may then
be left out. Positions count from 0 as Master.slaves does; numbers are
decimal or hex (0x...). Each command enumerates the segment first, which
takes every slave through INIT to PRE-OP.

main(argv) runs one command and returns its exit status: 0, 1 when it
failed (with one line on stderr saying why), 2 for arguments it cannot
take, 130 after Ctrl-C.
"""
from __future__ import annotations

import argparse
import os
import re
import sys
from collections.abc import Callable
from typing import Any, NoReturn

from .common import CliError, UsageError

PROG = "velmora"

# A command: its one-line description, what adds its arguments to its parser
# and what runs it (returning the exit status).
Command = tuple[str, Callable[[argparse.ArgumentParser], None], Callable[[argparse.Namespace], int]]


class Parser(argparse.ArgumentParser):
    """Argument errors as one line, through main. Words such as -0x10,
    -2.5e-3 or -inf are values, not options."""

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        super().__init__(*args, **kwargs)
        self._negative_number_matcher = re.compile(
            r"^-(0[xX][0-9a-fA-F_]+|(\d[\d_]*\.?\d*|\.\d+)([eE][-+]?\d+)?|inf|nan)$")

    def error(self, message: str) -> NoReturn:
        raise UsageError(message)


def _positionals(parser: argparse.ArgumentParser, *names: str) -> None:
    # The usage is written out: argparse cannot format a metavar in brackets.
    parser.usage = " ".join(("%(prog)s [IFACE]", *names, "[options]"))
    parser.add_argument("words", nargs="*", help=argparse.SUPPRESS)
    parser.set_defaults(positional_names=names)


def _sim(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--sim", metavar="NETWORK",
                        help="run on a virtual segment: a network file or a built-in network (demo, line, ...)")


def _json(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--json", action="store_true", help="print JSON instead of a table")


def _commands() -> dict[str, Command]:
    from . import drive, foe, pd, scan, sdo, sii

    def adapters(p: argparse.ArgumentParser) -> None:
        _sim(p)
        _json(p)
        _positionals(p)
        p.usage = "%(prog)s [--sim NETWORK [IFACE]] [--json]"
        p.set_defaults(optional_iface=True)

    def scan_(p: argparse.ArgumentParser) -> None:
        _positionals(p)
        _sim(p)
        _json(p)

    def state(p: argparse.ArgumentParser) -> None:
        p.usage = "%(prog)s [IFACE] [POSITION] [INIT|PREOP|BOOT|SAFEOP|OP] [options]"
        p.add_argument("words", nargs="*", help=argparse.SUPPRESS)
        _sim(p)
        p.add_argument("--timeout", type=float, default=5.0, metavar="SECONDS",
                       help="how long to wait for the state (default 5)")
        _json(p)

    def sdo_common(p: argparse.ArgumentParser, *names: str) -> None:
        _positionals(p, "POSITION", "INDEX", "SUBINDEX", *names)
        _sim(p)
        p.add_argument("--type", choices=sdo.TYPES, metavar="TYPE",
                       help="u8 u16 u32 u64 i8 i16 i32 i64 f32 f64 str bytes (hex)")
        p.add_argument("--complete-access", action="store_true", help="the whole object at once")

    def od(p: argparse.ArgumentParser) -> None:
        _positionals(p, "POSITION")
        _sim(p)
        _json(p)

    def sii_(p: argparse.ArgumentParser) -> None:
        _positionals(p, "POSITION")
        _sim(p)
        _json(p)
        p.add_argument("--dump", metavar="FILE", help="save the whole EEPROM in FILE")
        p.add_argument("--write", metavar="FILE", help="write FILE into the EEPROM (and read it back)")
        p.add_argument("--file", metavar="FILE", help="decode an EEPROM image saved in FILE (no adapter needed)")
        p.usage = "%(prog)s [IFACE] POSITION [options]\n       %(prog)s --file FILE [--json]"

    def foe_common(p: argparse.ArgumentParser) -> None:
        _positionals(p, "POSITION", "NAME", "FILE")
        _sim(p)
        p.add_argument("--password", default="0", metavar="N", help="the file's password (default 0)")
        p.add_argument("--boot", action="store_true",
                       help="take the slave to BOOT first (through INIT, with its bootstrap mailbox)")

    def foe_read(p: argparse.ArgumentParser) -> None:
        foe_common(p)
        p.add_argument("--max-size", default=str(16 << 20), metavar="BYTES",
                       help="largest file expected (default 16 MiB)")

    def pd_(p: argparse.ArgumentParser) -> None:
        _positionals(p)
        _sim(p)
        p.add_argument("--seconds", type=float, metavar="N", help="stop after N seconds (default: at Ctrl-C)")
        p.add_argument("--cycle-ms", type=float, default=1.0, metavar="MS", help="cycle time (default 1 ms)")
        p.add_argument("--timeout", type=float, default=5.0, metavar="SECONDS",
                       help="how long to wait for SAFE-OP (default 5)")
        p.add_argument("--output", action="append", default=[], metavar="POSITION=HEX",
                       help="outputs of a slave, e.g. 1=0f (repeatable)")

    def drive_(p: argparse.ArgumentParser) -> None:
        p.usage = "%(prog)s [IFACE] POSITION [status|enable|disable|reset|move TARGET] [options]"
        p.add_argument("words", nargs="*", help=argparse.SUPPRESS)
        _sim(p)
        _json(p)
        p.add_argument("--period-us", type=float, default=1000, metavar="US",
                       help="cycle period in microseconds (default 1000)")
        p.add_argument("--timeout", type=float, default=5.0, metavar="SECONDS",
                       help="how long to wait for OP and for each transition of the drive (default 5)")
        p.add_argument("--mode", choices=sorted(drive.MODES), type=str.lower,
                       help="move: csp (the default, the profile computed by the cycle thread) or pp (the drive's)")
        p.add_argument("--velocity", type=float, metavar="V",
                       help="move: counts/s (default: the drive's profile velocity 0x6081)")
        p.add_argument("--acceleration", type=float, metavar="A",
                       help="move: counts/s^2 (default: the drive's profile acceleration 0x6083)")
        p.add_argument("--jerk", type=float, metavar="J",
                       help="move in CSP: counts/s^3 (default: ten times the acceleration)")
        p.add_argument("--relative", action="store_true", help="move: TARGET is relative to the present target")

    return {
        "adapters": ("list the network adapters", adapters, scan.cmd_adapters),
        "scan": ("list the slaves: addresses, state, identity, mailbox, DC, ports", scan_, scan.cmd_scan),
        "state": ("show AL states, or take slaves to one", state, scan.cmd_state),
        "sdo read": ("read a CoE object", lambda p: sdo_common(p), sdo.cmd_sdo_read),
        "sdo write": ("write a CoE object", lambda p: sdo_common(p, "VALUE"), sdo.cmd_sdo_write),
        "od": ("list a slave's object dictionary", od, sdo.cmd_od),
        "sii": ("show, dump or write a slave's EEPROM", sii_, sii.cmd_sii),
        "foe read": ("read a file from a slave", foe_read, foe.cmd_foe_read),
        "foe write": ("write a file to a slave", foe_common, foe.cmd_foe_write),
        "pd": ("show process data live", pd_, pd.cmd_pd),
        "drive": ("show, enable, disable, reset or move a CiA 402 drive", drive_, drive.cmd_drive),
    }


def overview(commands: dict[str, Command]) -> str:
    width = max(map(len, commands))
    lines = [f"usage: {PROG} COMMAND [ARGUMENTS] [--sim NETWORK]", "", "commands:"]
    lines += [f"  {name:<{width}}  {text}" for name, (text, _, _) in commands.items()]
    lines += ["", f"'{PROG} COMMAND --help' describes a command. With --sim NETWORK (e.g. --sim demo) a command",
              "runs on a virtual segment in this process, and IFACE may be left out."]
    return "\n".join(lines)


def bind_words(args: argparse.Namespace) -> None:
    """IFACE and the named positionals from the positional words: with
    --sim, IFACE may be left out."""
    names = args.positional_names
    words = list(args.words)
    if len(words) == len(names) + 1:
        args.iface = words.pop(0)
    elif len(words) == len(names) and (args.sim or getattr(args, "optional_iface", False)):
        args.iface = None
    elif len(words) == len(names) and not args.sim:
        raise UsageError("give an adapter (IFACE) or --sim NETWORK")
    else:
        expected = " ".join(("[IFACE]" if args.sim else "IFACE", *names))
        raise UsageError(f"expected {expected}, got {len(words)} argument{'s' if len(words) != 1 else ''}")
    for name, word in zip(names, words):
        setattr(args, name.lower(), word)


def main(argv: list[str] | None = None) -> int:
    argv = sys.argv[1:] if argv is None else list(argv)
    prog = PROG
    try:
        commands = _commands()
        if not argv or argv[0] in ("-h", "--help"):
            print(overview(commands))
            return 0 if argv else 2
        if argv[0] == "--version":
            from velmora import __version__

            print(f"{PROG} {__version__}")
            return 0
        key = argv[0]
        rest = argv[1:]
        if key in ("sdo", "foe"):
            if not rest or f"{key} {rest[0]}" not in commands:
                raise UsageError(f"{key} read or {key} write? ('{PROG} {key} read --help')")
            key = f"{key} {rest[0]}"
            rest = rest[1:]
        if key not in commands:
            raise UsageError(f"unknown command {key!r} ('{PROG} --help' lists them)")
        text, build, run = commands[key]
        prog = f"{PROG} {key}"
        parser = Parser(prog=prog, description=text)
        build(parser)
        args = parser.parse_intermixed_args(rest)
        if key not in ("state", "drive") and not getattr(args, "file", None):
            bind_words(args)
        return run(args)
    except UsageError as error:
        print(f"{prog}: {error}", file=sys.stderr)
        return 2
    except CliError as error:
        print(f"{prog}: {error}", file=sys.stderr)
        return 1
    except SystemExit as done:  # --help
        return done.code if isinstance(done.code, int) else 0
    except BrokenPipeError:  # the reader went away (velmora od ... | head)
        try:
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, sys.stdout.fileno())
        except (OSError, ValueError, AttributeError):
            pass
        return 1
    except KeyboardInterrupt:
        print(f"{prog}: interrupted", file=sys.stderr)
        return 130
    except Exception as error:  # noqa: BLE001  one line, never a traceback
        from .common import describe

        print(f"{prog}: {describe(error)}", file=sys.stderr)
        return 1
