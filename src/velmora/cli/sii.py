"""sii: a slave's EEPROM (the SII) decoded, dumped to a file or written from one.

The SII is 16-bit words: a fixed header up to word 0x3F (identity,
mailboxes, size), then categories from word 0x40 on, each a header word
(type) and a word count, then the data, until type 0xFFFF.
"""
from __future__ import annotations

import argparse
import json
from collections.abc import Sequence
from pathlib import Path
from typing import TYPE_CHECKING, Any

from .common import (
    CATEGORY_GENERAL, CATEGORY_STRINGS, SII_ALIAS, SII_BOOT_RX_MAILBOX, SII_BOOT_TX_MAILBOX, SII_MAILBOX_PROTOCOLS, SII_PRODUCT,
    SII_REVISION, SII_RX_MAILBOX, SII_SERIAL, SII_TX_MAILBOX, SII_VENDOR, SII_VERSION, CliError, SiiImageWords,
    SiiWords, UsageError, read_file, write_file,
    categories, console, mailbox_protocols, parse_strings, progress_console, reported, session, slave_at, string,
    type_name,
)
from velmora import velmora as vm

if TYPE_CHECKING:
    from rich.progress import Progress

CATEGORY_NAMES = {10: "strings", 20: "datatypes", 30: "general", 40: "FMMU", 41: "SM", 42: "FMMU extension",
                  43: "SM sync units", 50: "TxPDO", 51: "RxPDO", 60: "DC"}

FMMU_USES = {0: "unused", 1: "outputs", 2: "inputs", 3: "SM status", 0xFF: "unused"}
SM_TYPES = {0: "unused", 1: "mailbox out", 2: "mailbox in", 3: "outputs", 4: "inputs"}
COE_DETAILS = [(0x01, "SDO"), (0x02, "SDO info"), (0x04, "PDO assign"), (0x08, "PDO config"),
               (0x10, "upload at startup"), (0x20, "complete access")]
GENERAL_FLAGS = [(0x01, "enable SAFEOP"), (0x02, "enable not LRW"), (0x04, "mailbox data link layer"),
                 (0x08, "identity AL status code"), (0x10, "identity physical memory")]


def bits(value: int, table: Sequence[tuple[int, str]]) -> list[str]:
    return [name for bit, name in table if value & bit]


def le(data: bytes, offset: int, size: int, signed: bool = False) -> int:
    return int.from_bytes(data[offset:offset + size], "little", signed=signed)


# ---- reading ----

def general(data: bytes, strings: list[str]) -> dict[str, Any]:
    return {
        "group": string(strings, data[0]) if len(data) > 0 else None,
        "image": string(strings, data[1]) if len(data) > 1 else None,
        "order": string(strings, data[2]) if len(data) > 2 else None,
        "name": string(strings, data[3]) if len(data) > 3 else None,
        "coe_details": bits(data[5], COE_DETAILS) if len(data) > 5 else [],
        "foe_details": data[6] if len(data) > 6 else 0,
        "eoe_details": data[7] if len(data) > 7 else 0,
        "soe_channels": data[8] if len(data) > 8 else 0,
        "ds402_channels": data[9] if len(data) > 9 else 0,
        "flags": bits(data[11], GENERAL_FLAGS) if len(data) > 11 else [],
        "current_on_ebus_ma": le(data, 12, 2, signed=True) if len(data) > 13 else 0,
        "physical_ports": f"0x{le(data, 16, 2):04X}" if len(data) > 17 else None,
    }


def sync_managers(data: bytes) -> list[dict[str, Any]]:
    return [{"sm": k, "start": le(data, at, 2), "length": le(data, at + 2, 2), "control": data[at + 4],
             "enable": data[at + 6], "type": SM_TYPES.get(data[at + 7], str(data[at + 7]))}
            for k, at in enumerate(range(0, len(data) - 7, 8))]


def pdos(data: bytes, strings: list[str]) -> list[dict[str, Any]]:
    out, at = [], 0
    while at + 8 <= len(data):
        count = data[at + 2]
        pdo: dict[str, Any] = {"index": le(data, at, 2), "sm": data[at + 3], "name": string(strings, data[at + 5]),
               "fixed": bool(le(data, at + 6, 2) & 0x10), "entries": []}
        at += 8
        for _ in range(count):
            if at + 8 > len(data):
                break
            pdo["entries"].append({"index": le(data, at, 2), "subindex": data[at + 2],
                                   "name": string(strings, data[at + 3]), "data_type": data[at + 4],
                                   "bit_length": data[at + 5]})
            at += 8
        out.append(pdo)
    return out


def decode(words: SiiWords) -> dict[str, Any]:
    def mailbox(word: int) -> dict[str, int]:
        return {"offset": words.u16(word), "size": words.u16(word + 1)}

    sii: dict[str, Any] = {
        "identity": {"vendor_id": words.u32(SII_VENDOR), "product_code": words.u32(SII_PRODUCT),
                     "revision": words.u32(SII_REVISION), "serial": words.u32(SII_SERIAL)},
        "alias": words.u16(SII_ALIAS),
        "mailbox": {"out": mailbox(SII_RX_MAILBOX), "in": mailbox(SII_TX_MAILBOX),
                    "boot_out": mailbox(SII_BOOT_RX_MAILBOX), "boot_in": mailbox(SII_BOOT_TX_MAILBOX),
                    "protocols": mailbox_protocols(words.u16(SII_MAILBOX_PROTOCOLS))},
        "size": words.size_bytes(),
        "version": words.u16(SII_VERSION),
        "categories": [],
    }
    found = categories(words)
    strings = next((parse_strings(data) for kind, _, data in found if kind == CATEGORY_STRINGS), [])
    for kind, at, data in found:
        entry: dict[str, Any] = {"type": kind, "name": CATEGORY_NAMES.get(kind, "vendor" if 0x0800 <= kind <= 0x0FFF else "unknown"),
                 "word": at - 2, "bytes": len(data)}
        if kind == CATEGORY_STRINGS:
            entry["strings"] = strings
        elif kind == CATEGORY_GENERAL:
            entry["general"] = general(data, strings)
        elif kind == 40:
            entry["fmmus"] = [FMMU_USES.get(b, f"0x{b:02X}") for b in data]
        elif kind == 41:
            entry["sync_managers"] = sync_managers(data)
        elif kind in (50, 51):
            entry["pdos"] = pdos(data, strings)
        sii["categories"].append(entry)
    return sii


# ---- printing ----

def print_sii(sii: dict[str, Any]) -> None:
    out = console()
    ident = sii["identity"]
    lines = [
        "identity",
        f"  vendor    0x{ident['vendor_id']:08X}",
        f"  product   0x{ident['product_code']:08X}",
        f"  revision  0x{ident['revision']:08X}",
        f"  serial    0x{ident['serial']:08X}",
        f"  alias     {sii['alias']}",
        f"  EEPROM    {sii['size']} bytes, version {sii['version']}",
    ]
    mbx = sii["mailbox"]
    if mbx["out"]["size"]:
        lines += ["mailbox",
                  f"  out       0x{mbx['out']['offset']:04X} {mbx['out']['size']} bytes",
                  f"  in        0x{mbx['in']['offset']:04X} {mbx['in']['size']} bytes",
                  f"  boot out  0x{mbx['boot_out']['offset']:04X} {mbx['boot_out']['size']} bytes",
                  f"  boot in   0x{mbx['boot_in']['offset']:04X} {mbx['boot_in']['size']} bytes",
                  f"  protocols {', '.join(mbx['protocols']) or '-'}"]
    else:
        lines += ["mailbox     none"]
    for cat in sii["categories"]:
        title = f"{cat['name']} (category {cat['type']}, word 0x{cat['word']:04X}, {cat['bytes']} bytes)"
        lines.append(title)
        if "strings" in cat:
            lines += [f"  {k:3d}  {s}" for k, s in enumerate(cat["strings"], 1)]
        elif "general" in cat:
            g = cat["general"]
            for key in ("group", "image", "order", "name"):
                lines.append(f"  {key:<14}{g[key] or '-'}")
            lines += [f"  CoE details   {', '.join(g['coe_details']) or '-'}",
                      f"  FoE details   0x{g['foe_details']:02X}",
                      f"  EoE details   0x{g['eoe_details']:02X}",
                      f"  SoE channels  {g['soe_channels']}",
                      f"  flags         {', '.join(g['flags']) or '-'}",
                      f"  E-bus current {g['current_on_ebus_ma']} mA",
                      f"  ports         {g['physical_ports'] or '-'}"]
        elif "fmmus" in cat:
            lines += [f"  {k}  {use}" for k, use in enumerate(cat["fmmus"])]
        elif "sync_managers" in cat:
            lines += [f"  SM{sm['sm']}  0x{sm['start']:04X} {sm['length']:5d} bytes  control 0x{sm['control']:02X}  "
                      f"enable 0x{sm['enable']:02X}  {sm['type']}" for sm in cat["sync_managers"]]
        elif "pdos" in cat:
            for pdo in cat["pdos"]:
                lines.append(f"  0x{pdo['index']:04X}  SM{pdo['sm']}  {pdo['name'] or ''}"
                             + ("  (fixed)" if pdo["fixed"] else ""))
                for e in pdo["entries"]:
                    where = f"0x{e['index']:04X}:{e['subindex']:02X}" if e["index"] else "padding"
                    lines.append(f"    {where:<10} {e['bit_length']:3d} bit  {type_name(e['data_type']):<12} "
                                 f"{e['name'] or ''}".rstrip())
    out.print("\n".join(lines), markup=False)


# ---- dump and write ----

def progress(total_words: int, what: str) -> Progress:
    from rich.progress import BarColumn, MofNCompleteColumn, Progress, TextColumn, TimeRemainingColumn

    stderr = progress_console()
    return Progress(TextColumn(what), BarColumn(), MofNCompleteColumn(), TextColumn("words"),
                    TimeRemainingColumn(), console=stderr, transient=True, disable=not stderr.is_terminal)


def header_checksum(image: bytes) -> int:
    """CRC-8 (polynomial 0x07, start 0xFF) of words 0 to 6, kept in word 7."""
    crc = 0xFF
    for byte in image[:14]:
        crc ^= byte
        for _ in range(8):
            crc = ((crc << 1) ^ 0x07) & 0xFF if crc & 0x80 else (crc << 1) & 0xFF
    return crc


def read_all(slave: vm.CdefSlave, size: int) -> bytes:
    image = bytearray()
    with progress(size // 2, "reading EEPROM") as bar:
        task = bar.add_task("read", total=size // 2)
        for word in range(0, size // 2, 2):
            try:
                image += slave.eeprom_read(word)
            except vm.EepromError:
                raise CliError(f"EEPROM read error at word 0x{word:04X}") from None
            bar.update(task, completed=min(word + 2, size // 2))
    return bytes(image[:size])


def write_all(slave: vm.CdefSlave, image: bytes) -> None:
    words = len(image) // 2
    with progress(words, "writing EEPROM") as bar:
        task = bar.add_task("write", total=words)
        for word in range(words):
            try:
                slave.eeprom_write(word, image[2 * word:2 * word + 2])
            except vm.EepromError:
                raise CliError(f"EEPROM write error at word 0x{word:04X} "
                               f"({word} of {words} words written)") from None
            bar.update(task, completed=word + 1)


def check_image(image: bytes, path: Path, capacity: int) -> None:
    if not image or len(image) % 2:
        raise CliError(f"{path}: an EEPROM image has an even, non-zero number of bytes ({len(image)} here)")
    if len(image) > capacity:
        raise CliError(f"{path}: {len(image)} bytes do not fit the slave's EEPROM of {capacity} bytes")
    if len(image) >= 16 and header_checksum(image) != image[14]:
        raise CliError(f"{path}: header checksum (word 7) is 0x{image[14]:02X}, words 0 to 6 give "
                       f"0x{header_checksum(image):02X}; the slave would refuse this image")


def decode_file(path: Path) -> dict[str, Any]:
    image = read_file(path)
    if len(image) < 128:
        raise CliError(f"{path}: {len(image)} bytes, less than the 64 words an EEPROM image starts with")
    return decode(SiiImageWords(image))


def cmd_sii(args: argparse.Namespace) -> int:
    if args.dump and args.write:
        raise CliError("--dump and --write: one at a time")
    if args.file:
        if args.dump or args.write or args.sim or args.words:
            raise UsageError("--file decodes a saved image: no adapter, position, --sim, --dump or --write")
        sii = decode_file(Path(args.file))
        print(json.dumps(sii, indent=2)) if args.json else print_sii(sii)
        return 0
    with session(args) as master:
        position, slave = slave_at(master, args.position)
        words = SiiWords(slave)
        with reported(f"slave {position}"):
            if args.write:
                path = Path(args.write)
                image = read_file(path)
                check_image(image, path, words.size_bytes())
                write_all(slave, image)
                back = read_all(slave, len(image))
                if back != image:
                    word = next(k for k in range(0, len(image), 2) if back[k:k + 2] != image[k:k + 2]) // 2
                    raise CliError(f"the EEPROM does not hold what was written from word 0x{word:04X} on")
                print(f"{len(image)} bytes written to the EEPROM of slave {position} and read back")
                return 0
            if args.dump:
                image = read_all(slave, words.size_bytes())
                write_file(args.dump, image)
                print(f"{len(image)} bytes of the EEPROM of slave {position} in {args.dump}")
                return 0
            sii = decode(words)
    if args.json:
        print(json.dumps(sii, indent=2))
    else:
        print_sii(sii)
    return 0
