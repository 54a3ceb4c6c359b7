"""foe read and foe write: files to and from a slave over FoE.

A transfer is one call to the master, with no progress of its own: it runs
in a thread (without the interpreter lock) while the terminal shows the
elapsed time, and the byte count follows when it is done.
"""
from __future__ import annotations

import argparse
import threading
import time
from collections.abc import Callable
from typing import Any, TypeVar

import velmora

from .common import (
    SII_BOOT_RX_MAILBOX, SII_RX_MAILBOX, CliError, SiiWords, parse_uint, progress_console, read_file, reported,
    require_protocol, session, slave_at, slave_name, write_file,
)
from .scan import go_to

TIMEOUT_US = 200_000  # for each message of the slave
FOE_PACKETNUMBER = -6  # foe_read's result for a packet out of order or a file larger than the buffer


_T = TypeVar("_T")


def in_thread(what: str, call: Callable[[], _T]) -> _T:
    """Runs `call` in a thread, showing `what` and the elapsed time on a
    terminal; returns its result or raises its exception."""
    from rich.progress import Progress, SpinnerColumn, TextColumn, TimeElapsedColumn

    outcome: dict[str, Any] = {}

    def run() -> None:
        try:
            outcome["result"] = call()
        except BaseException as error:  # handed to the caller's thread
            outcome["error"] = error

    worker = threading.Thread(target=run, name="velmora-foe", daemon=True)
    stderr = progress_console()
    with Progress(SpinnerColumn(), TextColumn(what), TimeElapsedColumn(), console=stderr, transient=True,
                  disable=not stderr.is_terminal) as bar:
        bar.add_task(what, total=None)
        worker.start()
        while worker.is_alive():
            worker.join(0.1)
    if "error" in outcome:
        raise outcome["error"]
    result: _T = outcome["result"]
    return result


def packet_bytes(slave: velmora.CdefSlave, boot: bool) -> int:
    """File bytes in one FoE packet: the write mailbox (the bootstrap one
    in BOOT) less the mailbox and FoE headers."""
    sii = SiiWords(slave)
    size = sii.u16(SII_BOOT_RX_MAILBOX + 1) if boot else 0
    return (size or sii.u16(SII_RX_MAILBOX + 1)) - 12


def foe_slave(master: velmora.CdefMaster, args: argparse.Namespace) -> tuple[velmora.CdefSlave, str]:
    """The slave of a transfer, checked for FoE and taken to BOOT when asked;
    with the words that name it in messages."""
    position, slave = slave_at(master, args.position)
    require_protocol(slave, position, "FoE")
    if args.boot:
        go_to(master, [(position, slave)], velmora.BOOT_STATE, 10.0)
    return slave, f"slave {position} ({slave_name(slave)})"


def failure(where: str, action: str, error: velmora.FoeError) -> CliError:
    """The one line of a failed transfer: the slave's FoE error with its
    text, or what went wrong, and how many bytes went across."""
    return CliError(f"{where}: {action}: {error} ({error.transferred} bytes transferred)")


def cmd_foe_read(args: argparse.Namespace) -> int:
    password = parse_uint(args.password, "password", 32)
    limit = parse_uint(args.max_size, "--max-size", 31)
    with session(args) as master:
        slave, where = foe_slave(master, args)
        start = time.monotonic()
        with reported(where):
            try:
                data = in_thread(f"reading {args.name}",
                                 lambda: slave.foe_read(args.name, password, limit, TIMEOUT_US, release_gil=True))
            except velmora.FoeError as error:
                if error.result == FOE_PACKETNUMBER and not error.error_code and \
                        limit - len(error.data) < packet_bytes(slave, args.boot):
                    raise CliError(f"{where}: {args.name!r} is larger than --max-size ({limit} bytes); "
                                   "give a larger one") from None
                raise failure(where, f"reading {args.name!r}", error) from None
        seconds = time.monotonic() - start
    # Only a whole file reaches the target name.
    write_file(args.file, data)
    print(f"{len(data)} bytes read from {args.name} in {seconds:.2f} s")
    return 0


def cmd_foe_write(args: argparse.Namespace) -> int:
    password = parse_uint(args.password, "password", 32)
    data = read_file(args.file)
    with session(args) as master:
        slave, where = foe_slave(master, args)
        start = time.monotonic()
        with reported(where):
            result = in_thread(f"writing {args.name}",
                               lambda: slave.foe_write(args.name, password, data, TIMEOUT_US, release_gil=True))
            error = slave.foe_error if result <= 0 else None
        seconds = time.monotonic() - start
    if error is not None:
        raise failure(where, f"writing {args.name!r}", error)
    print(f"{len(data)} bytes written to {args.name} in {seconds:.2f} s")
    return 0
