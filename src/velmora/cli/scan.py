"""adapters, scan and state."""
from __future__ import annotations

import argparse
import contextlib
import json
import time
from collections.abc import Callable
from typing import Any

import velmora

from .common import (
    PORT_TYPES, REG_DL_STATUS, REG_ESC_FEATURES, REG_PORT_DESCRIPTOR, REG_STATION_ADDRESS, REG_STATION_ALIAS,
    SII_BOOT_RX_MAILBOX, SII_BOOT_TX_MAILBOX, SII_MAILBOX_PROTOCOLS, SII_RX_MAILBOX, SII_SERIAL, STATE_NAMES,
    CliError, SiiWords, UsageError, al_code_text, al_status, attached, mailbox_protocols, parse_int,
    parse_state, read_u16, reported, session, show, slave_at, slave_name, state_text,
)


# ---- adapters ----

def cmd_adapters(args: argparse.Namespace) -> int:
    if args.iface and not args.sim:
        raise UsageError("adapters takes no IFACE (only with --sim, as the virtual adapter's name)")
    with attached(args) if args.sim else contextlib.nullcontext():
        adapters = [{"name": a.name, "description": a.desc.decode("utf-8", "replace")}
                    for a in velmora.find_adapters()]
    if args.json:
        print(json.dumps(adapters, indent=2))
        return 0
    from rich.table import Table

    table = Table("adapter", "description", box=None, pad_edge=False)
    for a in adapters:
        table.add_row(a["name"], a["description"])
    show(table)
    return 0


# ---- scan ----

# Slaves with their positions in master.slaves.
Positioned = list[tuple[int, velmora.CdefSlave]]


def port_facts(dl_status: int, descriptor: int) -> list[dict[str, Any]]:
    """Each port's kind (port descriptor 0x0007) and its link, loop and
    communication bits (DL status 0x0110)."""
    return [{
        "port": n,
        "type": PORT_TYPES[descriptor >> (2 * n) & 3],
        "link": bool(dl_status >> (4 + n) & 1),
        "loop_closed": bool(dl_status >> (8 + 2 * n) & 1),
        "communication": bool(dl_status >> (9 + 2 * n) & 1),
    } for n in range(4)]


def open_ports(ports: list[dict[str, Any]]) -> list[int]:
    """Ports with a neighbour: communication established and the loop open
    (the master's own notion of an active port)."""
    return [p["port"] for p in ports if p["communication"] and not p["loop_closed"]]


def parents(active: list[int]) -> list[int | None]:
    """The parent of each slave from the number of active ports of the
    slaves before it, in the order frames meet them: walking back, a slave
    with one port ends a branch, one with three or four opens one or two;
    the first slave with more than one port at which no branch is left
    open is the parent. The first slave's parent is the master (None)."""
    result: list[int | None] = []
    for i in range(len(active)):
        parent = None
        balance = 0
        for j in range(i - 1, -1, -1):
            ports = active[j]
            balance += {1: -1, 3: 1, 4: 2}.get(ports, 0)
            if (balance >= 0 and ports > 1) or j == 0:
                parent = j
                break
        result.append(parent)
    return result


def slave_facts(position: int, slave: velmora.CdefSlave) -> dict[str, Any]:
    """What scan shows of one slave. Identity and name: the SII as the
    master read it at enumeration; mailbox protocols: SII word 0x1C;
    addresses, state, DC and ports: the slave's registers now."""
    sii = SiiWords(slave)
    with reported(f"slave {position}"):
        state, error, code = al_status(slave)
        features = read_u16(slave, REG_ESC_FEATURES)
        ports = port_facts(read_u16(slave, REG_DL_STATUS), slave._fprd(REG_PORT_DESCRIPTOR, 1)[0])
        facts = {
            "position": position,
            "station_address": read_u16(slave, REG_STATION_ADDRESS),
            "alias": read_u16(slave, REG_STATION_ALIAS),
            "state": state_text(state, False),
            "error": error,
            "al_status_code": code,
            "al_status_text": velmora.al_status_code_to_string(code) if code else "",
            "vendor_id": slave.man,
            "product_code": slave.id,
            "revision": slave.rev,
            "serial": sii.u32(SII_SERIAL),
            "name": slave_name(slave, sii),
            "mailbox_protocols": mailbox_protocols(sii.u16(SII_MAILBOX_PROTOCOLS)),
            "dc": bool(features & 0x04),
            "dc_64bit": bool(features & 0x04 and features & 0x08),
            "ports": ports,
            "active_ports": open_ports(ports),
        }
    return facts


def scan_facts(master: velmora.CdefMaster) -> list[dict[str, Any]]:
    facts = [slave_facts(position, slave) for position, slave in enumerate(master.slaves)]
    for f, parent in zip(facts, parents([len(f["active_ports"]) for f in facts])):
        f["parent"] = parent
    return facts


def cmd_scan(args: argparse.Namespace) -> int:
    with session(args) as master:
        facts = scan_facts(master)
    if args.json:
        print(json.dumps(facts, indent=2))
        return 0
    from rich.table import Table

    table = Table("pos", "address", "alias", "state", "AL status", "vendor", "product", "revision", "name",
                  "mailbox", "DC", "ports", "parent", box=None, pad_edge=False)
    for f in facts:
        table.add_row(
            str(f["position"]), f"0x{f['station_address']:04X}", str(f["alias"]),
            f["state"] + ("+ERR" if f["error"] else ""), al_code_text(f["al_status_code"]),
            f"0x{f['vendor_id']:08X}", f"0x{f['product_code']:08X}", f"0x{f['revision']:08X}", f["name"],
            ",".join(f["mailbox_protocols"]) or "-", "yes" if f["dc"] else "no",
            ",".join(map(str, f["active_ports"])) or "-", "-" if f["parent"] is None else str(f["parent"]),
        )
    show(table)
    return 0


# ---- state ----

def split_state_arguments(args: argparse.Namespace) -> tuple[str | None, str | None, int | None]:
    """IFACE, POSITION and STATE from the positional words. Without --sim the
    first word is the adapter; with --sim it may be left out, and a first
    word that is neither a number nor a state name is the adapter."""
    words = list(args.words)
    iface = None
    if not args.sim or (words and parse_state(words[0]) is None and not _is_number(words[0])):
        if not words:
            raise UsageError("give an adapter (IFACE) or --sim NETWORK")
        iface = words.pop(0)
    position = target = None
    for word in words:
        state = parse_state(word)
        if state is not None and target is None:
            target = state
        elif state is None and position is None and target is None:
            position = word
        else:
            raise UsageError(f"unexpected argument {word!r} (state IFACE [POSITION] "
                             "[INIT|PREOP|BOOT|SAFEOP|OP])")
    return iface, position, target


def _is_number(word: str) -> bool:
    try:
        parse_int(word, "")
    except UsageError:
        return False
    return True


def state_rows(master: velmora.CdefMaster, chosen: list[int]) -> list[dict[str, Any]]:
    rows = []
    for position in chosen:
        slave = master.slaves[position]
        with reported(f"slave {position}"):
            state, error, code = al_status(slave)
        rows.append({"position": position, "name": slave_name(slave), "state": state_text(state, False),
                     "error": error, "al_status_code": code,
                     "al_status_text": velmora.al_status_code_to_string(code) if code else ""})
    return rows


def print_states(rows: list[dict[str, Any]]) -> None:
    from rich.table import Table

    table = Table("pos", "name", "state", "AL status", box=None, pad_edge=False)
    for r in rows:
        table.add_row(str(r["position"]), r["name"], r["state"] + ("+ERR" if r["error"] else ""),
                      al_code_text(r["al_status_code"]))
    show(table)


def request(slaves: Positioned, state: int) -> None:
    """Writes `state` to each slave's AL control, acknowledging an error it shows."""
    for position, slave in slaves:
        with reported(f"slave {position}"):
            _, error, _ = al_status(slave)
            slave.state = state | (velmora.STATE_ACK if error else 0)
            slave.write_state()


def wait_for(master: velmora.CdefMaster, slaves: Positioned, state: int, timeout_s: float,
             cycle: Callable[[], object] | None = None) -> None:
    """Waits until every slave shows `state` without error, running
    `cycle` (a process data exchange) between polls; says which slave did
    not get there."""
    deadline = time.monotonic() + timeout_s
    while True:
        if cycle:
            cycle()
        pending = []
        for position, slave in slaves:
            with reported(f"slave {position}"):
                now, error, code = al_status(slave)
            if now != state or error:
                pending.append((position, slave, now, error, code))
        if not pending:
            return
        if time.monotonic() >= deadline:
            position, slave, now, error, code = pending[0]
            more = f" (and {len(pending) - 1} more)" if len(pending) > 1 else ""
            reason = f"{state_text(now, error)}" + (f", AL status {al_code_text(code)}" if code else "")
            raise CliError(f"slave {position} ({slave_name(slave)}) did not reach {STATE_NAMES[state]} "
                           f"within {timeout_s:g} s: {reason}{more}")
        time.sleep(0.001)


def process_data_cycle(master: velmora.CdefMaster) -> Callable[[], None]:
    def cycle() -> None:
        master.send_processdata()
        master.receive_processdata(2000)
    return cycle


def go_to(master: velmora.CdefMaster, slaves: Positioned, target: int, timeout_s: float) -> None:
    """Takes `slaves` to `target` from where enumeration left them (PRE-OP):
    INIT and PRE-OP directly; BOOT through INIT, with the bootstrap mailbox
    of the SII; SAFE-OP after mapping the process data; OP from SAFE-OP
    while process data is exchanged, since slaves with firmware need valid
    outputs to enter OP."""
    if target == velmora.BOOT_STATE:
        request(slaves, velmora.INIT_STATE)
        wait_for(master, slaves, velmora.INIT_STATE, timeout_s)
        for position, slave in slaves:
            use_boot_mailbox(position, slave)
    if target in (velmora.SAFEOP_STATE, velmora.OP_STATE):
        # The mapping covers every slave; only the chosen ones are asked for SAFE-OP.
        master.manual_state_change = 1
        with reported("process data mapping"):
            master.config_map()
        request(slaves, velmora.SAFEOP_STATE)
        wait_for(master, slaves, velmora.SAFEOP_STATE, timeout_s)
        if target == velmora.SAFEOP_STATE:
            return
        cycle = process_data_cycle(master)
        cycle()
        request(slaves, velmora.OP_STATE)
        wait_for(master, slaves, velmora.OP_STATE, timeout_s, cycle)
        return
    request(slaves, target)
    wait_for(master, slaves, target, timeout_s)


def use_boot_mailbox(position: int, slave: velmora.CdefSlave) -> None:
    """Moves the mailbox sync managers to the bootstrap mailbox the SII
    describes (words 0x14 and 0x16), where it has one (slave in INIT)."""
    with reported(f"slave {position}"):
        sii = SiiWords(slave)
        if sii.u16(SII_RX_MAILBOX + 1) == 0:
            raise CliError(f"slave {position} ({slave_name(slave, sii)}) has no mailbox and no BOOT state")
        rx_offset, rx_size = sii.u16(SII_BOOT_RX_MAILBOX), sii.u16(SII_BOOT_RX_MAILBOX + 1)
        tx_offset, tx_size = sii.u16(SII_BOOT_TX_MAILBOX), sii.u16(SII_BOOT_TX_MAILBOX + 1)
        if rx_size and tx_size:
            slave.amend_mbx("out", rx_offset, rx_size)
            slave.amend_mbx("in", tx_offset, tx_size)


def cmd_state(args: argparse.Namespace) -> int:
    args.iface, position_text, target = split_state_arguments(args)
    with session(args) as master:
        if position_text is None:
            chosen = list(range(len(master.slaves)))
        else:
            chosen = [slave_at(master, position_text)[0]]
        if target is not None:
            go_to(master, [(p, master.slaves[p]) for p in chosen], target, args.timeout)
        rows = state_rows(master, chosen)
    if args.json:
        print(json.dumps(rows, indent=2))
    else:
        print_states(rows)
    return 0
