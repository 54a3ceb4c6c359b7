"""Object dictionaries, drive parameters and SII changes of emulated
devices, written as plain data (dicts and lists, as in a network file).

Object (CoE), one of three shapes::

    {"index": 0x6000, "name": "Value", "type": "INTEGER32", "access": "ro",
     "pdo": "tx", "value": 0}                          # a variable
    {"index": 0x1A00, "name": "TxPDO 1", "type": "u32", "access": "rw-preop",
     "values": [0x60000020], "capacity": 8}             # an array: subindex 0
                                                        # = number of values
    {"index": 0x8000, "name": "Settings", "entries": [  # a record
        {"subindex": 1, "name": "Gain", "type": "u16", "access": "rw", "value": 3}]}

``type``: BOOL, INTEGER8/16/24/32/64, UNSIGNED8/16/24/32/64, REAL32/64,
VISIBLE_STRING, OCTET_STRING, UNICODE_STRING, DOMAIN, BIT1-BIT8, or the
short forms bool, i8 ... i64, u8 ... u64, f32, f64, string, octets, domain.
Strings, octet strings and domains take ``size`` (largest size in bytes,
default: the value's). ``access``: ro, wo, rw, rw-preop (always readable,
writable in PRE-OP), or the access bits as a number (bit 0-2 read in
PRE-OP/SAFE-OP/OP, bits 3-5 write). ``pdo``: rx, tx or both (mappable).
``value``: an integer (stored little-endian), a string, or a list of bytes.

What SDO information tells about an entry (optional): ``backup`` and
``settings`` (true: stored for device replacement, a startup parameter),
``unit`` (the unit type, an integer), ``default``, ``min`` and ``max``
(values as ``value``). A record's ``type`` is the data type of its
structure (an integer, e.g. 0x0023; default 0).

Generated objects (``generated_objects(wanted)``), for large dictionaries:
``wanted`` is a count of variables from 0x2000 on, or a dict with ``count``,
``first`` (default 0x2000), ``name`` (a format with ``{index}`` and ``{n}``,
default "Generated {index:04X}"), ``type`` (default "u16") and ``access``
(default "rw"); each holds its number n (0, 1, ...) as its value.

Parameter (SoE)::

    {"number": 36, "name": "Velocity command value", "length": 4,
     "value": 0, "unit": "rpm", "min": 0, "max": 6000, "protect": ["op"]}
    {"number": 16, "name": "AT configuration list", "length": 2,
     "list": True, "value": [51, 40], "max_items": 16}

``number``: an integer or "S-0-0036" / "P-0-0010"; ``drive`` (0-7) picks the
drive; ``protect``: the states ("pre-op", "safe-op", "op") in which writes
are refused, or "all".

SII changes (``derive_image``): vendor_id, product_code, revision, serial,
name, order and group (strings of the general category), rx_mailbox/tx_mailbox
([offset, size]), mailbox_protocols, coe_details, sync_managers ([{start,
length, control, enable, type}]), pdos ([{index, inputs, sm, fixed, entries: [[index, subindex, bits], ...]}]).
"""
from __future__ import annotations

import re
from typing import Any, Iterable

from ..velmora import _sim

_TYPES = {
    "BOOL": (0x0001, 1), "INTEGER8": (0x0002, 8), "INTEGER16": (0x0003, 16), "INTEGER32": (0x0004, 32),
    "UNSIGNED8": (0x0005, 8), "UNSIGNED16": (0x0006, 16), "UNSIGNED32": (0x0007, 32), "REAL32": (0x0008, 32),
    "VISIBLE_STRING": (0x0009, 0), "OCTET_STRING": (0x000A, 0), "UNICODE_STRING": (0x000B, 0),
    "DOMAIN": (0x000F, 0), "INTEGER24": (0x0010, 24), "REAL64": (0x0011, 64), "INTEGER64": (0x0015, 64),
    "UNSIGNED24": (0x0016, 24), "UNSIGNED64": (0x001B, 64),
}
_TYPES.update({f"BIT{n}": (0x002F + n, n) for n in range(1, 9)})
_SHORT = {
    "bool": "BOOL", "i8": "INTEGER8", "i16": "INTEGER16", "i24": "INTEGER24", "i32": "INTEGER32",
    "i64": "INTEGER64", "u8": "UNSIGNED8", "u16": "UNSIGNED16", "u24": "UNSIGNED24", "u32": "UNSIGNED32",
    "u64": "UNSIGNED64", "f32": "REAL32", "f64": "REAL64", "string": "VISIBLE_STRING",
    "octets": "OCTET_STRING", "domain": "DOMAIN",
}
_ACCESS = {"ro": 0x07, "wo": 0x38, "rw": 0x3F, "rw-preop": 0x0F}
_MAPPABLE = {None: 0, "none": 0, "rx": 1, "tx": 2, "both": 3}
_STATES = {"pre-op": 0x1, "safe-op": 0x2, "op": 0x4}
VAR, ARRAY, RECORD = 7, 8, 9


def data_type(name: str | int) -> tuple[int, int]:
    """(type code, bits; 0 for variable length) of a type name or code."""
    if isinstance(name, int):
        for code, bits in _TYPES.values():
            if code == name:
                return code, bits
        raise ValueError(f"unknown data type 0x{name:04X}")
    key = _SHORT.get(name.lower(), name.upper())
    if key not in _TYPES:
        raise ValueError(f"unknown data type {name!r}")
    return _TYPES[key]


def _value_bytes(value: Any, nbytes: int | None) -> bytes:
    if value is None:
        return b"" if nbytes is None else bytes(nbytes)
    if isinstance(value, bool):
        value = int(value)
    if isinstance(value, int):
        if nbytes is None:
            raise ValueError("an integer value needs a fixed-size type")
        return (value & ((1 << (8 * nbytes)) - 1)).to_bytes(nbytes, "little")
    if isinstance(value, float):
        import struct

        return struct.pack("<f" if nbytes == 4 else "<d", value)
    if isinstance(value, str):
        return value.encode()
    return bytes(value)


_ENTRY_KEYS = {"subindex", "name", "type", "access", "pdo", "value", "size", "bits",
               "backup", "settings", "unit", "default", "min", "max"}


def _entry(subindex: int, desc: dict[str, Any], *, default_access: str = "rw") -> _sim.ObjectEntry:
    unknown = set(desc) - _ENTRY_KEYS
    if unknown:
        raise ValueError(f"object entry: unknown keys {', '.join(sorted(unknown))}")
    code, bits = data_type(desc.get("type", "u8"))
    value = desc.get("value")
    if bits == 0:  # variable length
        raw = _value_bytes(value, None)
        size = int(desc.get("size", max(len(raw), 1)))
        if len(raw) > size:
            raise ValueError(f"value of {len(raw)} bytes is longer than size {size}")
        bits = 8 * size
    else:
        bits = int(desc.get("bits", bits))
        raw = _value_bytes(value, (bits + 7) // 8)
    access = desc.get("access", default_access)
    access = int(access) if isinstance(access, int) else _ACCESS[access.lower()]
    mappable = _MAPPABLE[desc.get("pdo")]
    nbytes = (bits + 7) // 8

    def described(key: str) -> bytes | None:
        return None if desc.get(key) is None else _value_bytes(desc[key], nbytes)

    unit = desc.get("unit")
    return _sim.ObjectEntry(subindex=int(subindex), data_type=code, bits=bits, access=access, mappable=mappable,
                            name=str(desc.get("name", "")), value=raw, backup=bool(desc.get("backup", False)),
                            settings=bool(desc.get("settings", False)), unit=None if unit is None else int(unit),
                            default_value=described("default"), minimum=described("min"),
                            maximum=described("max"))


def engine_object(desc: dict[str, Any]) -> _sim.DictionaryObject:
    """The engine's form of one object description."""
    allowed = (_ENTRY_KEYS - {"subindex"}) | {"index", "values", "capacity", "count_access", "entries", "code"}
    unknown = set(desc) - allowed
    if unknown:
        raise ValueError(f"object: unknown keys {', '.join(sorted(unknown))}")
    index = int(desc["index"])
    name = str(desc.get("name", ""))
    count_access = desc.get("count_access", desc.get("access", "ro") if "values" in desc else "ro")
    count = {"type": "u8", "access": count_access, "name": "Number of entries"}
    if "entries" in desc:
        entries = [_entry(e["subindex"], e) for e in desc["entries"]]
        highest = max((e.subindex for e in entries), default=0)
        entries.insert(0, _entry(0, {**count, "value": highest}))
        structure = desc.get("type", 0)
        structure = structure if isinstance(structure, int) else data_type(structure)[0]
        return _sim.DictionaryObject(index=index, code=RECORD, data_type=structure, name=name, entries=entries)
    if "values" in desc:
        values = list(desc["values"])
        capacity = max(int(desc.get("capacity", len(values))), len(values))
        element = {k: desc[k] for k in _ENTRY_KEYS - {"subindex", "name", "value"} if k in desc}
        entries = [_entry(0, {**count, "value": len(values)})]
        for i in range(capacity):
            entries.append(_entry(i + 1, {**element, "value": values[i] if i < len(values) else None,
                                          "name": f"SubIndex {i + 1:03d}"}))
        return _sim.DictionaryObject(index=index, code=ARRAY, name=name, entries=entries)
    entry = {k: v for k, v in desc.items() if k not in ("index", "code", "capacity", "count_access")}
    return _sim.DictionaryObject(index=index, code=VAR, name=name, entries=[_entry(0, entry)])


object_tuple = engine_object  # the name it had when the engine took tuples


def engine_objects(descriptions: Iterable[dict[str, Any]]) -> list[_sim.DictionaryObject]:
    return [engine_object(s) for s in descriptions]


def generated_objects(wanted: int | dict[str, Any]) -> list[dict[str, Any]]:
    """Descriptions of `wanted` generated variables (a count, or a dict: count,
    first, name, type, access; see above)."""
    if isinstance(wanted, bool) or not isinstance(wanted, (int, dict)):
        raise ValueError("generated_objects: a count or a dict with count, first, name, type, access")
    wanted = {"count": wanted} if isinstance(wanted, int) else dict(wanted)
    unknown = set(wanted) - {"count", "first", "name", "type", "access"}
    if unknown:
        raise ValueError(f"generated_objects: unknown keys {', '.join(sorted(unknown))}")
    count, first = int(wanted.get("count", 0)), int(wanted.get("first", 0x2000))
    if count < 0 or first < 0 or first + count > 0x10000:
        raise ValueError(f"generated_objects: {count} objects from 0x{first:04X} do not fit below 0x10000")
    name = str(wanted.get("name", "Generated {index:04X}"))
    element = {"type": wanted.get("type", "u16"), "access": wanted.get("access", "rw")}
    bits = data_type(element["type"])[1]
    return [{"index": first + n, "name": name.format(index=first + n, n=n), **element,
             "value": n & ((1 << bits) - 1) if bits else str(n)} for n in range(count)]


def idn_number(number: int | str) -> int:
    """An IDN as an integer: 36, "S-0-0036", "P-0-0010" (P sets bit 15, the
    parameter set goes to bits 12-14)."""
    if isinstance(number, int):
        return number
    m = re.fullmatch(r"([SP])-(\d)-(\d{1,4})", number.strip().upper())
    if not m:
        raise ValueError(f"IDN {number!r}: an integer or S-x-nnnn / P-x-nnnn")
    kind, pset, n = m.groups()
    if int(n) > 4095:
        raise ValueError(f"IDN {number!r}: numbers are 0-4095")
    return (0x8000 if kind == "P" else 0) | (int(pset) << 12) | int(n)


def idn_attribute(length: int, is_list: bool, protect: int = 0, decimals: int = 0, display: int = 0) -> int:
    """An attribute word: length code (bits 16-17), list (bit 18), display
    format (20-22), decimals (24-27), write protection (28-30)."""
    code = {1: 0, 2: 1, 4: 2, 8: 3}.get(length)
    if code is None:
        raise ValueError("parameter length: 1, 2, 4 or 8 bytes")
    return 1 | code << 16 | (1 << 18 if is_list else 0) | (display & 7) << 20 | (decimals & 15) << 24 | (protect & 7) << 28


def parameter(desc: dict[str, Any]) -> _sim.Parameter:
    """The engine's form of one parameter description."""
    unknown = set(desc) - {"number", "name", "length", "list", "value", "max_items", "unit", "min", "max",
                           "default", "protect", "drive", "decimals", "attribute"}
    if unknown:
        raise ValueError(f"parameter: unknown keys {', '.join(sorted(unknown))}")
    length = int(desc.get("length", 2))
    is_list = bool(desc.get("list", False))
    protect = desc.get("protect", 0)
    if isinstance(protect, str):
        protect = 7 if protect == "all" else _STATES[protect]
    elif isinstance(protect, (list, tuple)):
        protect = sum(_STATES[p] for p in protect)
    attribute = int(desc["attribute"]) if "attribute" in desc else idn_attribute(
        length, is_list, int(protect), int(desc.get("decimals", 0)))
    value = desc.get("value", [] if is_list else 0)
    if is_list:
        raw = b"".join(_value_bytes(v, length) for v in value) if isinstance(value, list) else bytes(value)
        max_bytes = int(desc.get("max_items", max(len(raw) // length, 1))) * length
    else:
        raw = _value_bytes(value, length)
        max_bytes = 0

    def limit(key: str) -> bytes | None:
        return None if key not in desc else _value_bytes(desc[key], length)

    unit = desc.get("unit")
    return _sim.Parameter(drive=int(desc.get("drive", 0)), number=idn_number(desc["number"]),
                          name=str(desc.get("name", "")), attribute=attribute,
                          unit=None if unit is None else str(unit), minimum=limit("min"), maximum=limit("max"),
                          default_value=limit("default"), value=raw, max_list_bytes=max_bytes)


def parameters(descriptions: Iterable[dict[str, Any]]) -> list[_sim.Parameter]:
    return [parameter(s) for s in descriptions]


def sii_changes(desc: dict[str, Any]) -> _sim.SiiChanges:
    """The engine's form of an SII change (the argument of derive_image)."""
    unknown = set(desc) - {"vendor_id", "product_code", "revision", "serial", "name", "order", "group", "rx_mailbox",
                           "tx_mailbox", "boot_rx_mailbox", "boot_tx_mailbox", "mailbox_protocols", "coe_details",
                           "sync_managers", "pdos"}
    if unknown:
        raise ValueError(f"sii: unknown keys {', '.join(sorted(unknown))}")
    out: dict[str, Any] = {k: desc[k] for k in ("vendor_id", "product_code", "revision", "serial", "name", "order",
                                                "group", "mailbox_protocols", "coe_details") if k in desc}
    for key in ("rx_mailbox", "tx_mailbox", "boot_rx_mailbox", "boot_tx_mailbox"):
        if key in desc:
            offset, size = desc[key]
            out[key] = _sim.MailboxArea(offset=int(offset), size=int(size))
    if "sync_managers" in desc:
        out["sync_managers"] = [
            _sim.SiiSyncManager(start=int(s["start"]), length=int(s.get("length", 0)), control=int(s["control"]),
                                enable=int(s.get("enable", 1)), type=int(s["type"]))
            for s in desc["sync_managers"]
        ]
    if "pdos" in desc:
        pdos = []
        for p in desc["pdos"]:
            entries = []
            for e in p.get("entries", []):
                index, subindex, bits = (int(x) for x in e[:3])
                data_type = int(e[3]) if len(e) > 3 else 0
                entries.append(_sim.SiiPdoEntry(index=index, subindex=subindex, bits=bits, data_type=data_type))
            pdos.append(_sim.SiiPdo(inputs=bool(p.get("inputs", False)), index=int(p["index"]),
                                    sync_manager=int(p.get("sm", 0xFF)), flags=0x0010 if p.get("fixed") else 0,
                                    entries=entries))
        out["pdos"] = pdos
    return _sim.SiiChanges(**out)
