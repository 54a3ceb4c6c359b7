"""Network files: a TOML description of a virtual segment.

::

    # optional segment settings
    [segment]
    delay_us = 0                      # delay of every answer
    clock_ns = 1_000_000_000          # a manual clock from there (tests); default: steady
    secondary = { slave = "last", port = 1, cable_ns = 10 }   # second end for redundancy

    [[slave]]
    device = "ek1100"                 # a device shipped with velmora.sim, or
    # image = "images/my.bin"         # an SII image file, relative to this file
    name = "coupler"                  # optional, for parent references

    [[slave]]
    device = "el2004"
    alias = 7                         # optional overrides, see velmora.sim.Slave
    eeprom_busy_us = 100
    state_transition_us = 2000
    device_emulation = false
    esc = { fmmus = 3, sync_managers = 4, ports = ["ebus", "ebus", "none", "none"] }

    [[slave]]
    device = "ek1100"
    parent = "coupler"                # default: the previous slave
    port = 2                          # default: its first free port (3, 1, 2)

Time (see velmora.sim.Slave): the local clock and the frame's way through
the slave and the cable that plugs it in::

    [[slave]]
    device = "el2004"
    dc = { drift_ppm = -12.5, uptime_ns = 3_000_000_000 }
    delays = { forward_ns = 280, processing_ns = 320, cable_ns = 25 }

The application of a slave (see velmora.sim.Slave and velmora.sim.objects)::

    [[slave]]
    device = "hbm-clipx"
    coe = { sdo_info = true, generated_objects = 1100 }   # or coe = true / false
    mailbox = { delay_us = 0, complete_access = true, complete_access_unpadded = false, serve_duplicates = false }
    inputs = { mode = "objects" }     # objects, mirror, counter, ramp, fixed
    check_fmmus = false               # true: SAFE-OP needs FMMUs too (0x002D/0x002E)
    drive = { counts_per_revolution = 1048576, limits = [-3000000, 3000000], home_switch = 500000 }
                                      # a CiA 402 drive (see velmora.sim.Slave); drive = true: defaults
    sii = { rx_mailbox = [0x1000, 128], mailbox_protocols = 0x0C }  # image changes

    [[slave.object]]                  # the object dictionary section
    index = 0x1A00
    name = "TxPDO 1"
    type = "u32"
    access = "rw-preop"
    values = [0x60000120]

    [[slave.idn]]                     # SoE parameters (soe = true serves SoE)
    number = "S-0-0016"
    length = 2
    list = true
    value = [51]

    [slave.foe]                       # FoE file server (foe = false: none)
    folder = "firmware"               # relative to this file; names never leave it
    files = { "app.efw" = "images/app.efw", "id.txt" = { text = "A1" }, "raw.bin" = [1, 2, 3] }
    password = 0x1234                 # optional
    max_size = 16777216               # optional, bytes
    busy_us = 5000                    # busy_first = true, busy_every = 8
    refuse = { "locked.bin" = 0x8002 }   # or one error code for every file
    boot_only = ["*.efw"]             # served in BOOT only
    boot_strict = true                # BOOT serves those files only

A file in ``files`` is a path (relative to this file), a list of byte
values, ``{ text = "..." }`` (UTF-8) or ``{ hex = "0a0b" }``.

Events: what happens to a slave at a chosen moment, ``at_ms`` after the
segment starts running (attached, served, or its first frame; the
segment's clock). An event runs when the segment next handles a frame (or
an access from outside) after its time (see velmora.sim.Segment.schedule)::

    [[event]]
    at_ms = 2000
    slave = "drive1"                  # a slave's name (or its index)
    action = "power_cycle"            # power_cycle, power_off, power_on

    [[event]]
    at_ms = 5000
    slave = "io"
    action = "replace"                # another device at the place, same cables
    device = "el2004"                 # or image = "images/other.bin"
    alias = 9                         # optional Slave keys, as in [[slave]]

    [[event]]
    at_ms = 8000
    slave = "coupler"
    action = "pull_cable"             # or plug_cable
    port = 1

A device description file (``devices/*.toml``) has the same keys as a
``[[slave]]`` entry, with ``image``/``device`` naming the image it changes;
``device = "<description>"`` in a network file uses it (keys given in the
entry replace the description's, objects and parameters are added).
"""
from __future__ import annotations

import os
import tomllib
from pathlib import Path
from typing import Any

from . import DEVICES_DIR, Segment, Slave, device_image, known_descriptions, known_devices

_PLACEMENT_KEYS = {
    "device", "image", "name", "alias", "eeprom_busy_us", "state_transition_us",
    "device_emulation", "esc", "parent", "port", "dc", "delays",
}
_APPLICATION_KEYS = {"sii", "coe", "object", "soe", "idn", "foe", "mailbox", "inputs", "check_fmmus", "drive"}
_SLAVE_KEYS = _PLACEMENT_KEYS | _APPLICATION_KEYS
_EVENT_KEYS = {"at_ms", "slave", "action"}
# Further keys by action; a replacement takes a slave entry without placement.
_ACTION_KEYS = {
    "power_cycle": set(),
    "power_off": set(),
    "power_on": set(),
    "pull_cable": {"port"},
    "plug_cable": {"port"},
    "replace": _SLAVE_KEYS - {"name", "parent", "port"},
}


def _foe_file(content: object, base: Path | None) -> Path | bytes:
    """The bytes of a file of the FoE section (or its path)."""
    if isinstance(content, str):
        path = Path(content)
        return path if base is None or path.is_absolute() else base / path
    if isinstance(content, list):
        return bytes(content)
    if isinstance(content, dict) and set(content) == {"text"}:
        return str(content["text"]).encode()
    if isinstance(content, dict) and set(content) == {"hex"}:
        return bytes.fromhex(str(content["hex"]))
    raise ValueError("foe files: a path, a list of byte values, { text = ... } or { hex = ... }")


def _foe(foe: object, base: Path | None) -> object:
    """The foe key of an entry, paths taken relative to `base`."""
    if not isinstance(foe, dict):
        return foe
    out = dict(foe)
    if "files" in out:
        out["files"] = {name: _foe_file(content, base) for name, content in out["files"].items()}
    if "folder" in out and base is not None and not Path(out["folder"]).is_absolute():
        out["folder"] = base / out["folder"]
    return out


def _settings(entry: dict[str, Any], base: Path | None = None) -> dict[str, Any]:
    """Slave keyword arguments of an entry's keys (other than device/image/name)."""
    out = {k: entry[k] for k in _SLAVE_KEYS - {"device", "image", "name", "object", "idn"} if k in entry}
    if "foe" in out:
        out["foe"] = _foe(out["foe"], base)
    if "object" in entry:
        out["objects"] = list(entry["object"])
    if "idn" in entry:
        out["idns"] = list(entry["idn"])
    if isinstance(out.get("inputs", {}).get("data"), list):
        out["inputs"] = {**out["inputs"], "data": bytes(out["inputs"]["data"])}
    return out


def load_description(path: str | os.PathLike[str]) -> dict[str, Any]:
    """Slave keyword arguments (``image`` included) from a device description file."""
    path = Path(path)
    entry = tomllib.loads(path.read_text())
    extra = set(entry) - _SLAVE_KEYS - {"description"}
    if extra:
        raise ValueError(f"{path.name}: unknown keys {', '.join(sorted(extra))}")
    if ("device" in entry) == ("image" in entry):
        raise ValueError(f"{path.name}: give either 'device' or 'image'")
    image = device_image(entry.get("device") or entry["image"], path.parent)
    return {"image": image, "name": entry.get("name", path.stem), **_settings(entry, path.parent)}


def _slave(entry: dict[str, Any], what: str, base: Path | None) -> Slave:
    """The Slave of a [[slave]] entry (or of a replacement's keys)."""
    if ("device" in entry) == ("image" in entry):
        raise ValueError(f"{what}: give either 'device' or 'image'")
    source = entry.get("device") or entry["image"]
    name = entry.get("name") or Path(source).stem
    overrides = _settings(entry, base)
    if "device" in entry and entry["device"] in known_descriptions() and entry["device"] not in known_devices():
        described = load_description(DEVICES_DIR / f"{entry['device']}.toml")
        image = described.pop("image")
        described.pop("name", None)
        for key in ("objects", "idns"):
            if key in described and key in overrides:
                overrides[key] = described[key] + overrides[key]
        overrides = {**described, **overrides}
    else:
        image = device_image(source, base)
    return Slave(image, name=name, **overrides)


def _schedule(segment: Segment, number: int, entry: dict[str, Any], base: Path | None) -> None:
    """Schedules an [[event]] entry."""
    what = f"event {number}"
    missing = _EVENT_KEYS - set(entry)
    if missing:
        raise ValueError(f"{what}: missing keys {', '.join(sorted(missing))}")
    action = entry["action"]
    if action not in _ACTION_KEYS:
        raise ValueError(f"{what}: unknown action {action!r} (known: {', '.join(_ACTION_KEYS)})")
    extra = set(entry) - _EVENT_KEYS - _ACTION_KEYS[action]
    if extra:
        raise ValueError(f"{what}: unknown keys {', '.join(sorted(extra))}")
    at_ms = entry["at_ms"]
    if isinstance(at_ms, bool) or not isinstance(at_ms, (int, float)) or at_ms < 0:
        raise ValueError(f"{what}: at_ms is a time in ms, not below 0")
    args: dict[str, Any] = {}
    if action in ("pull_cable", "plug_cable"):
        if "port" not in entry:
            raise ValueError(f"{what}: {action} needs a port")
        args["port"] = entry["port"]
    elif action == "replace":
        args["device"] = _slave(entry, what, base)
    try:
        segment.schedule(at_ms, entry["slave"], action, **args)
    except ValueError as error:
        raise ValueError(f"{what}: {error}") from None


def parse_network(text: str, base: Path | None = None) -> Segment:
    """A segment from the text of a network file; image paths are relative to `base`."""
    data = tomllib.loads(text)
    unknown = set(data) - {"segment", "slave", "event"}
    if unknown:
        raise ValueError(f"unknown sections: {', '.join(sorted(unknown))}")
    slaves = data.get("slave", [])
    if not slaves:
        raise ValueError("a network needs at least one [[slave]]")
    settings = data.get("segment", {})
    extra = set(settings) - {"delay_us", "secondary", "clock_ns"}
    if extra:
        raise ValueError(f"[segment]: unknown keys {', '.join(sorted(extra))}")
    segment = Segment(clock_ns=settings.get("clock_ns"))
    for number, entry in enumerate(slaves, 1):
        extra = set(entry) - _SLAVE_KEYS
        if extra:
            raise ValueError(f"slave {number}: unknown keys {', '.join(sorted(extra))}")
        segment.add(_slave(entry, f"slave {number}", base))
    if settings.get("delay_us"):
        segment.set_delay_us(int(settings["delay_us"]))
    if "secondary" in settings:
        secondary = settings["secondary"]
        slave = secondary.get("slave", len(segment) - 1)
        if slave == "last":
            slave = len(segment) - 1
        extra = set(secondary) - {"slave", "port", "cable_ns"}
        if extra:
            raise ValueError(f"[segment] secondary: unknown keys {', '.join(sorted(extra))}")
        segment.set_secondary_end(slave, int(secondary.get("port", 1)), int(secondary.get("cable_ns", 10)))
    for number, entry in enumerate(data.get("event", []), 1):
        _schedule(segment, number, entry, base)
    return segment


def load_network(path: str | os.PathLike[str]) -> Segment:
    """A segment from a network file."""
    path = Path(path)
    return parse_network(path.read_text(), path.parent)
