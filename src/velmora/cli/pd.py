"""pd: every slave's inputs and outputs and the working counter, live.

The process data is mapped, the slaves go to SAFE-OP, and once frames flow
they are asked for OP (a slave with firmware takes OP only while its
outputs arrive). At the end they go back to PRE-OP, where enumeration left
them, instead of tripping their watchdogs.
"""
from __future__ import annotations

import argparse
import time
from typing import TYPE_CHECKING

import velmora

from .common import CliError, UsageError, al_code_text, console, parse_int, reported, session, show, slave_name, \
    state_text
from .scan import Positioned, process_data_cycle, request, wait_for

if TYPE_CHECKING:
    from rich.table import Table

# (position, name, state text) of a slave; (position, state text) of one not in OP.
Row = tuple[int, str, str]
Short = tuple[int, str]

REFRESH_S = 0.1      # table and states
REQUEST_AGAIN_S = 1.0


def parse_outputs(settings: list[str]) -> dict[int, bytes]:
    """--output POSITION=HEX settings."""
    out = {}
    for setting in settings:
        position, sep, value = setting.partition("=")
        if not sep:
            raise UsageError(f"--output: POSITION=HEX expected, not {setting!r}")
        try:
            out[parse_int(position, "--output position")] = bytes.fromhex(value.replace(":", " "))
        except ValueError:
            raise UsageError(f"--output: not hex bytes: {value!r}") from None
    return out


def view(master: velmora.CdefMaster, rows: list[Row], wkc: int, cycles: int, elapsed: float) -> Table:
    from rich.table import Table

    caption = f"wkc {wkc}/{master.expected_wkc}  cycles {cycles}  {elapsed:.1f} s"
    table = Table("pos", "name", "state", "outputs", "inputs", title=caption, title_justify="left",
                  box=None, pad_edge=False)
    for position, name, state in rows:
        slave = master.slaves[position]
        table.add_row(str(position), name, state, slave.output.hex(" ") or "-", slave.input.hex(" ") or "-")
    return table


def states(master: velmora.CdefMaster, names: list[str]) -> tuple[list[Row], list[Short]]:
    """Rows of (position, name, state text) and the slaves not in OP."""
    master.read_state()
    rows: list[Row] = []
    short: list[Short] = []
    for position, slave in enumerate(master.slaves):
        state = slave.state
        error = bool(state & velmora.STATE_ERROR)
        code = slave.al_status
        text = state_text(state & 0x0F, error) + (f" {al_code_text(code)}" if code else "")
        rows.append((position, names[position], text))
        if state & 0x0F != velmora.OP_STATE or error:
            short.append((position, text))
    return rows, short


def cmd_pd(args: argparse.Namespace) -> int:
    outputs = parse_outputs(args.output)
    period = args.cycle_ms / 1000
    if period <= 0 or args.seconds is not None and args.seconds < 0:
        raise UsageError("--cycle-ms and --seconds: positive numbers")
    with session(args) as master:
        names = [slave_name(s) for s in master.slaves]
        everyone = list(enumerate(master.slaves))
        with reported("process data mapping"):
            master.config_map()
            wait_for(master, everyone, velmora.SAFEOP_STATE, args.timeout)
        for position, data in outputs.items():
            if not 0 <= position < len(master.slaves):
                raise CliError(f"--output: no slave at position {position}")
            if len(data) != len(master.slaves[position].output):
                raise CliError(f"--output: slave {position} has {len(master.slaves[position].output)} output "
                               f"bytes, not {len(data)}")
            master.slaves[position].output = data
        try:
            with reported("process data"):
                short = run(master, names, everyone, period, args.seconds)
        finally:
            back_to_preop(master, everyone)
    if short:
        position, text = short[0]
        more = f" (and {len(short) - 1} more)" if len(short) > 1 else ""
        raise CliError(f"slave {position} ({names[position]}) is in {text}, not OP{more}")
    return 0


def back_to_preop(master: velmora.CdefMaster, everyone: Positioned) -> None:
    """Asks every slave for PRE-OP and waits a little for it; a slave that
    does not follow is left as it is (the command's result stands)."""
    try:
        request(everyone, velmora.PREOP_STATE)
        wait_for(master, everyone, velmora.PREOP_STATE, 1.0)
    except CliError:
        pass


def run(master: velmora.CdefMaster, names: list[str], everyone: Positioned, period: float,
        seconds: float | None) -> list[Short]:
    """Cycles until `seconds` have passed (or Ctrl-C), refreshing the view;
    returns the slaves not in OP at the end."""
    from rich.live import Live

    cycle = process_data_cycle(master)
    cycle()
    request(everyone, velmora.OP_STATE)
    start = time.monotonic()
    end = None if seconds is None else start + seconds
    next_cycle = next_refresh = start
    next_request = start + REQUEST_AGAIN_S
    cycles = wkc = 0
    rows, short = states(master, names)
    out = console()
    # On a terminal the table is redrawn in place; elsewhere only the last one is printed.
    live = Live(view(master, rows, wkc, cycles, 0.0), console=out, auto_refresh=False) if out.is_terminal else None
    if live:
        live.start()
    try:
        while end is None or time.monotonic() < end:
            master.send_processdata()
            wkc = master.receive_processdata(2000)
            cycles += 1
            now = time.monotonic()
            if now >= next_refresh:
                rows, short = states(master, names)
                if live:
                    live.update(view(master, rows, wkc, cycles, now - start), refresh=True)
                next_refresh = now + REFRESH_S
                if short and now >= next_request:  # a slave that refused OP is asked again
                    request([everyone[position] for position, _ in short], velmora.OP_STATE)
                    next_request = now + REQUEST_AGAIN_S
            next_cycle += period
            time.sleep(max(0.0, next_cycle - time.monotonic()))
    except KeyboardInterrupt:
        pass
    finally:
        rows, short = states(master, names)
        last = view(master, rows, wkc, cycles, time.monotonic() - start)
        if live:
            live.update(last, refresh=True)
            live.stop()
        else:
            show(last, out)
    return short
