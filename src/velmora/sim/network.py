"""Network files: a TOML description of a virtual segment.

::

    # optional segment settings
    [segment]
    delay_us = 0                      # delay of every answer
    secondary = { slave = "last", port = 1 }   # second end for redundancy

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
"""
from __future__ import annotations

import os
import tomllib
from pathlib import Path

from . import Segment, Slave, device_image

_SLAVE_KEYS = {
    "device", "image", "name", "alias", "eeprom_busy_us", "state_transition_us",
    "device_emulation", "esc", "parent", "port",
}


def parse_network(text: str, base: Path | None = None) -> Segment:
    """A segment from the text of a network file; image paths are relative to `base`."""
    data = tomllib.loads(text)
    unknown = set(data) - {"segment", "slave"}
    if unknown:
        raise ValueError(f"unknown sections: {', '.join(sorted(unknown))}")
    slaves = data.get("slave", [])
    if not slaves:
        raise ValueError("a network needs at least one [[slave]]")
    segment = Segment()
    for number, entry in enumerate(slaves, 1):
        extra = set(entry) - _SLAVE_KEYS
        if extra:
            raise ValueError(f"slave {number}: unknown keys {', '.join(sorted(extra))}")
        if ("device" in entry) == ("image" in entry):
            raise ValueError(f"slave {number}: give either 'device' or 'image'")
        source = entry.get("device") or entry["image"]
        image = device_image(source, base)
        name = entry.get("name") or Path(source).stem
        overrides = {k: entry[k] for k in _SLAVE_KEYS - {"device", "image", "name"} if k in entry}
        segment.add(Slave(image, name=name, **overrides))
    settings = data.get("segment", {})
    extra = set(settings) - {"delay_us", "secondary"}
    if extra:
        raise ValueError(f"[segment]: unknown keys {', '.join(sorted(extra))}")
    if settings.get("delay_us"):
        segment.set_delay_us(int(settings["delay_us"]))
    if "secondary" in settings:
        secondary = settings["secondary"]
        slave = secondary.get("slave", len(segment) - 1)
        if slave == "last":
            slave = len(segment) - 1
        segment.set_secondary_end(slave, int(secondary.get("port", 1)))
    return segment


def load_network(path: str | os.PathLike) -> Segment:
    """A segment from a network file."""
    path = Path(path)
    return parse_network(path.read_text(), path.parent)
