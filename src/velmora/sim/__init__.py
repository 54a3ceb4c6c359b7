"""Virtual EtherCAT segments: emulated slave controllers built from real
device images, for running and testing EtherCAT applications without hardware.

Build a segment, attach it, and open the adapter name with a master::

    from velmora.sim import Segment, Slave
    seg = Segment([Slave.from_image("ek1100"), Slave.from_image("el2004")])
    name = seg.attach()            # a virtual adapter, e.g. "vnet0"
    master = velmora.Master()
    master.open(name)

or from a network file (TOML, see ``networks/`` in this package)::

    seg = Segment.from_file("line.toml")

Slaves run an application, as real devices do: a CoE server on an object
dictionary (built from the SII and extended by ``objects``) with SDO
information where the SII announces it (``coe``), an SoE server for drive
parameters, an FoE file server (``foe``), mailbox error replies for
protocols they do not serve, and process data whose inputs can be made
observable (``inputs``). A test can trigger emergencies, inject raw mailbox
replies, lose the answer of a mailbox read and make the file server
misbehave (``SimSlave``). Devices without a published image
are described by a description file in ``devices/`` (``known_descriptions``)
that changes a real image (``derive_image``).

Slaves with distributed clocks keep time: each has a local clock with its
own drift, frames take time through cables and slaves (``delays``), and the
ESC latches receive times, keeps the system time with its control loop and
produces SYNC pulses. ``SimSlave.dc()`` and ``Segment.dc()`` show the clocks
and the true propagation delays a master's delay computation should find. A
segment with a manual clock (``clock_ns``) runs time only as a test moves it.

Slaves misbehave as plants do: they lose power (``SimSlave.power_cycle``,
``power_off``, ``power_on``), are swapped for another device
(``SimSlave.replace``), lose a cable (``pull_cable``), and drop from OP to
SAFE-OP with error 0x001B when the master's outputs stop coming for the
process data watchdog time (0x0400/0x0420, 100 ms by default).
``Segment.schedule`` (or ``[[event]]`` in a network file) makes any of these
happen at a chosen moment.

A slave can run a CiA 402 servo drive (``drive``): its objects in the
dictionary, the device state machine, the operation modes on a simulated
motor and load, and faults to inject (``SimSlave.drive``, a ``SimDrive``).

``python -m velmora.sim serve --iface veth1 line.toml`` serves a segment on a
real interface instead.
"""
from __future__ import annotations

import os
from pathlib import Path
from typing import TYPE_CHECKING, Any, ClassVar, Iterable, Protocol, Sequence

from ..velmora import _sim

if TYPE_CHECKING:
    class _Record(Protocol):
        # One of the engine's records: its field names, in order.
        _fields: ClassVar[tuple[str, ...]]

    # An SII image: bytes, a known device name or description, or a file.
    _Image = str | os.PathLike[str] | bytes

__all__ = [
    "DEVICES_DIR",
    "derive_image",
    "known_descriptions",
    "NETWORKS_DIR",
    "Segment",
    "SimDrive",
    "SimSlave",
    "Slave",
    "device_image",
    "known_devices",
]

DEVICES_DIR = Path(__file__).parent / "devices"
NETWORKS_DIR = Path(__file__).parent / "networks"

_PORT_CODES = {"none": 0, "ebus": 2, "mii": 3}
AL_STATES = {"INIT": 1, "PRE-OP": 2, "BOOT": 3, "SAFE-OP": 4, "OP": 8}


def known_devices() -> list[str]:
    """Names of the device images shipped with the package."""
    return sorted(p.stem for p in DEVICES_DIR.glob("*.bin"))


def known_descriptions() -> list[str]:
    """Names of the device descriptions shipped with the package (devices
    made from an image with changes, see ``devices/README.md``)."""
    return sorted(p.stem for p in DEVICES_DIR.glob("*.toml"))


def derive_image(image: bytes, **changes: Any) -> bytes:
    """An SII image changed as given; the configuration area (words 0-7) is
    kept. Changes (see velmora.sim.objects): vendor_id, product_code,
    revision, serial, name, order and group (the device name, order number
    (type) and group strings of the general category: each replaces the
    string the category points to, or is added when that string is shared
    with another of its fields or there is none), rx_mailbox,
    tx_mailbox, boot_rx_mailbox and boot_tx_mailbox ((offset, size); the
    bootstrap ones serve the BOOT state), mailbox_protocols, coe_details,
    sync_managers (list of dicts: start, length, control, enable, type) and
    pdos (list of dicts: index, inputs, sm, fixed, entries as [index,
    subindex, bits(, data type)]), which replace the image's categories."""
    from .objects import sii_changes

    return _sim.derive_image(bytes(image), sii_changes(changes))


def device_image(image: _Image, base: Path | None = None) -> bytes:
    """The bytes of an SII image given as bytes, a known device name
    ("ek1100") or a file path (relative paths are taken relative to `base`)."""
    if isinstance(image, (bytes, bytearray)):
        return bytes(image)
    text = os.fspath(image)
    candidate = Path(text)
    if base is not None and not candidate.is_absolute():
        candidate = base / candidate
    if candidate.is_file():
        return candidate.read_bytes()
    shipped = DEVICES_DIR / f"{text}.bin"
    if shipped.is_file():
        return shipped.read_bytes()
    raise FileNotFoundError(
        f"no image file {text!r} and no known device of that name "
        f"(known: {', '.join(known_devices())})"
    )


class Slave:
    """The description of one emulated slave: an SII image and overrides.

    Overrides: ``name``; ``alias`` (replaces SII word 4, the configured
    station alias); ``eeprom_busy_us`` (time an EEPROM command keeps the
    interface busy, default 50); ``state_transition_us`` (time until a
    requested AL state shows, default 1000 for slaves with firmware, 0 with
    device emulation); ``device_emulation`` (default from SII word 0);
    ``esc`` (dict: ``type``, ``fmmus``, ``sync_managers``, ``ram_kb``, ``dc``,
    ``eeprom_read8``, ``ports`` as four of "mii", "ebus", "none"; ``dc``
    false gives an ESC without distributed clocks). Placement in a segment:
    ``parent`` (name or index, default the previous slave) and ``port``
    (default its first free port in the order 3, 1, 2).

    Time: ``dc`` (dict: ``drift_ppm``, the crystal's rate against the
    segment's clock, default (index * 7 mod 11) - 5; ``uptime_ns``, the local
    time when the slave is added, default 1 s + index * 123.456789 ms);
    ``delays`` (dict, ns: ``forward_ns`` from a port to the next open port,
    default 300; ``processing_ns`` the same from port 0 through the
    processing unit, default 300; ``cable_ns`` the cable into port 0,
    default 10).

    The application: ``sii`` (dict of changes to the image, see
    derive_image); ``coe`` (serve CoE; default: as the SII declares; or a
    dict: ``serve`` (the same), ``sdo_info`` (serve SDO information; default:
    as the SII's CoE details say), ``generated_objects`` (variables added for
    a large dictionary: a count from 0x2000 on or a range, see
    velmora.sim.objects.generated_objects));
    ``objects`` (list of object descriptions added to the dictionary built
    from the SII, see velmora.sim.objects); ``soe`` (serve SoE; default: as
    the SII declares) and ``idns`` (parameter descriptions added to the
    default drive parameters); ``foe`` (serve FoE; default: as the SII
    declares; a dict serves it with these settings, see below);
    ``mailbox`` (dict: ``delay_us`` from a full
    write mailbox to the application taking it, default 0;
    ``complete_access`` default true; ``complete_access_unpadded`` default
    false, true sends subindex 0 of complete-access uploads as one byte
    without its padding byte and starts entries of 16 bits or more at an
    even byte, as a faulty slave does; ``serve_duplicates`` default false);
    ``inputs`` (dict: ``mode`` "objects", "mirror", "counter", "ramp" or
    "fixed", ``step`` (counter step per complete read, ramp step per ms),
    ``data`` (bytes for "fixed")); ``check_fmmus`` (default false: PRE-OP
    to SAFE-OP checks the process data sync managers, as device firmware
    commonly does, refusing with 0x001D/0x001E; true: it also needs an
    active FMMU of the right direction over each, else 0x002D for outputs
    or 0x002E for inputs, as devices that check FMMUs do; slaves in device
    emulation check nothing); ``drive`` (true, or a dict of drive settings:
    run a CiA 402 drive on the CoE dictionary, see below).

    Drive settings (all optional): ``counts_per_revolution`` (encoder counts,
    default 1048576), ``max_velocity`` (rpm, 0x6080, default 3000),
    ``max_torque`` (per mille of the rated torque, the drive's limit and
    0x6072's default, default 3000), ``rated_torque`` (Nm, default 1),
    ``inertia`` (kg m^2 of motor and load, default 1e-4), ``friction``
    (viscous, Nm per rad/s, default 2e-4), ``limits`` ([negative, positive]
    limit switch positions in counts, each active at and beyond its position),
    ``home_switch`` (a position: the switch is active at and above it),
    ``index_position`` (where the once-per-revolution index pulse lies,
    modulo a revolution, default 0), ``position`` (of the load at power-up,
    default 0), ``ready_delay_ms`` (from power-up to Switch on disabled,
    default 20), ``mode_switch_ms`` (from 0x6060 written to the mode in
    force, default 1), ``mode`` (0x6060 at power-up, default 8, CSP),
    ``modes`` (the supported modes as numbers, default all of 1, 3, 4, 6, 8,
    9, 10), ``max_pdo_bytes`` (the longest PDO mapping, default 32),
    ``step_us`` (integration step, default 125). What the drive does is
    described in ``SimDrive``.

    FoE settings (all optional): ``files`` (dict of file name to bytes, or
    to the path of a file whose bytes it gets), ``folder`` (a directory of
    further files; reads and writes never leave it), ``password`` (requests
    must carry it, else error 0x800A "No rights"), ``max_size`` (largest
    file a write may bring, default 16 MiB, else 0x8003 "Disk full"),
    ``busy_first`` (answer a write's first data packet busy once),
    ``busy_every`` (answer every n-th data packet busy once), ``busy_us``
    (answer data packets busy for this long after a write request, as while
    erasing flash), ``refuse`` (an error code for every request, or a dict
    of file name to error code), ``boot_only`` (patterns such as ``"*.efw"`` of
    files served in BOOT only, else 0x8008 "Bootstrap only") and
    ``boot_strict`` (in BOOT, serve those files only, else 0x8009 "Not
    bootstrap"). Written files are readable afterwards: in memory, or in the
    folder when it is set and the file is not in memory.
    """

    def __init__(
        self,
        image: bytes,
        *,
        name: str | None = None,
        alias: int | None = None,
        eeprom_busy_us: float | None = None,
        state_transition_us: float | None = None,
        device_emulation: bool | None = None,
        esc: dict[str, Any] | None = None,
        parent: str | int | None = None,
        port: int | None = None,
        sii: dict[str, Any] | None = None,
        coe: bool | dict[str, Any] | None = None,
        objects: list[dict[str, Any]] | None = None,
        soe: bool | None = None,
        idns: list[dict[str, Any]] | None = None,
        foe: bool | dict[str, Any] | None = None,
        mailbox: dict[str, Any] | None = None,
        inputs: dict[str, Any] | None = None,
        dc: dict[str, Any] | None = None,
        delays: dict[str, Any] | None = None,
        check_fmmus: bool = False,
        drive: bool | dict[str, Any] | None = None,
    ):
        self.image = derive_image(image, **sii) if sii else bytes(image)
        settings = dict(coe) if isinstance(coe, dict) else {"serve": coe}
        unknown = set(settings) - {"serve", "sdo_info", "generated_objects"}
        if unknown:
            raise ValueError(f"unknown coe settings: {', '.join(sorted(unknown))}")
        self.coe = settings.get("serve")
        self.sdo_info = settings.get("sdo_info")
        self.generated_objects = settings.get("generated_objects")
        self.objects = list(objects or [])
        self.soe = soe
        self.idns = list(idns or [])
        self.foe = dict(foe) if isinstance(foe, dict) else foe
        if isinstance(self.foe, dict):
            unknown = set(self.foe) - _FOE_KEYS
            if unknown:
                raise ValueError(f"unknown foe settings: {', '.join(sorted(unknown))}")
        self.mailbox = dict(mailbox or {})
        unknown = set(self.mailbox) - {"delay_us", "complete_access", "complete_access_unpadded", "serve_duplicates"}
        if unknown:
            raise ValueError(f"unknown mailbox settings: {', '.join(sorted(unknown))}")
        self.inputs = dict(inputs or {})
        unknown = set(self.inputs) - {"mode", "step", "data"}
        if unknown:
            raise ValueError(f"unknown inputs settings: {', '.join(sorted(unknown))}")
        self.dc = dict(dc or {})
        unknown = set(self.dc) - {"drift_ppm", "uptime_ns"}
        if unknown:
            raise ValueError(f"unknown dc settings: {', '.join(sorted(unknown))}")
        self.delays = dict(delays or {})
        unknown = set(self.delays) - {"forward_ns", "processing_ns", "cable_ns"}
        if unknown:
            raise ValueError(f"unknown delays: {', '.join(sorted(unknown))}")
        self.name = name
        self.alias = alias
        self.eeprom_busy_us = eeprom_busy_us
        self.state_transition_us = state_transition_us
        self.device_emulation = device_emulation
        self.esc = dict(esc or {})
        self.parent = parent
        self.port = port
        self.check_fmmus = bool(check_fmmus)
        self.drive = dict(drive) if isinstance(drive, dict) else ({} if drive else None)
        if self.drive is not None:
            unknown = set(self.drive) - _DRIVE_KEYS
            if unknown:
                raise ValueError(f"unknown drive settings: {', '.join(sorted(unknown))}")
            limits = self.drive.get("limits")
            if limits is not None and (not isinstance(limits, (list, tuple)) or len(limits) != 2):
                raise ValueError("drive limits: [negative, positive] limit switch positions")

    @classmethod
    def from_image(cls, image: _Image, **overrides: Any) -> "Slave":
        """A slave from an image file, a known device name, a shipped device
        description (``known_descriptions()``) or image bytes."""
        if "name" not in overrides and isinstance(image, (str, os.PathLike)):
            overrides["name"] = Path(image).stem
        if isinstance(image, str) and image in known_descriptions() and image not in known_devices():
            from .network import load_description

            return cls(**{**load_description(DEVICES_DIR / f"{image}.toml"), **overrides})
        return cls(device_image(image), **overrides)

    def __repr__(self) -> str:
        return f"Slave(name={self.name!r}, {len(self.image)} bytes)"


_DRIVE_KEYS = {
    "counts_per_revolution", "max_velocity", "max_torque", "rated_torque", "inertia", "friction", "limits",
    "home_switch", "index_position", "position", "ready_delay_ms", "mode_switch_ms", "mode", "modes",
    "max_pdo_bytes", "step_us",
}

_FOE_KEYS = {
    "files", "folder", "password", "max_size", "busy_first", "busy_every", "busy_us", "refuse", "boot_only",
    "boot_strict",
}
_FOE_OPCODES = {1: "read", 2: "write", 3: "data", 4: "ack", 5: "error", 6: "busy"}


def _wire_name(name: str | bytes) -> bytes:
    """A file name as it travels in an FoE request."""
    return name if isinstance(name, bytes) else name.encode("utf-8", "surrogateescape")


def _foe_settings(foe: dict[str, Any]) -> "_sim.FoeSettings":
    """The engine's form of a slave's FoE settings."""
    files = []
    for name, content in foe.get("files", {}).items():
        data = bytes(content) if isinstance(content, (bytes, bytearray, memoryview)) else Path(content).read_bytes()
        files.append(_sim.FoeFile(name=_wire_name(name), data=data))
    refuse = foe.get("refuse")
    folder = foe.get("folder")
    if folder is not None and not Path(folder).is_dir():
        raise FileNotFoundError(f"foe folder {os.fspath(folder)!r} is no directory")
    boot_only = foe.get("boot_only", [])
    return _sim.FoeSettings(
        files=files,
        folder=os.fspath(Path(folder).resolve()) if folder is not None else "",
        password=None if foe.get("password") is None else int(foe["password"]),
        max_size=int(foe.get("max_size", 16 << 20)),
        busy_first=bool(foe.get("busy_first", False)),
        busy_every=int(foe.get("busy_every", 0)),
        busy_us=float(foe.get("busy_us", 0)),
        refuse=int(refuse) if isinstance(refuse, int) else None,
        refuse_files={str(k): int(v) for k, v in refuse.items()} if isinstance(refuse, dict) else {},
        boot_only=[boot_only] if isinstance(boot_only, str) else [str(p) for p in boot_only],
        boot_strict=bool(foe.get("boot_strict", False)),
    )


def _drive_settings(drive: dict[str, Any]) -> "_sim.DriveSettings":
    """The engine's form of a slave's drive settings."""
    settings = {k: v for k, v in drive.items() if k != "limits"}
    limits = drive.get("limits")
    if limits is not None:
        settings["negative_limit"], settings["positive_limit"] = (int(x) for x in limits)
    return _sim.DriveSettings(**settings)


def _as_dict(record: _Record) -> dict[str, Any]:
    """The fields of one of the engine's records, by name."""
    return {name: getattr(record, name) for name in record._fields}


class SimSlave:
    """A slave of a segment: its registers, state and faults."""

    def __init__(self, segment: "Segment", index: int):
        self._segment = segment
        self.index = index

    @property
    def _engine(self) -> _sim.Engine:
        return self._segment._engine

    @property
    def name(self) -> str:
        return self._engine.slave_info(self.index).name

    def info(self) -> dict[str, Any]:
        """Identity and mailbox words of the image, AL status, addresses, EEPROM;
        the mailbox areas as (offset, size)."""
        info = self._engine.slave_info(self.index)
        return {
            **_as_dict(info),
            "mailbox_rx": (info.mailbox_rx.offset, info.mailbox_rx.size),
            "mailbox_tx": (info.mailbox_tx.offset, info.mailbox_tx.size),
        }

    def read(self, address: int, length: int) -> bytes:
        """Reads registers or process RAM as the master would (with side effects)."""
        return self._engine.read(self.index, address, length)

    def write(self, address: int, data: bytes) -> None:
        """Writes registers or process RAM as the master would (masks apply)."""
        self._engine.write(self.index, address, bytes(data))

    def read_u16(self, address: int) -> int:
        return int.from_bytes(self.read(address, 2), "little")

    @property
    def station_address(self) -> int:
        return self.read_u16(0x0010)

    @property
    def alias(self) -> int:
        return self.read_u16(0x0012)

    @property
    def al_status(self) -> int:
        return self.read_u16(0x0130)

    @property
    def state(self) -> int:
        """Current AL state (1 INIT, 2 PRE-OP, 3 BOOT, 4 SAFE-OP, 8 OP)."""
        return self.al_status & 0x0F

    @property
    def al_status_code(self) -> int:
        return self.read_u16(0x0134)

    @property
    def eeprom(self) -> bytes:
        return self._engine.slave_info(self.index).eeprom

    @property
    def silent(self) -> bool:
        """Forwards frames without processing them (until replaced)."""
        return self._engine.silent(self.index)

    @silent.setter
    def silent(self, value: bool) -> None:
        self._engine.set_silent(self.index, bool(value))

    def set_eeprom_busy_us(self, us: float) -> None:
        self._engine.set_eeprom_busy_us(self.index, us)

    def set_state_transition_us(self, us: float) -> None:
        self._engine.set_al_transition_us(self.index, us)

    def power_cycle(self) -> None:
        """Off and on: the slave starts from its reset values (station
        address 0, INIT, no sync managers or FMMUs, clock from 0) with its
        configuration (alias) loaded from the EEPROM, and its application
        starts afresh."""
        self._engine.power_cycle(self.index)

    def power_off(self) -> None:
        """No supply: no link on any port (its neighbours close the ports
        facing it, cutting off what lies behind it), memory reads 0."""
        self._engine.power_off(self.index)

    def power_on(self) -> None:
        """Powers up from the reset values (see power_cycle)."""
        self._engine.power_on(self.index)

    @property
    def powered(self) -> bool:
        return self._engine.powered(self.index)

    # ---- the application ----
    def peek(self, address: int, length: int) -> bytes:
        """Registers and memory without any side effect (no mailbox or buffer handshake)."""
        return self._engine.peek(self.index, address, length)

    def device_info(self) -> dict[str, Any]:
        """What the application serves and holds: ``coe``, ``sdo_info``, ``soe``, ``foe``,
        ``mailbox`` (requests, duplicates, replies, repeats, errors, queued),
        ``last_request`` (the write mailbox as last taken), ``layout`` (per
        process data sync manager: (sm, "outputs"/"inputs", bits, mapped
        entries as (index, subindex, bits, bit offset))), ``outputs`` and
        ``inputs`` (bytes per sync manager: outputs in effect, inputs last
        produced)."""
        info = self._engine.device_info(self.index)
        return {
            **_as_dict(info),
            "mailbox": _as_dict(info.mailbox),
            "layout": [
                (l.sm, "outputs" if l.outputs else "inputs", l.bits,
                 [(e.index, e.subindex, e.bits, e.bit_offset) for e in l.entries])
                for l in info.layout
            ],
        }

    def outputs(self, sm: int) -> bytes:
        """The outputs of a sync manager the device applies (OP only)."""
        return self._engine.device_info(self.index).outputs.get(sm, b"")

    def inputs(self, sm: int) -> bytes:
        """The inputs the device last produced for a sync manager."""
        return self._engine.device_info(self.index).inputs.get(sm, b"")

    def set_inputs(self, mode: str, step: int = 1, data: bytes = b"") -> None:
        """Input behaviour: "objects" (from the mapped objects/parameters),
        "mirror" (the outputs), "counter" (+step after each complete read),
        "ramp" (16-bit words rising by step per ms) or "fixed" (`data`)."""
        self._engine.set_inputs(self.index, _sim.InputSettings(mode=mode, step=int(step), data=bytes(data)))

    def od_value(self, index: int, subindex: int = 0) -> bytes | None:
        """The value of an object entry (None when missing); no access checks."""
        return self._engine.od_value(self.index, index, subindex)

    def set_od_value(self, index: int, subindex: int, value: bytes | int) -> None:
        """Sets an object entry as the device's application would."""
        if isinstance(value, int):
            current = self.od_value(index, subindex)
            value = value.to_bytes(len(current or b"") or 4, "little")
        self._engine.set_od_value(self.index, index, subindex, bytes(value))

    def objects(self) -> list[tuple[int, int, str, list[tuple[int, int, int, int, int, str, bytes]]]]:
        """The dictionary: (index, code, name, [(subindex, type, bits, access,
        mappable, name, value), ...]) per object."""
        return [
            (o.index, o.code, o.name,
             [(e.subindex, e.data_type, e.bits, e.access, e.mappable, e.name, e.value) for e in o.entries])
            for o in self._engine.objects(self.index)
        ]

    def entry_info(self, index: int, subindex: int = 0) -> dict[str, Any] | None:
        """What SDO information tells about an entry besides its type, size
        and access: ``backup``, ``settings``, ``unit``, ``default``, ``min``
        and ``max`` (None where it has none); None when there is no such
        entry."""
        for o in self._engine.objects(self.index):
            if o.index == index:
                for e in o.entries:
                    if e.subindex == subindex:
                        return {"backup": e.backup, "settings": e.settings, "unit": e.unit,
                                "default": e.default_value, "min": e.minimum, "max": e.maximum}
        return None

    def idn_value(self, number: int | str, drive: int = 0) -> bytes | None:
        """A drive parameter's value (lists: the elements without length words)."""
        from .objects import idn_number

        return self._engine.idn_value(self.index, drive, idn_number(number))

    def set_idn_value(self, number: int | str, value: bytes, drive: int = 0) -> None:
        from .objects import idn_number

        self._engine.set_idn_value(self.index, drive, idn_number(number), bytes(value))

    def emergency(self, code: int, register: int = 0, data: bytes = b"", *, before_next_reply: bool = True) -> None:
        """Sends a CoE emergency (error code, error register, up to 5 bytes):
        right before the reply to the next mailbox request, or with
        before_next_reply=False queued now (behind what waits)."""
        self._engine.emergency(self.index, code, register, bytes(data), before_next_reply)

    def inject_mailbox(self, raw: bytes, *, replace_next_reply: bool = True) -> None:
        """A raw mailbox message (6-byte header included, sent byte for byte
        with the counter bits as given; cut to the read mailbox): instead of
        the reply to the next request, or with replace_next_reply=False queued
        now. Each call injects one message."""
        self._engine.inject_mailbox(self.index, bytes(raw), replace_next_reply)

    @property
    def drive(self) -> "SimDrive | None":
        """The CiA 402 drive the slave runs (see ``SimDrive``), None when it runs none."""
        return SimDrive(self) if self._engine.drive_info(self.index) is not None else None

    # ---- distributed clocks ----
    def dc(self) -> _sim.DcInfo:
        """The slave's distributed clock now, a ``DcInfo`` record (times in
        ns): ``local_time_ns``, ``system_time_ns`` (the local copy),
        ``offset_ns`` and ``delay_ns`` (registers), ``difference_ns`` (mean
        of local copy - received), ``last_difference_ns``, ``distributions``
        (system times received), ``drift_ppm``, ``correction_ppm`` (the
        control loop now), ``speed_counter_diff``, ``cyclic``, ``sync0`` and
        ``sync1`` (``count``, ``first_ns``, ``last_ns`` in system time),
        ``reference`` and ``propagation_delay_ns`` (the true system time
        delay from the reference, None without DC)."""
        return self._engine.dc_state(self.index)

    def set_drift_ppm(self, ppm: float) -> None:
        """Changes the drift of the slave's crystal from now on."""
        self._engine.set_drift_ppm(self.index, float(ppm))

    def set_cable_delay(self, port: int, ns: int) -> None:
        """Sets the delay of the cable at `port`."""
        if not self._engine.set_cable_delay(self.index, port, int(ns)):
            raise ValueError(f"no cable at port {port}")

    def drop_mailbox_read_answer(self, frames: int = 1) -> None:
        """Loses the answer of the next `frames` frames that empty this
        slave's read mailbox (the slave believes it delivered)."""
        self._engine.drop_mailbox_read_answers(self.index, frames)

    def foe_files(self) -> dict[str, bytes]:
        """The files of the FoE server by name (those in memory and the
        regular files of its folder), written ones included."""
        return {f.name.decode("utf-8", "surrogateescape"): f.data for f in self._engine.foe_files(self.index)}

    def foe_file(self, name: str | bytes) -> bytes | None:
        """A file of the FoE server as a read would find it (None when missing)."""
        return self._engine.foe_file(self.index, _wire_name(name))

    def set_foe_file(self, name: str | bytes, data: bytes) -> None:
        """Puts a file into the FoE server's memory, as the device's application would."""
        self._engine.set_foe_file(self.index, _wire_name(name), bytes(data))

    def foe_faults(
        self,
        *,
        lose_data_reply: int = 0,
        lose_ack: int = 0,
        stop_after: int = 0,
        wrong_packet_number: int = 0,
        endless: bool = False,
        truncated_error_text: bool = False,
    ) -> None:
        """Hostile FoE server (packet numbers count from 1; the numbered
        faults strike once): data packet `lose_data_reply` of a read is not
        sent; the ack of data packet `lose_ack` of a write is not sent; after
        `stop_after` data packets of a file no FoE message is answered until
        the next request; data packet `wrong_packet_number` of a read carries
        the next number; `endless` reads never end (full packets of zeros
        after the file); `truncated_error_text` error replies claim a length
        that cuts their text in half. Each call replaces the faults set before."""
        self._engine.foe_faults(self.index, _sim.FoeFaultSettings(
            lose_data_reply=int(lose_data_reply), lose_ack=int(lose_ack), stop_after=int(stop_after),
            wrong_packet_number=int(wrong_packet_number), endless=bool(endless),
            truncated_error_text=bool(truncated_error_text)))

    def foe_stats(self) -> dict[str, int]:
        """Counts of the FoE server: read_requests, write_requests,
        data_received, data_sent, acks_received, acks_sent, busy_sent,
        errors_received, errors_sent, files_read, files_written (transfers
        completed) and withheld (replies a fault kept back)."""
        return _as_dict(self._engine.foe_stats(self.index))

    def foe_packets(self) -> list[tuple[str, str, int, int]]:
        """The FoE messages seen and sent, oldest first (the newest 4096):
        (sender "master" or "slave", opcode name, the header's 32-bit value,
        bytes after the header)."""
        return [("master" if p.from_master else "slave", _FOE_OPCODES.get(p.opcode, str(p.opcode)), p.value, p.bytes)
                for p in self._engine.foe_packets(self.index)]

    def sdo_faults(self, *, endless_upload: bool = False, wrong_toggle: bool = False) -> None:
        """Hostile SDO server: segmented uploads that never end, or whose
        segments carry the wrong toggle bit."""
        self._engine.sdo_faults(self.index, endless_upload, wrong_toggle)

    def sdo_info_faults(
        self,
        *,
        endless_list: bool = False,
        short_reply: str | None = None,
        other_subindex: bool = False,
        name_length: int = 0,
        error_on: str | None = None,
        error_index: int | None = None,
        error_subindex: int | None = None,
        error_code: int = 0x08000000,
    ) -> None:
        """Hostile SDO information server; each call sets all faults (none
        without arguments). endless_list: object lists never end (fragments
        left stays above 0, the indexes come again from the first).
        short_reply ("list", "object" or "entry"): that reply claims a mailbox
        length that ends inside its fixed part. other_subindex: entry
        descriptions describe and name the next subindex. name_length: object
        and entry names stretched (a space, then digits) or cut to this many
        characters. error_on ("list", "object" or "entry"): those requests,
        for error_index and error_subindex when given, get an SDO information
        error with error_code."""
        replies = {None: 0, "list": 2, "object": 4, "entry": 6}
        requests = {None: 0, "list": 1, "object": 3, "entry": 5}
        if short_reply not in replies:
            raise ValueError("short_reply: 'list', 'object', 'entry' or None")
        if error_on not in requests:
            raise ValueError("error_on: 'list', 'object', 'entry' or None")
        self._engine.sdo_info_faults(self.index, _sim.SdoInfoFaults(
            endless_list=bool(endless_list), short_reply=replies[short_reply], other_subindex=bool(other_subindex),
            name_length=int(name_length), error_request=requests[error_on], error_index=error_index,
            error_subindex=error_subindex, error_code=int(error_code)))

    def replace(self, device: Slave | _Image, **overrides: Any) -> None:
        """A technician swaps the device: another one powers up at this place
        (same cables, same name), with its own EEPROM. `device` is a Slave,
        or an image (bytes, a known device or description, a file) with Slave
        overrides, e.g. ``replace("el2004", alias=7)``. ValueError when it
        lacks a port that has a cable here."""
        if not self._engine.replace_slave(self.index, _replacement(device, overrides)):
            raise ValueError(f"the new device lacks a port that has a cable at slave {self.index}")

    def pull_cable(self, port: int) -> None:
        """Unplugs the cable at `port` (both sides lose their link)."""
        if not self._engine.set_cable(self.index, port, False):
            raise ValueError(f"no cable at port {port}")

    def plug_cable(self, port: int) -> None:
        if not self._engine.set_cable(self.index, port, True):
            raise ValueError(f"no cable at port {port}")

    def __repr__(self) -> str:
        return f"<SimSlave {self.index} {self.name!r}>"


_DRIVE_FAULTS = ("overcurrent", "encoder_loss", "following_error")


class SimDrive:
    """The CiA 402 servo drive a slave runs (``SimSlave.drive``), for tests
    and fault injection: what it does now, and the simulator's hands on it.

    The drive follows the CiA 402 device profile over CoE: its objects
    (0x6040 controlword, 0x6041 statusword, 0x6060/0x6061 modes, 0x607A,
    0x60FF, 0x6071 targets, 0x6064/0x606C/0x6077 actual values, 0x603F error
    code, option codes 0x605A-0x605E, 0x6007, windows, ramps, homing 0x6098
    -0x609A, 0x607C, 0x60FD digital inputs, ...) are in the dictionary, with
    RxPDOs 0x1600-0x1603 and TxPDOs 0x1A00-0x1A03 mappable in PRE-OP. The
    state machine runs exactly as the transition table; the modes PP, PV,
    PT, HM, CSP, CSV and CST move a motor and load integrated on the
    segment's time. Cyclic setpoints are sampled at SYNC0 pulses while the
    slave's SYNC0 runs, else when outputs arrive (``sync0_samples``,
    ``frame_samples``). Positions are in counts, velocities in counts/s,
    torques in per mille of the rated torque. See the simulator's
    documentation for the model.
    """

    def __init__(self, slave: SimSlave):
        self._slave = slave

    def _info(self) -> _sim.DriveInfo:
        info = self._slave._engine.drive_info(self._slave.index)
        if info is None:
            raise ValueError("the slave runs no drive")
        return info

    def facts(self) -> dict[str, Any]:
        """Everything at one instant: ``state``, ``statusword``, ``controlword``,
        ``mode``, ``position``, ``load_position``, ``velocity``, ``demand``,
        ``following_error``, ``torque``, ``error_code``, ``digital_inputs``,
        ``homed``, ``sync0_samples``, ``frame_samples``, ``faults``."""
        return _as_dict(self._info())

    @property
    def state(self) -> str:
        """The state as the profile names it: "not ready to switch on", "switch
        on disabled", "ready to switch on", "switched on", "operation enabled",
        "quick stop active", "fault reaction active" or "fault"."""
        return self._info().state

    @property
    def statusword(self) -> int:
        """0x6041."""
        return self._info().statusword

    @property
    def mode(self) -> int:
        """The mode in force (0x6061)."""
        return self._info().mode

    @property
    def position(self) -> int:
        """Position actual value (0x6064), counts."""
        return self._info().position

    @property
    def load_position(self) -> float:
        """Where the load is, counts, in the frame of the switches (homing
        moves the reported position, not this)."""
        return self._info().load_position

    @property
    def velocity(self) -> int:
        """Velocity actual value (0x606C), counts/s."""
        return self._info().velocity

    @property
    def demand(self) -> int:
        """Position demand value (0x6062), counts."""
        return self._info().demand

    @property
    def following_error(self) -> int:
        """Following error actual value (0x60F4): demand - actual."""
        return self._info().following_error

    @property
    def torque(self) -> int:
        """Torque actual value (0x6077), per mille of the rated torque."""
        return self._info().torque

    @property
    def error_code(self) -> int:
        """Error code (0x603F)."""
        return self._info().error_code

    @property
    def sync0_samples(self) -> int:
        """Cyclic setpoints taken at SYNC0 pulses since power-up."""
        return self._info().sync0_samples

    @property
    def frame_samples(self) -> int:
        """Cyclic setpoints taken when outputs arrived since power-up."""
        return self._info().frame_samples

    @property
    def faults(self) -> list[str]:
        """The fault causes active now."""
        return list(self._info().faults)

    def inject_fault(self, fault: str) -> None:
        """A fault that stays until cleared: "overcurrent" (0x2310, the power
        stage trips at once), "encoder_loss" (0x7305, the power stage trips,
        the reported position freezes) or "following_error" (0x8611, reacting
        per 0x605E). Each sets 0x603F and 0x1001 and sends an emergency; a
        Fault reset takes the drive out of Fault only once it is cleared."""
        if fault not in _DRIVE_FAULTS:
            raise ValueError(f"drive faults: {', '.join(_DRIVE_FAULTS)}")
        self._slave._engine.drive_fault(self._slave.index, fault, True)

    def clear_fault(self, fault: str | None = None) -> None:
        """Takes a fault's cause away (None: all); the drive stays in Fault
        until the master resets it."""
        if fault is not None and fault not in _DRIVE_FAULTS:
            raise ValueError(f"drive faults: {', '.join(_DRIVE_FAULTS)}")
        self._slave._engine.drive_fault(self._slave.index, fault or "", False)

    def set_load(self, torque: float = 0.0, position: float | None = None) -> None:
        """An external torque on the shaft (per mille of the rated torque, as
        gravity on an axis), and, when given, the load moved to a position
        (counts) and stopped there, as by hand."""
        self._slave._engine.drive_load(self._slave.index, float(torque),
                                       None if position is None else float(position))

    def set_switches(self, *, negative: int | None = None, positive: int | None = None,
                     home: int | None = None) -> None:
        """Places the limit switches and the home switch (load positions,
        counts; None: none), replacing those configured."""
        self._slave._engine.drive_switches(self._slave.index, negative, positive, home)

    def set_supply(self, *, main_power: bool = True, warning: bool = False) -> None:
        """The DC link's supply (statusword bit 4; lost with the power stage
        on: fault 0x3220) and the warning bit 7."""
        self._slave._engine.drive_supply(self._slave.index, bool(main_power), bool(warning))

    def __repr__(self) -> str:
        info = self._info()
        return f"<SimDrive of {self._slave.name!r}: {info.state}, position {info.position}>"


def _application(slave: Slave) -> dict[str, Any]:
    """The SlaveSetup fields of a slave's application."""
    from .objects import engine_objects, generated_objects, parameters

    generated = generated_objects(slave.generated_objects) if slave.generated_objects is not None else []
    return dict(
        coe=slave.coe,
        sdo_info=slave.sdo_info,
        objects=engine_objects(generated + slave.objects),
        soe=slave.soe,
        idns=parameters(slave.idns),
        foe=True if isinstance(slave.foe, dict) else slave.foe,
        foe_settings=_foe_settings(slave.foe) if isinstance(slave.foe, dict) else _sim.FoeSettings(),
        mailbox=_sim.MailboxSettings(
            delay_us=float(slave.mailbox.get("delay_us", 0)),
            complete_access=bool(slave.mailbox.get("complete_access", True)),
            complete_access_unpadded=bool(slave.mailbox.get("complete_access_unpadded", False)),
            serve_duplicates=bool(slave.mailbox.get("serve_duplicates", False)),
        ),
        inputs=_sim.InputSettings(
            mode=str(slave.inputs.get("mode", "objects")),
            step=int(slave.inputs.get("step", 1)),
            data=bytes(slave.inputs.get("data", b"")),
        ),
        check_fmmus=slave.check_fmmus,
        drive=None if slave.drive is None else _drive_settings(slave.drive),
    )


def _setup(slave: Slave, *, name: str, parent: int = -1, port: int = -1) -> "_sim.SlaveSetup":
    """The engine's form of a slave."""
    esc = dict(slave.esc)
    ports = esc.pop("ports", None)
    if ports is not None:
        ports = [_PORT_CODES[p.lower()] if isinstance(p, str) else int(p) for p in ports]
    unknown = set(esc) - {"type", "fmmus", "sync_managers", "ram_kb", "dc", "eeprom_read8"}
    if unknown:
        raise ValueError(f"unknown esc settings: {', '.join(sorted(unknown))}")
    return _sim.SlaveSetup(
        image=slave.image,
        name=name,
        alias=slave.alias,
        eeprom_busy_us=slave.eeprom_busy_us,
        al_transition_us=slave.state_transition_us,
        device_emulation=slave.device_emulation,
        esc=_sim.EscSettings(ports=ports, **esc),
        dc=_sim.DcSettings(**slave.dc),
        delays=_sim.DelaySettings(**slave.delays),
        parent=parent,
        port=port,
        **_application(slave),
    )


def _replacement(device: Slave | _Image, overrides: dict[str, Any]) -> "_sim.SlaveSetup":
    """The engine's form of a device that replaces a slave: a Slave, or an
    image (bytes, a known device or description, a file) with overrides.
    It keeps the name of the place it goes to."""
    if isinstance(device, Slave):
        if overrides:
            raise ValueError("give overrides to the Slave, not besides it")
        slave = device
    else:
        slave = Slave.from_image(device, **overrides)
    return _setup(slave, name="")


_ACTIONS = ("power_cycle", "power_off", "power_on", "replace", "pull_cable", "plug_cable")


class Segment:
    """A virtual EtherCAT segment: a chain (or tree) of emulated slaves.

    Each slave is plugged into its ``parent``'s ``port`` (default: the
    previous slave's first free port in the order 3, 1, 2), so a plain list
    is a line and couplers take their terminals on the E-bus.
    """

    def __init__(self, slaves: Iterable[Slave] = (), *, delay_us: int = 0, clock_ns: int | None = None):
        self._engine = _sim.Engine()
        if clock_ns is not None:
            self._engine.set_manual_time(int(clock_ns))
        self._names: dict[str, int] = {}
        self._slaves: list[SimSlave] = []
        for slave in slaves:
            self.add(slave)
        if delay_us:
            self.set_delay_us(delay_us)

    # ---- building ----
    def add(self, slave: Slave) -> SimSlave:
        """Adds a slave (plugged as its ``parent``/``port`` say)."""
        parent = slave.parent
        if isinstance(parent, str):
            if parent not in self._names:
                raise ValueError(f"unknown parent slave {parent!r}")
            parent = self._names[parent]
        setup = _setup(slave, name=slave.name or "", parent=-1 if parent is None else int(parent),
                       port=-1 if slave.port is None else int(slave.port))
        index = self._engine.add_slave(setup)
        if slave.name:
            if slave.name in self._names and self._names[slave.name] != index:
                self._names.setdefault(f"{slave.name}#{index}", index)
            else:
                self._names[slave.name] = index
        handle = SimSlave(self, index)
        self._slaves.append(handle)
        return handle

    @classmethod
    def from_file(cls, path: str | os.PathLike[str]) -> "Segment":
        """A segment from a network file (TOML)."""
        from .network import load_network

        return load_network(path)

    def set_secondary_end(self, slave: int | str, port: int, cable_ns: int = 10) -> None:
        """Places the second end (a redundant master adapter) at a slave's
        free port, with a cable of `cable_ns`."""
        index = self._names[slave] if isinstance(slave, str) else int(slave)
        if not self._engine.set_end(1, index, port, int(cable_ns)):
            raise ValueError(f"port {port} of slave {slave!r} is not free")

    @property
    def slaves(self) -> list[SimSlave]:
        """Slaves in the order they were added."""
        return list(self._slaves)

    def slave(self, name: str) -> SimSlave:
        return self._slaves[self._names[name]]

    def wire_order(self) -> list[SimSlave]:
        """Slaves in the order a frame from the primary end meets them (the
        order of auto-increment positions)."""
        return [self._slaves[i] for i in self._engine.wire_order()]

    def __len__(self) -> int:
        return len(self._slaves)

    # ---- running ----
    def attach(self, name: str | None = None, *, end: int = 0) -> str:
        """Registers a virtual adapter for an end of the segment (0 primary,
        1 secondary) and returns its name, for ``Master().open(name)``."""
        for _ in range(100):
            candidate = name or _sim.free_adapter_name("vnet")
            if self._engine.attach(candidate, end):
                return candidate
            if name is not None:
                break
        raise RuntimeError(f"could not register virtual adapter {name or 'vnet*'} for end {end}")

    def detach(self, end: int | None = None) -> None:
        """Unregisters the adapter of an end (all ends by default)."""
        self._engine.detach(-1 if end is None else end)

    def adapter_name(self, end: int = 0) -> str:
        return self._engine.adapter_name(end)

    def __enter__(self) -> "Segment":
        if not self.adapter_name(0):
            self.attach()
        return self

    def __exit__(self, *exc: object) -> None:
        self.detach()

    def process(self, frame: bytes, end: int = 0) -> bytes | None:
        """Sends one hand-built frame into an end; returns the frame as it
        comes back (at whichever end), or None when it is lost."""
        answer = self._engine.process(bytes(frame), end)
        return None if answer is None else answer.frame

    def serve(self, iface: str) -> None:
        """Answers EtherCAT frames arriving on a network interface until
        interrupted (needs CAP_NET_RAW)."""
        self._engine.serve(iface)

    def stats(self) -> dict[str, int]:
        """Frames in, out, lost and dropped (by fault injection)."""
        return _as_dict(self._engine.stats())

    # ---- time ----
    @property
    def time_ns(self) -> int:
        """The segment's clock: steady, or manual with ``clock_ns``."""
        return self._engine.time_ns()

    def advance_ns(self, ns: int) -> None:
        """Moves a manual clock (``Segment(clock_ns=...)``) on."""
        self._engine.advance_time(int(ns))

    def dc(self) -> list[_sim.DcInfo]:
        """Every slave's distributed clock (``SimSlave.dc``) at one instant,
        by index: the system times of synchronised slaves agree."""
        return self._engine.dc_states()

    # ---- scheduled events ----
    def schedule(self, at_ms: float, slave: "int | str | SimSlave", action: str, **args: Any) -> None:
        """Makes something happen to a slave `at_ms` after the segment started
        running (attached, served, or its first frame; the segment's clock).
        Actions: "power_cycle", "power_off", "power_on", "replace" (with
        ``device=``: a Slave, or an image with Slave overrides as further
        arguments, see SimSlave.replace), "pull_cable" and "plug_cable" (with
        ``port=``). An event runs when the segment next handles a frame or an
        access (such as reading a register) after its time, and acts as at
        that time; events run in time order."""
        index = self._index(slave)
        if action not in _ACTIONS:
            raise ValueError(f"action: one of {', '.join(_ACTIONS)}")
        at_ns = round(float(at_ms) * 1_000_000)
        port, device = -1, None
        if action in ("pull_cable", "plug_cable"):
            if set(args) != {"port"}:
                raise ValueError(f"{action} takes port= only")
            port = int(args["port"])
        elif action == "replace":
            if "device" not in args:
                raise ValueError("replace takes device= (and Slave overrides)")
            overrides = dict(args)
            device = _replacement(overrides.pop("device"), overrides)
        elif args:
            raise ValueError(f"{action} takes no further arguments")
        if not self._engine.schedule(_sim.SegmentEvent(at_ns=at_ns, slave=index, action=action, port=port,
                                                       device=device)):
            if action == "replace":
                raise ValueError(f"the new device lacks a port that has a cable at slave {slave!r}")
            raise ValueError(f"no cable at port {port} of slave {slave!r}")

    def pending_events(self) -> list[dict[str, Any]]:
        """Events not run yet, in the order they will run: ``at_ms``,
        ``slave`` (a SimSlave), ``action`` and ``port`` (cable actions)."""
        return [
            {"at_ms": e.at_ns / 1_000_000, "slave": self._slaves[e.slave], "action": e.action,
             **({"port": e.port} if e.action in ("pull_cable", "plug_cable") else {})}
            for e in self._engine.pending_events()
        ]

    @property
    def started_ns(self) -> int | None:
        """The segment's time when it started running (None before):
        scheduled events count from there."""
        return self._engine.started_ns()

    def _index(self, slave: "int | str | SimSlave") -> int:
        if isinstance(slave, SimSlave):
            return slave.index
        if isinstance(slave, str):
            if slave not in self._names:
                raise ValueError(f"unknown slave {slave!r}")
            return self._names[slave]
        index = int(slave)
        if not 0 <= index < len(self._slaves):
            raise ValueError(f"no slave {index}")
        return index

    # ---- faults ----
    def drop_next(self, frames: int, where: str = "answer") -> None:
        """Loses the next `frames` frames; where="request" loses them before
        any slave saw them, "answer" after all slaves processed them."""
        self._engine.drop_next(frames, where)

    def drop_fraction(self, fraction: float, seed: int = 1, where: str = "answer") -> None:
        """Loses each frame with probability `fraction` (0 stops), reproducibly."""
        self._engine.drop_fraction(fraction, seed, where)

    def set_delay_us(self, delay_us: int) -> None:
        """Delays every answer by `delay_us` microseconds."""
        self._engine.set_delay_us(int(delay_us))

    def corrupt_next(self, offset: int, mask: int = 0xFF, frames: int = 1) -> None:
        """XORs `mask` into byte `offset` of the next `frames` answers."""
        self._engine.corrupt_next(offset, mask, frames)

    def __repr__(self) -> str:
        return f"<Segment of {len(self)} slaves>"
