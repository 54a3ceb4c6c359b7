"""sdo read, sdo write and od: CoE objects of one slave."""
from __future__ import annotations

import argparse
import json
import math
import struct
from typing import Any

from velmora import velmora as vm

from .common import CliError, UsageError, parse_int, parse_uint, reported, require_protocol, session, show, \
    slave_at, slave_name, text_of, type_name

# Type names of the command line: struct formats of the numbers, and the two
# kinds of variable length.
NUMBER_TYPES = {
    "u8": "<B", "u16": "<H", "u32": "<I", "u64": "<Q",
    "i8": "<b", "i16": "<h", "i32": "<i", "i64": "<q",
    "f32": "<f", "f64": "<d",
}
TYPES = [*NUMBER_TYPES, "str", "bytes"]

# Upload buffer: larger objects come segmented; 1 MiB holds any object a
# device keeps in its dictionary.
READ_BUFFER = 1 << 20


def encode(value: str, type_name: str) -> bytes:
    """The bytes of VALUE as `type_name`."""
    if type_name == "str":
        return value.encode("utf-8")
    if type_name == "bytes":
        try:
            return bytes.fromhex(value.replace(":", " ").replace(",", " "))
        except ValueError:
            raise UsageError(f"value: not hex bytes: {value!r} (e.g. \"01 02 ff\")") from None
    fmt = NUMBER_TYPES[type_name]
    if type_name.startswith("f"):
        try:
            return struct.pack(fmt, float(value))
        except (ValueError, OverflowError):
            raise UsageError(f"value: not a {type_name} number: {value!r}") from None
    number = parse_int(value, "value")
    size = struct.calcsize(fmt)
    low, high = (-(1 << (8 * size - 1)), (1 << (8 * size - 1)) - 1) if type_name.startswith("i") \
        else (0, (1 << 8 * size) - 1)
    if not low <= number <= high:
        raise UsageError(f"value: {value} does not fit {type_name} ({low} to {high})")
    return struct.pack(fmt, number)


def shortest_float32(value: float, raw: bytes) -> str:
    """The shortest decimal that reads back as the same 32-bit float."""
    if math.isnan(value) or math.isinf(value):
        return repr(value)
    for digits in range(1, 10):
        text = f"{value:.{digits}g}"
        if struct.pack("<f", float(text)) == raw:
            return text
    return repr(value)


def decode(data: bytes, type_name: str | None) -> str:
    """The text sdo read prints. Without a type: a value of 1, 2, 4 or 8
    bytes as an unsigned number in hex and decimal, others as hex bytes."""
    if type_name is None:
        if len(data) in (1, 2, 4, 8):
            value = int.from_bytes(data, "little")
            return f"0x{value:0{2 * len(data)}X} {value}"
        return data.hex(" ")
    if type_name == "str":
        return text_of(data)
    if type_name == "bytes":
        return data.hex(" ")
    fmt = NUMBER_TYPES[type_name]
    if len(data) != struct.calcsize(fmt):
        raise CliError(f"the object holds {len(data)} byte{'s' if len(data) != 1 else ''}, "
                       f"not the {struct.calcsize(fmt)} of {type_name} (--type bytes shows them)")
    (value,) = struct.unpack(fmt, data)
    if type_name == "f32":
        return shortest_float32(value, data)
    if type_name == "f64":
        return repr(value)
    raw = int.from_bytes(data, "little")
    return f"0x{raw:0{2 * len(data)}X} {value}"


def object_address(args: argparse.Namespace) -> tuple[int, int]:
    return parse_uint(args.index, "index", 16), parse_uint(args.subindex, "subindex", 8)


def cmd_sdo_read(args: argparse.Namespace) -> int:
    index, subindex = object_address(args)
    with session(args) as master:
        position, slave = slave_at(master, args.position)
        require_protocol(slave, position, "CoE")
        with reported(f"slave {position}"):
            data = slave.sdo_read(index, subindex, READ_BUFFER, args.complete_access)
    print(decode(data, args.type))
    return 0


def cmd_sdo_write(args: argparse.Namespace) -> int:
    index, subindex = object_address(args)
    data = encode(args.value, args.type) if args.type else None
    with session(args) as master:
        position, slave = slave_at(master, args.position)
        require_protocol(slave, position, "CoE")
        where = f"slave {position}"
        with reported(where):
            if data is None:
                data = encode_as_present(slave, where, index, subindex, args)
            slave.sdo_write(index, subindex, data, args.complete_access)
    return 0


def encode_as_present(slave: vm.CdefSlave, where: str, index: int, subindex: int,
                      args: argparse.Namespace) -> bytes:
    """Without --type, VALUE is an integer of the size the object has now
    (read first): signed when negative."""
    try:
        present = slave.sdo_read(index, subindex, READ_BUFFER, args.complete_access)
    except vm.SdoError as error:
        raise CliError(f"{where}: the object's size is unknown (reading it: abort 0x{error.abort_code & 0xFFFFFFFF:08X} "
                       f"{error.desc}); give --type") from None
    size = len(present)
    if size not in (1, 2, 4, 8):
        raise CliError(f"{where}: the object holds {size} bytes; give --type (bytes, str, ...)")
    number = parse_int(args.value, "value")
    signed = number < 0
    try:
        return number.to_bytes(size, "little", signed=signed)
    except OverflowError:
        raise UsageError(f"value: {args.value} does not fit the object's {size} "
                         f"byte{'s' if size != 1 else ''}") from None


# ---- object dictionary ----

OBJECT_CODES = {7: "VAR", 8: "ARRAY", 9: "RECORD"}


def access_text(access: int) -> str:
    """Object access bits as read/write per state (PRE-OP, SAFE-OP, OP),
    and R or T where the entry can be mapped to a RxPDO or TxPDO."""
    text = "".join(("r" if access & 1 << n else "-") + ("w" if access & 1 << (n + 3) else "-") for n in range(3))
    mapping = ("R" if access & 0x40 else "") + ("T" if access & 0x80 else "")
    return text + (" " + mapping if mapping else "")


def entry_facts(subindex: int, name: bytes | str, data_type: int, bit_length: int, access: int) -> dict[str, Any]:
    return {"subindex": subindex, "name": text_of(name), "data_type": type_name(data_type),
            "bit_length": bit_length, "access": access_text(access)}


def dictionary(slave: vm.CdefSlave) -> list[dict[str, Any]]:
    """Objects and entries as SDO information describes them."""
    out = []
    for obj in slave.od:
        code = obj.object_code
        facts: dict[str, Any] = {"index": obj.index, "object_code": OBJECT_CODES.get(code, str(code)), "name": text_of(obj.name)}
        entries = obj.entries
        if entries:
            facts["entries"] = [entry_facts(k, e.name, e.data_type, e.bit_length, e.obj_access)
                                for k, e in enumerate(entries)]
        else:
            facts["entries"] = [entry_facts(0, obj.name, obj.data_type, obj.bit_length, obj.obj_access)]
        out.append(facts)
    return out


def cmd_od(args: argparse.Namespace) -> int:
    with session(args) as master:
        position, slave = slave_at(master, args.position)
        require_protocol(slave, position, "CoE")
        with reported(f"slave {position} ({slave_name(slave)})"):
            objects = dictionary(slave)
    if args.json:
        print(json.dumps(objects, indent=2))
        return 0
    from rich.table import Table

    table = Table("index", "type", "bits", "access", "name", box=None, pad_edge=False)
    for obj in objects:
        if obj["object_code"] == "VAR":
            e = obj["entries"][0]
            table.add_row(f"0x{obj['index']:04X}", e["data_type"], str(e["bit_length"]), e["access"], obj["name"])
            continue
        table.add_row(f"0x{obj['index']:04X}", obj["object_code"], "", "", obj["name"])
        for e in obj["entries"]:
            table.add_row(f"  :{e['subindex']:02X}", e["data_type"], str(e["bit_length"]), e["access"], e["name"])
    show(table)
    return 0
