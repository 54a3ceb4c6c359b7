"""CiA 402 drives: the power state machine, modes of operation, process data
by object, and motion computed in the native cycle thread.

Most servo drives and stepper controllers on EtherCAT follow the CiA 402
drive profile over CoE. An :class:`Axis` is one such drive on a master::

    master.config_init()
    axis = velmora.cia402.Axis(master, 1)     # maps its objects during config_map
    master.config_map()                       # ... and the line to OP, as usual
    with velmora.Cycle(master, period_us=1000):
        axis.enable()
        axis.mode = Mode.CSP
        axis.move_to(100_000, velocity=50_000, acceleration=200_000, jerk=2_000_000).wait()

Everything cyclic goes through the :class:`velmora.Cycle` running on the
axis's master: the controlword and mode are written into the outputs it
sends, the statusword and actual values read from the inputs it received.
In the cyclic synchronous modes (CSP, CSV, CST) the cycle thread itself
writes the setpoint every cycle, from a queue Python fills in chunks
(:meth:`Axis.stream`) or from a jerk-limited move it computes
(:meth:`Axis.move_to`, :func:`move_together`): Python is never in the
per-cycle path. What needs cyclic data raises :class:`DriveError` when no
cycle runs. A transition that does not happen raises :class:`DriveError`
with the state reached and the drive's error code (0x603F) and its text; a
fault is never silent.

Positions, velocities and torques are the drive's own units (counts,
counts per second, per mille of the rated torque for most drives).
"""
from __future__ import annotations

import enum
import struct
import threading
import time
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Iterable, Mapping, Optional, Sequence

from .velmora import Emergency, MailboxError, PacketError, SdoError, WkcError, _cycle

if TYPE_CHECKING:
    from .velmora import CdefMaster, CdefSlave

__all__ = [
    "Axis",
    "DriveError",
    "Mode",
    "Motion",
    "State",
    "enable_all",
    "error_text",
    "move_together",
]


# ---- the profile's vocabulary ----

class State(enum.Enum):
    """The eight states of the CiA 402 power state machine."""

    NOT_READY_TO_SWITCH_ON = "Not ready to switch on"
    SWITCH_ON_DISABLED = "Switch on disabled"
    READY_TO_SWITCH_ON = "Ready to switch on"
    SWITCHED_ON = "Switched on"
    OPERATION_ENABLED = "Operation enabled"
    QUICK_STOP_ACTIVE = "Quick stop active"
    FAULT_REACTION_ACTIVE = "Fault reaction active"
    FAULT = "Fault"

    @classmethod
    def from_statusword(cls, statusword: int) -> "State":
        """The state bits 0-3, 5 and 6 of a statusword (0x6041) name.

        Raises:
            ValueError: for a combination that names no state.
        """
        for mask, value, state in _STATE_BITS:
            if statusword & mask == value:
                return state
        raise ValueError(f"statusword 0x{statusword:04X} names no CiA 402 state")


# (mask, value, state) of the statusword, as the profile's table gives them.
_STATE_BITS = (
    (0x004F, 0x0000, State.NOT_READY_TO_SWITCH_ON),
    (0x004F, 0x0040, State.SWITCH_ON_DISABLED),
    (0x006F, 0x0021, State.READY_TO_SWITCH_ON),
    (0x006F, 0x0023, State.SWITCHED_ON),
    (0x006F, 0x0027, State.OPERATION_ENABLED),
    (0x006F, 0x0007, State.QUICK_STOP_ACTIVE),
    (0x004F, 0x000F, State.FAULT_REACTION_ACTIVE),
    (0x004F, 0x0008, State.FAULT),
)


class Mode(enum.IntEnum):
    """Modes of operation (0x6060/0x6061) with the profile's values."""

    PP = 1    # profile position
    PV = 3    # profile velocity
    PT = 4    # profile torque
    HM = 6    # homing
    CSP = 8   # cyclic synchronous position
    CSV = 9   # cyclic synchronous velocity
    CST = 10  # cyclic synchronous torque


# Bits of 0x6502 (supported drive modes) per mode.
_SUPPORTED_BIT = {Mode.PP: 0, Mode.PV: 2, Mode.PT: 3, Mode.HM: 5, Mode.CSP: 7, Mode.CSV: 8, Mode.CST: 9}

# Controlword commands: (bits to clear, bits to set) of bits 0-3 and 7.
_CW_STATE_BITS = 0x008F
SHUTDOWN = 0x0006
SWITCH_ON = 0x0007
ENABLE_OPERATION = 0x000F
DISABLE_VOLTAGE = 0x0000
QUICK_STOP = 0x0002
DISABLE_OPERATION = 0x0007
FAULT_RESET = 0x0080

# The command each state asks for on the way to Operation enabled.
_ENABLE_STEPS = {State.SWITCH_ON_DISABLED: SHUTDOWN, State.READY_TO_SWITCH_ON: SWITCH_ON,
                 State.SWITCHED_ON: ENABLE_OPERATION, State.QUICK_STOP_ACTIVE: DISABLE_VOLTAGE}

# Statusword bits beyond the state.
SW_WARNING = 1 << 7
SW_REMOTE = 1 << 9
SW_TARGET_REACHED = 1 << 10
SW_INTERNAL_LIMIT = 1 << 11
SW_BIT12 = 1 << 12  # PP: setpoint acknowledge; HM: homing attained; CSx: drive follows the target
SW_BIT13 = 1 << 13  # PP/CSP: following error; HM: homing error

# Controlword bits of the modes.
CW_NEW_SETPOINT = 1 << 4      # PP: new setpoint; HM: homing operation start
CW_CHANGE_IMMEDIATELY = 1 << 5
CW_RELATIVE = 1 << 6
CW_HALT = 1 << 8


# The error codes of the profile (0x603F) and of CiA 301 emergencies; codes
# not listed are named by their group.
_ERROR_CODES = {
    0x0000: "no error",
    0x1000: "generic error",
    0x2110: "short circuit / earth leakage (input)",
    0x2120: "earth leakage (input)",
    0x2130: "short circuit (input)",
    0x2211: "internal current no. 1",
    0x2214: "overcurrent in the drive",
    0x2220: "continuous overcurrent (device internal)",
    0x2230: "short circuit / earth leakage (device internal)",
    0x2300: "current, device output side",
    0x2310: "continuous overcurrent",
    0x2311: "continuous overcurrent no. 1",
    0x2320: "short circuit / earth leakage (motor)",
    0x2330: "earth leakage (motor)",
    0x2340: "short circuit (motor)",
    0x3110: "mains over-voltage",
    0x3120: "mains under-voltage",
    0x3130: "phase failure",
    0x3210: "DC link over-voltage",
    0x3220: "DC link under-voltage",
    0x3230: "load error",
    0x3310: "output over-voltage",
    0x4110: "excess ambient temperature",
    0x4210: "excess device temperature",
    0x4310: "excess drive temperature",
    0x4410: "excess supply temperature",
    0x5112: "supply low voltage",
    0x5113: "supply low voltage (internal)",
    0x5200: "control device hardware",
    0x5441: "enable input missing",
    0x5442: "limit switch (positive)",
    0x5443: "limit switch (negative)",
    0x5530: "data storage (EEPROM)",
    0x6010: "software reset (watchdog)",
    0x6100: "internal software",
    0x6200: "user software",
    0x6320: "parameter error",
    0x7110: "brake chopper",
    0x7120: "motor",
    0x7121: "motor blocked",
    0x7122: "motor error or commutation malfunction",
    0x7300: "sensor",
    0x7303: "resolver 1 fault",
    0x7304: "resolver 2 fault",
    0x7305: "incremental sensor 1 fault",
    0x7306: "incremental sensor 2 fault",
    0x7310: "speed",
    0x7320: "position",
    0x7500: "communication",
    0x7510: "serial interface no. 1",
    0x8110: "process data overrun",
    0x8130: "life guard error or heartbeat error",
    0x8400: "velocity speed controller",
    0x8500: "position controller",
    0x8611: "following error",
    0x8612: "reference limit",
    0x8700: "sync controller",
    0x8A00: "deviation in torque controller",
    0x9000: "external error",
    0xF001: "deceleration",
    0xF002: "sub-synchronous run",
    0xF003: "stroke operation",
    0xF004: "control",
    0xFF00: "device specific",
}
_ERROR_GROUPS = {
    0x1: "generic error",
    0x2: "current",
    0x3: "voltage",
    0x4: "temperature",
    0x5: "device hardware",
    0x6: "device software",
    0x7: "additional modules",
    0x8: "monitoring",
    0x9: "external error",
    0xF: "additional functions",
}


def error_text(code: int) -> str:
    """The text of a drive error code (0x603F, or an emergency's code): the
    profile's name for it, else its group's ("current (0x2399)"), and
    "device specific" for 0xFF00-0xFFFF."""
    if code in _ERROR_CODES:
        return _ERROR_CODES[code]
    if code >= 0xFF00:
        return "device specific"
    for digits in (0x10, 0x100):  # the closest listed code of the same group
        base = code - code % digits
        if base in _ERROR_CODES and base:
            return f"{_ERROR_CODES[base]} (0x{code:04X})"
    group = _ERROR_GROUPS.get(code >> 12)
    return f"{group} (0x{code:04X})" if group else f"unknown error 0x{code:04X}"


class DriveError(Exception):
    """A drive did not do what it was told, or needs what it lacks.

    Attributes:
        position: the axis's position in ``master.slaves``.
        state: the state the drive was in (None when unknown).
        error_code: the drive's error code (0x603F; None when unknown).
        error_text: its text (see :func:`error_text`).
        emergency: the last emergency the drive sent, or None.
    """

    def __init__(self, message: str, position: int, state: Optional[State] = None,
                 error_code: Optional[int] = None, emergency: Optional[Emergency] = None):
        self.position = position
        self.state = state
        self.error_code = error_code
        self.error_text = error_text(error_code) if error_code is not None else ""
        self.emergency = emergency
        parts = [f"axis {position}: {message}"]
        if state is not None:
            parts.append(f"the drive is in {state.name}")
        if error_code:
            parts.append(f"error 0x{error_code:04X} {self.error_text}")
        super().__init__("; ".join(parts))


# ---- objects by name ----

@dataclass(frozen=True)
class _Object:
    index: int
    bits: int
    signed: bool
    output: bool

    @property
    def format(self) -> str:
        return {(8, True): "<b", (8, False): "<B", (16, True): "<h", (16, False): "<H",
                (32, True): "<i", (32, False): "<I"}[(self.bits, self.signed)]


OBJECTS: dict[str, _Object] = {
    "controlword": _Object(0x6040, 16, False, True),
    "mode_of_operation": _Object(0x6060, 8, True, True),
    "target_position": _Object(0x607A, 32, True, True),
    "target_velocity": _Object(0x60FF, 32, True, True),
    "target_torque": _Object(0x6071, 16, True, True),
    "statusword": _Object(0x6041, 16, False, False),
    "mode_display": _Object(0x6061, 8, True, False),
    "position_actual": _Object(0x6064, 32, True, False),
    "velocity_actual": _Object(0x606C, 32, True, False),
    "torque_actual": _Object(0x6077, 16, True, False),
    "following_error": _Object(0x60F4, 32, True, False),
    "error_code": _Object(0x603F, 16, False, False),
    "digital_inputs": _Object(0x60FD, 32, False, False),
}
_BY_INDEX = {o.index: name for name, o in OBJECTS.items()}

# The mapping an axis asks for, in this order; what a drive refuses of the
# optional part is left out. The targets follow the modes the drive supports.
_RX_MAPPING = ("controlword", "mode_of_operation", "target_position", "target_velocity", "target_torque")
_TX_MAPPING = ("statusword", "mode_display", "position_actual", "velocity_actual", "torque_actual",
               "following_error", "error_code", "digital_inputs")
_REQUIRED = {"controlword", "statusword"}
_TARGET_OF_MODE = {Mode.CSP: "target_position", Mode.CSV: "target_velocity", Mode.CST: "target_torque"}

# Pauses between looks at the statusword while waiting for a transition.
_POLL_S = 0.002
# How long a controlword bit stays low before the rising edge a command needs.
_EDGE_S = 0.01


def _label(slave: "CdefSlave") -> str:
    """The slave's name for a message; some SII images carry no text there."""
    try:
        return repr(slave.name)
    except UnicodeDecodeError:
        return "the slave"


def _u(value: int, size: int) -> bytes:
    return int(value).to_bytes(size, "little", signed=False)


@dataclass
class _Layout:
    """Where each mapped object lies: bit offsets into the slave's output
    and input images, and the images' places in the IO map."""

    at: dict[str, int]
    output_offset: int
    input_offset: int
    output_bytes: int
    input_bytes: int


class Motion:
    """A move in progress: wait for it, or look whether it ended."""

    def __init__(self, axes: Sequence["Axis"], move: Optional[int] = None, targets: Sequence[float] = (),
                 pp: bool = False):
        self._axes = list(axes)
        self._move = move
        self._targets = list(targets)
        self._pp = pp
        self._outcome: Optional[str] = None

    @property
    def axes(self) -> list["Axis"]:
        return list(self._axes)

    def _state(self) -> str:
        if self._outcome is not None:
            return self._outcome
        if self._move is not None:
            master = self._axes[0].master
            state = _cycle.move_state(master, self._move)
        else:  # profile position: the drive's own target reached
            axis = self._axes[0]
            sw = axis.statusword
            state = "done" if sw & SW_TARGET_REACHED and not sw & SW_BIT12 else "running"
        if state != "running":
            self._outcome = state
        return state

    @property
    def cycles(self) -> Optional[int]:
        """The cycles a cyclic move takes in all, once the cycle thread
        planned it (None before, and for a move the drive's own profile
        runs)."""
        if self._move is None:
            return None
        axis = self._axes[0]
        info = _cycle.channel_info(axis.master, axis._channels["target_position"])
        return int(info.move_cycles) if info.move == self._move else None

    @property
    def done(self) -> bool:
        """True once every axis reached its target."""
        return self._state() == "done"

    def wait(self, timeout: Optional[float] = None, settle: bool = False) -> None:
        """Wait until the move ended (None: without limit). A cyclic move
        ends when its last setpoint was sent; with `settle` the wait goes on
        until every drive's actual position is within its position window
        (0x6067; 100 counts where the drive has none) of its target.

        Raises:
            DriveError: when a drive faulted or left Operation enabled, the
                move was cancelled (another move took an axis, the cycle
                stopped), or the time ran out.
        """
        end = None if timeout is None else time.monotonic() + timeout
        master = self._axes[0].master
        while True:
            state = self._state()
            for axis in self._axes:
                axis._check_enabled(during="the move")
            if state == "done":
                if not settle or self._settled():
                    return
            if state == "cancelled":
                raise DriveError("the move was cancelled (another move or a hold took the axis, or the cycle "
                                 "stopped)", self._axes[0].position)
            if end is not None and time.monotonic() > end:
                raise DriveError(f"the move did not end within {timeout} s", self._axes[0].position,
                                 self._axes[0].state)
            if self._move is not None and state == "running":
                _cycle.wait_moves(master, 0.01)
            else:
                time.sleep(_POLL_S)

    def _settled(self) -> bool:
        if self._move is None:
            return True  # profile position: the drive's target reached is its own window
        return all(abs(axis.position_actual - target) <= axis._position_window()
                   for axis, target in zip(self._axes, self._targets))


class Axis:
    """A CiA 402 drive at ``master.slaves[position]``.

    Args:
        master: the master the drive is on, after ``config_init``.
        position: the drive's place in ``master.slaves`` (from 0).
        remap: map the objects the axis needs during the next
            ``config_map`` (the CiA 301 procedure in PRE-OP: each PDO
            disabled by writing 0 to subindex 0, its entries written, the
            count written back, then the assignment 0x1C12/0x1C13). A drive
            that refuses keeps its own mapping, which the axis then uses as
            it is. False: use the mapping as it is.
        velocity, acceleration, jerk: the limits :meth:`move_to` uses when
            it is given none (units per second, s², s³).

    The axis installs the slave's ``config_func`` for the remapping; set it
    up before the mapping, once per ``config_init``.
    """

    def __init__(self, master: "CdefMaster", position: int, *, remap: bool = True,
                 velocity: Optional[float] = None, acceleration: Optional[float] = None,
                 jerk: Optional[float] = None):
        slaves = master.slaves or []
        if not 0 <= position < len(slaves):
            raise IndexError(f"no slave at position {position} (the master found {len(slaves)})")
        self.master = master
        self.position = position
        self.slave: "CdefSlave" = slaves[position]
        self.velocity = velocity
        self.acceleration = acceleration
        self.jerk = jerk
        self._layout: Optional[_Layout] = None
        self._channels: dict[str, int] = {}
        self._supported: Optional[int] = None
        self._last_emergency: Optional[Emergency] = None
        self._lock = threading.RLock()
        self.remapped: Optional[bool] = None  # after config_map: whether the drive took the axis's mapping
        self._window: Optional[int] = None
        try:
            State.from_statusword(struct.unpack("<H", self.slave.sdo_read(0x6041, 0, 2)[:2])[0])
            # The mode the outputs carry once they flow: the drive's own until one is set.
            self._wanted_mode: Optional[int] = struct.unpack("<b", self.slave.sdo_read(0x6060, 0, 1)[:1])[0]
        except (SdoError, MailboxError, PacketError, WkcError, ValueError, struct.error) as e:
            raise DriveError(f"{_label(self.slave)} is not a CiA 402 drive (its statusword 0x6041 and mode "
                             f"0x6060 cannot be read: {e})", position) from None
        self.slave.add_emergency_callback(self._on_emergency)
        if remap:
            self.slave.config_func = self._configure

    def __repr__(self) -> str:
        return f"Axis({_label(self.slave)} at {self.position})"

    # ---- mapping ----

    def _on_emergency(self, emergency: Emergency) -> None:
        self._last_emergency = emergency

    def _configure(self, _slave_index: int) -> None:
        """config_map's hook in PRE-OP: the axis's mapping."""
        try:
            self._wanted_mode = struct.unpack("<b", self.slave.sdo_read(0x6060, 0, 1)[:1])[0] or self._wanted_mode
        except (SdoError, MailboxError, PacketError, WkcError):
            pass
        try:
            self.remapped = self._remap()
        except Exception:
            self.remapped = False
        self._layout = None

    def supported_modes(self) -> set[Mode]:
        """The modes the drive supports (0x6502)."""
        if self._supported is None:
            try:
                self._supported = struct.unpack("<I", self.slave.sdo_read(0x6502, 0, 4))[0]
            except SdoError:
                self._supported = 0
        return {m for m, bit in _SUPPORTED_BIT.items() if self._supported >> bit & 1}

    def _wanted(self, names: Iterable[str]) -> list[str]:
        supported = self.supported_modes()
        need = {"target_position": {Mode.CSP, Mode.PP, Mode.HM}, "target_velocity": {Mode.CSV, Mode.PV},
                "target_torque": {Mode.CST, Mode.PT}}
        return [n for n in names if n not in need or not supported or need[n] & supported]

    def _read_pdo(self, pdo: int) -> list[int]:
        count = self.slave.sdo_read(pdo, 0, 1)[0]
        return [struct.unpack("<I", self.slave.sdo_read(pdo, k, 4))[0] for k in range(1, count + 1)]

    def _read_assignment(self, assign: int) -> list[int]:
        count = self.slave.sdo_read(assign, 0, 1)[0]
        return [struct.unpack("<H", self.slave.sdo_read(assign, k, 2))[0] for k in range(1, count + 1)]

    def _write_pdo(self, assign: int, pdo: int, names: Sequence[str]) -> list[str]:
        """Maps `names` into `pdo` and assigns it alone; returns the names the
        drive took (the optional ones it refused left out)."""
        s = self.slave
        s.sdo_write(assign, 0, b"\x00")
        s.sdo_write(pdo, 0, b"\x00")
        taken: list[str] = []
        for name in names:
            o = OBJECTS[name]
            try:
                s.sdo_write(pdo, len(taken) + 1, _u(o.index << 16 | o.bits, 4))
            except SdoError:
                if name in _REQUIRED:
                    raise
                continue
            taken.append(name)
        while True:
            try:
                s.sdo_write(pdo, 0, bytes([len(taken)]))
                break
            except SdoError as e:
                # Too long for the drive: the last optional entry goes.
                optional = [i for i, n in enumerate(taken) if n not in _REQUIRED]
                if e.abort_code != 0x06040042 or not optional:
                    raise
                taken.pop(optional[-1])
                s.sdo_write(pdo, 0, b"\x00")
                for k, name in enumerate(taken, 1):
                    o = OBJECTS[name]
                    s.sdo_write(pdo, k, _u(o.index << 16 | o.bits, 4))
        s.sdo_write(assign, 1, _u(pdo, 2))
        s.sdo_write(assign, 0, b"\x01")
        return taken

    def _remap(self) -> bool:
        """The CiA 301 remapping; the drive's own mapping back where it refuses."""
        saved = []
        try:
            for assign in (0x1C12, 0x1C13):
                pdos = self._read_assignment(assign)
                saved.append((assign, pdos, {p: self._read_pdo(p) for p in pdos}))
        except SdoError:
            return False  # nothing readable to remap, nothing written
        try:
            self._write_pdo(0x1C12, 0x1600, self._wanted(_RX_MAPPING))
            self._write_pdo(0x1C13, 0x1A00, self._wanted(_TX_MAPPING))
            return True
        except SdoError:
            self._restore(saved)
            return False

    def _restore(self, saved: list[tuple[int, list[int], dict[int, list[int]]]]) -> None:
        s = self.slave
        for assign, pdos, entries in saved:
            try:
                s.sdo_write(assign, 0, b"\x00")
                for pdo, words in entries.items():
                    s.sdo_write(pdo, 0, b"\x00")
                    for k, word in enumerate(words, 1):
                        s.sdo_write(pdo, k, _u(word, 4))
                    s.sdo_write(pdo, 0, bytes([len(words)]))
                for k, pdo in enumerate(pdos, 1):
                    s.sdo_write(assign, k, _u(pdo, 2))
                s.sdo_write(assign, 0, bytes([len(pdos)]))
            except SdoError:
                pass  # a fixed mapping: nothing was changed there

    def layout(self) -> dict[str, int]:
        """The mapped objects and their bit offsets into the slave's output
        (controlword, targets, mode) or input image, as the drive reports its
        PDO assignment."""
        return dict(self._get_layout().at)

    def _get_layout(self) -> _Layout:
        offsets = _cycle.image_offsets(self.master, self.position)
        lay = self._layout
        if lay is not None and (lay.output_offset, lay.input_offset, lay.output_bytes, lay.input_bytes) == (
                offsets.outputs, offsets.inputs, offsets.output_bytes, offsets.input_bytes):
            return lay
        at: dict[str, int] = {}
        try:
            for assign in (0x1C12, 0x1C13):
                bit = 0
                for pdo in self._read_assignment(assign):
                    for word in self._read_pdo(pdo):
                        index, bits = word >> 16, word & 0xFF
                        name = _BY_INDEX.get(index)
                        if name is not None and word >> 8 & 0xFF == 0 and OBJECTS[name].bits == bits:
                            at.setdefault(name, bit)
                        bit += bits
        except SdoError as e:
            raise DriveError(f"its PDO assignment cannot be read (SDO abort 0x{e.abort_code:08X})",
                             self.position) from e
        lay = _Layout(at, offsets.outputs, offsets.inputs, offsets.output_bytes, offsets.input_bytes)
        self._layout = lay
        # A new map starts with zeros: the mode byte would take the drive out
        # of its mode (0 is none) as soon as the outputs flow.
        mode_bit = at.get("mode_of_operation")
        if mode_bit is not None and self._wanted_mode and offsets.outputs >= 0:
            image = bytearray(self.slave.output)
            if len(image) > mode_bit // 8 and image[mode_bit // 8] == 0:
                struct.pack_into("<b", image, mode_bit // 8, self._wanted_mode)
                self.slave.output = bytes(image)
        return lay

    def mapped(self, name: str) -> bool:
        """Whether the object `name` (a key of :data:`OBJECTS`) is in the
        process data."""
        return name in self._get_layout().at

    # ---- values ----

    def _cycle_runs(self) -> bool:
        return bool(_cycle.running(self.master))

    def _require_cycle(self, what: str) -> None:
        if not self._cycle_runs():
            raise DriveError(f"{what} needs cyclic data: start a velmora.Cycle on the axis's master first",
                             self.position)

    def read(self, name: str) -> int:
        """The value of an object by name: from the process data while a
        cycle runs and the object is mapped, else by SDO."""
        o = OBJECTS[name]
        if self._cycle_runs():
            lay = self._get_layout()
            bit = lay.at.get(name)
            channel = self._open_channel(name)
            if channel is not None:
                return int(_cycle.channel_info(self.master, channel).value)  # what the next cycle sends
            if bit is not None:
                image = self.slave.output if o.output else self.slave.input
                value: int = struct.unpack_from(o.format, image, bit // 8)[0]
                return value
        data = self.slave.sdo_read(o.index, 0, o.bits // 8)
        result: int = struct.unpack(o.format, data[: o.bits // 8])[0]
        return result

    def write(self, name: str, value: int) -> None:
        """Writes an output object by name: into the outputs the cycle sends
        (a setpoint channel for the target of a cyclic mode) while a cycle
        runs and the object is mapped, else by SDO."""
        o = OBJECTS[name]
        if not o.output:
            raise AttributeError(f"{name} is an input of the drive")
        value = int(value)
        with self._lock:
            if self._cycle_runs():
                lay = self._get_layout()
                bit = lay.at.get(name)
                if bit is not None:
                    channel = self._open_channel(name)
                    if channel is not None:
                        _cycle.channel_hold(self.master, channel, value)
                        return
                    image = bytearray(self.slave.output)
                    struct.pack_into(o.format, image, bit // 8, value)
                    self.slave.output = bytes(image)
                    return
            self.slave.sdo_write(o.index, 0, struct.pack(o.format, value))

    def _open_channel(self, name: str) -> Optional[int]:
        """The setpoint channel of an output object while it still writes the
        object's place (a new mapping closes the channels), else None."""
        channel = self._channels.get(name)
        if channel is None:
            return None
        lay = self._get_layout()
        try:
            info = _cycle.channel_info(self.master, channel)
        except ValueError:
            return None  # closed by a new mapping
        return channel if name in lay.at and info.offset == lay.output_offset + lay.at[name] // 8 else None

    def _channel(self, name: str, value: int) -> int:
        """The setpoint channel of an output object, opened at `value`."""
        channel = self._open_channel(name)
        if channel is not None:
            return channel
        lay = self._get_layout()
        if name not in lay.at or lay.output_offset < 0:
            raise DriveError(f"{name} (0x{OBJECTS[name].index:04X}) is not in the process data", self.position)
        o = OBJECTS[name]
        channel = _cycle.channel_open(self.master, lay.output_offset + lay.at[name] // 8, o.bits // 8, value)
        self._channels[name] = channel
        return channel

    statusword = property(lambda self: self.read("statusword"), doc="The statusword (0x6041).")
    controlword = property(lambda self: self.read("controlword"), doc="The controlword (0x6040) sent.")
    position_actual = property(lambda self: self.read("position_actual"), doc="Position actual value (0x6064).")
    velocity_actual = property(lambda self: self.read("velocity_actual"), doc="Velocity actual value (0x606C).")
    torque_actual = property(lambda self: self.read("torque_actual"), doc="Torque actual value (0x6077).")
    following_error = property(lambda self: self.read("following_error"),
                               doc="Following error actual value (0x60F4).")
    error_code = property(lambda self: self.read("error_code"), doc="The drive's error code (0x603F).")
    digital_inputs = property(lambda self: self.read("digital_inputs"), doc="Digital inputs (0x60FD).")

    @property
    def target_position(self) -> int:
        """Target position (0x607A)."""
        return self.read("target_position")

    @target_position.setter
    def target_position(self, value: int) -> None:
        self.write("target_position", value)

    @property
    def target_velocity(self) -> int:
        """Target velocity (0x60FF)."""
        return self.read("target_velocity")

    @target_velocity.setter
    def target_velocity(self, value: int) -> None:
        self.write("target_velocity", value)

    @property
    def target_torque(self) -> int:
        """Target torque (0x6071)."""
        return self.read("target_torque")

    @target_torque.setter
    def target_torque(self, value: int) -> None:
        self.write("target_torque", value)

    # ---- the power state machine ----

    @property
    def state(self) -> State:
        """The drive's state, from its statusword."""
        sw = self.statusword
        try:
            return State.from_statusword(sw)
        except ValueError as e:
            raise DriveError(str(e), self.position) from None

    def _error(self, message: str, state: Optional[State] = None) -> DriveError:
        try:
            code: Optional[int] = self.error_code
        except Exception:
            code = None
        if state is None:
            try:
                state = self.state
            except Exception:
                state = None
        emergency = self._last_emergency
        if code == 0 and emergency is not None and emergency.error_code:
            code = emergency.error_code
        return DriveError(message, self.position, state, code, emergency)

    def _command(self, command: int, keep: int = 0) -> None:
        cw = self.read("controlword") if self.mapped("controlword") else 0
        self.write("controlword", (cw & ~_CW_STATE_BITS & ~keep & 0xFFFF) | command)

    def _wait_state(self, accept: set[State], timeout: float, what: str) -> State:
        end = time.monotonic() + timeout
        while True:
            state = self.state
            if state in accept:
                return state
            if time.monotonic() > end:
                raise self._error(f"{what} did not reach {'/'.join(s.name for s in accept)} within {timeout} s",
                                  state)
            time.sleep(_POLL_S)

    def _check_enabled(self, what: str = "", during: str = "") -> None:
        state = self.state
        if state != State.OPERATION_ENABLED:
            message = f"the drive left Operation enabled during {during}" if during else \
                f"{what} needs Operation enabled"
            raise self._error(message, state)

    def enable(self, timeout: float = 5.0) -> None:
        """Brings the drive to Operation enabled (Shutdown, Switch on, Enable
        operation as its state asks). In a cyclic synchronous mode the target
        first holds the actual value, so that the drive does not jump.

        Raises:
            DriveError: when the drive is in Fault (call :meth:`fault_reset`
                first), or did not get there within `timeout` seconds.
        """
        enable_all([self], timeout)

    def _enable_step(self, last: Optional[State]) -> State:
        """One look at the state on the way to Operation enabled, and the
        command it asks for when it changed."""
        state = self.state
        if state == State.FAULT:
            raise self._error("enable() found the drive in Fault: call fault_reset()", state)
        if state in _ENABLE_STEPS and state != last:
            self._command(_ENABLE_STEPS[state])
        return state

    def disable(self, timeout: float = 2.0) -> None:
        """Disable voltage: the power stage off, the drive in Switch on disabled."""
        self._require_cycle("disable()")
        self._command(DISABLE_VOLTAGE)
        self._wait_state({State.SWITCH_ON_DISABLED, State.FAULT}, timeout, "disable()")

    def shutdown(self, timeout: float = 2.0) -> None:
        """Shutdown: to Ready to switch on."""
        self._require_cycle("shutdown()")
        self._command(SHUTDOWN)
        self._wait_state({State.READY_TO_SWITCH_ON}, timeout, "shutdown()")

    def quick_stop(self, timeout: float = 5.0) -> State:
        """Quick stop: the drive stops as its quick stop option code (0x605A)
        says, and ends in Quick stop active or Switch on disabled; returns
        which."""
        self._require_cycle("quick_stop()")
        self._command(QUICK_STOP)
        return self._wait_state({State.QUICK_STOP_ACTIVE, State.SWITCH_ON_DISABLED}, timeout, "quick_stop()")

    def disable_operation(self, timeout: float = 2.0) -> None:
        """Disable operation: from Operation enabled to Switched on."""
        self._require_cycle("disable_operation()")
        self._command(DISABLE_OPERATION)
        self._wait_state({State.SWITCHED_ON}, timeout, "disable_operation()")

    def fault_reset(self, timeout: float = 2.0) -> None:
        """Fault reset on a rising edge of controlword bit 7; the drive goes
        to Switch on disabled once the cause of the fault is gone.

        Raises:
            DriveError: when it stays in Fault (with the error code).
        """
        self._require_cycle("fault_reset()")
        self._command(DISABLE_VOLTAGE, keep=FAULT_RESET)
        time.sleep(_EDGE_S)  # bit 7 low for some cycles: the edge comes after it
        self._command(FAULT_RESET)
        try:
            self._wait_state({State.SWITCH_ON_DISABLED}, timeout, "fault_reset()")
        finally:
            self._command(DISABLE_VOLTAGE, keep=FAULT_RESET)
        self._last_emergency = None

    # ---- modes ----

    @property
    def mode(self) -> Optional[Mode]:
        """The mode in force (0x6061), None for a value the profile does not
        name. Setting writes 0x6060 and waits until 0x6061 shows it.

        Raises (on setting):
            DriveError: when the drive does not support the mode (0x6502) or
                does not confirm it within 2 s.
        """
        value = self.read("mode_display")
        try:
            return Mode(value)
        except ValueError:
            return None

    @mode.setter
    def mode(self, mode: Mode) -> None:
        self.set_mode(mode)

    def set_mode(self, mode: Mode, timeout: float = 2.0) -> None:
        """Sets the mode of operation and waits for the drive to confirm it."""
        mode = Mode(mode)
        supported = self.supported_modes()
        if supported and mode not in supported:
            raise DriveError(f"the drive does not support {mode.name} (it supports "
                             f"{', '.join(m.name for m in sorted(supported)) or 'none'})", self.position)
        if mode in _TARGET_OF_MODE and self._cycle_runs():
            self._hold_actual(mode)
        self._wanted_mode = int(mode)
        self.write("mode_of_operation", int(mode))
        end = time.monotonic() + timeout
        while self.read("mode_display") != int(mode):
            if time.monotonic() > end:
                raise self._error(f"the drive did not confirm mode {mode.name} within {timeout} s")
            time.sleep(_POLL_S)

    def _hold_actual(self, mode: Optional[Mode] = None) -> None:
        """The cyclic target of the mode (the one in force when None) holds
        what the drive has now."""
        if mode is None:
            mode = self.mode
        name = _TARGET_OF_MODE.get(mode) if mode is not None else None
        if name is None or not self.mapped(name):
            return
        actual = {"target_position": "position_actual", "target_velocity": None, "target_torque": None}[name]
        value = self.read(actual) if actual and self.mapped(actual) else 0
        _cycle.channel_hold(self.master, self._channel(name, value), value)

    # ---- motion ----

    def _position_window(self) -> int:
        if self._window is None:
            try:
                self._window = struct.unpack("<I", self.slave.sdo_read(0x6067, 0, 4)[:4])[0]
            except (SdoError, MailboxError, PacketError, WkcError):
                self._window = 100
        return self._window

    def _limits(self, velocity: Optional[float], acceleration: Optional[float],
                jerk: Optional[float]) -> tuple[float, float, float]:
        v = velocity if velocity is not None else self.velocity
        a = acceleration if acceleration is not None else self.acceleration
        j = jerk if jerk is not None else self.jerk
        if v is None or a is None or j is None:
            raise ValueError("a move needs velocity, acceleration and jerk (given, or set on the axis)")
        return float(v), float(a), float(j)

    def move_to(self, target: float, velocity: Optional[float] = None, acceleration: Optional[float] = None,
                jerk: Optional[float] = None, *, relative: bool = False) -> Motion:
        """Moves to `target` (counts). In CSP the cycle thread computes a
        jerk-limited minimum-time profile and writes a setpoint every cycle;
        in PP the drive's own profile runs (velocity 0x6081, acceleration
        0x6083 and deceleration 0x6084 written when given; the jerk is the
        drive's), with the new-setpoint handshake. With `relative` the
        target counts from the target in force (the last setpoint), not from
        the actual position. Returns a :class:`Motion` to wait on.

        Raises:
            DriveError: outside CSP/PP, or not in Operation enabled.
        """
        mode = self.mode
        self._check_enabled("move_to()")  # after the mode: a fault shows here first
        if mode == Mode.CSP:
            if relative:
                target += self.read("target_position")
            return move_together({self: target}, velocity, acceleration, jerk)
        if mode == Mode.PP:
            return self._pp_move(target, velocity, acceleration, relative)
        raise DriveError(f"move_to() runs in CSP or PP; the drive is in {mode.name if mode else 'no mode'}",
                         self.position)

    def _pp_move(self, target: float, velocity: Optional[float], acceleration: Optional[float],
                 relative: bool) -> Motion:
        self._check_enabled("move_to()")
        s = self.slave
        if velocity is not None:
            s.sdo_write(0x6081, 0, _u(int(velocity), 4))
        if acceleration is not None:
            s.sdo_write(0x6083, 0, _u(int(acceleration), 4))
            s.sdo_write(0x6084, 0, _u(int(acceleration), 4))
        self.write("target_position", int(target))
        handshake = CW_NEW_SETPOINT | CW_CHANGE_IMMEDIATELY | CW_RELATIVE
        cw = self.read("controlword") & ~handshake & 0xFFFF
        bits = CW_CHANGE_IMMEDIATELY | (CW_RELATIVE if relative else 0)
        self.write("controlword", cw | bits | CW_NEW_SETPOINT)
        end = time.monotonic() + 1.0
        while not self.statusword & SW_BIT12:
            self._check_enabled("move_to()")
            if time.monotonic() > end:
                raise self._error("the drive did not acknowledge the new setpoint within 1 s")
            time.sleep(_POLL_S)
        self.write("controlword", cw | bits)
        return Motion([self], pp=True)

    def stream(self, values: Any) -> int:
        """Queues setpoints of the cyclic mode in force (CSP positions, CSV
        velocities, CST torques), one per cycle, from a buffer of numbers
        (``array``, ``memoryview``, numpy array); the cycle thread writes them
        and holds the last one when the queue runs dry (an underrun). Returns
        how many fitted (:attr:`stream_room` tells the room left)."""
        name = self._cyclic_target("stream()")
        channel = self._channel(name, self.read(name))
        return int(_cycle.channel_push(self.master, channel, values))

    def _cyclic_target(self, what: str) -> str:
        mode = self.mode
        name = _TARGET_OF_MODE.get(mode) if mode is not None else None
        if name is None:
            raise DriveError(f"{what} runs in CSP, CSV or CST; the drive is in {mode.name if mode else 'no mode'}",
                             self.position)
        self._require_cycle(what)
        return name

    @property
    def stream_room(self) -> int:
        """Setpoints the stream of the cyclic mode in force can take now."""
        name = self._cyclic_target("stream_room")
        return int(_cycle.channel_info(self.master, self._channel(name, self.read(name))).free)

    @property
    def underruns(self) -> int:
        """Cycles in which the stream of the cyclic mode had no setpoint."""
        name = self._cyclic_target("underruns")
        return int(_cycle.channel_info(self.master, self._channel(name, self.read(name))).underruns)

    def home(self, method: Optional[int] = None, speeds: Optional[tuple[int, int]] = None,
             acceleration: Optional[int] = None, offset: Optional[int] = None, timeout: float = 30.0) -> None:
        """Homing (HM): method 0x6098, speeds 0x6099 (switch search, zero
        search), acceleration 0x609A and home offset 0x607C written when
        given; the mode switched to HM, the homing started, and waited for
        homing attained.

        Raises:
            DriveError: on a homing error, a fault, or no result within
                `timeout` seconds.
        """
        s = self.slave
        if method is not None:
            s.sdo_write(0x6098, 0, struct.pack("<b", method))
        if speeds is not None:
            s.sdo_write(0x6099, 1, _u(speeds[0], 4))
            s.sdo_write(0x6099, 2, _u(speeds[1], 4))
        if acceleration is not None:
            s.sdo_write(0x609A, 0, _u(acceleration, 4))
        if offset is not None:
            s.sdo_write(0x607C, 0, struct.pack("<i", offset))
        self.set_mode(Mode.HM)
        self._check_enabled("home()")
        cw = self.read("controlword") & ~CW_NEW_SETPOINT & 0xFFFF
        self.write("controlword", cw)
        time.sleep(0.005)
        self.write("controlword", cw | CW_NEW_SETPOINT)
        end = time.monotonic() + timeout
        try:
            while True:
                sw = self.statusword
                if sw & SW_BIT13:
                    raise self._error("homing error")
                if sw & SW_BIT12 and sw & SW_TARGET_REACHED:
                    return
                self._check_enabled("home()")
                if time.monotonic() > end:
                    raise self._error(f"homing did not end within {timeout} s")
                time.sleep(_POLL_S)
        finally:
            self.write("controlword", self.read("controlword") & ~CW_NEW_SETPOINT & 0xFFFF)


def enable_all(axes: Iterable[Axis], timeout: float = 5.0) -> None:
    """Brings several drives to Operation enabled at once: each step of
    every drive is commanded as soon as its state asks for it, so that the
    drives pass their transitions side by side (as :meth:`Axis.enable` does
    for one).

    Raises:
        DriveError: for the first drive found in Fault, or one that did not
            get there within `timeout` seconds.
    """
    axes = list(axes)
    for axis in axes:
        axis._require_cycle("enable()")
        # A drive the outputs took out of its mode (0: none) gets it back first.
        if axis._wanted_mode and axis.mapped("mode_of_operation") and axis.read("mode_display") == 0:
            axis.set_mode(Mode(axis._wanted_mode))
        axis._hold_actual()
    end = time.monotonic() + timeout
    last: dict[int, Optional[State]] = {id(a): None for a in axes}
    waiting = list(axes)
    while waiting:
        for axis in list(waiting):
            state = axis._enable_step(last[id(axis)])
            last[id(axis)] = state
            if state == State.OPERATION_ENABLED:
                waiting.remove(axis)
        if not waiting:
            return
        if time.monotonic() > end:
            axis = waiting[0]
            raise axis._error(f"enable() did not reach OPERATION_ENABLED within {timeout} s",
                              last[id(axis)])
        time.sleep(_POLL_S)


def move_together(targets: Mapping[Axis, float], velocity: Optional[float] = None,
                  acceleration: Optional[float] = None, jerk: Optional[float] = None) -> Motion:
    """A coordinated move of axes in CSP on one master: each axis's
    jerk-limited minimum-time profile for its limits (the arguments, else
    the axis's own), all stretched to the longest, so that the axes start in
    the same cycle and reach their targets in the same cycle. The cycle
    thread computes and writes every setpoint.

    Raises:
        DriveError: when an axis is not in CSP and Operation enabled, or no
            cycle runs.
        ValueError: axes of different masters, or limits missing.
    """
    axes = list(targets)
    if not axes:
        raise ValueError("no axes to move")
    master = axes[0].master
    if any(a.master is not master for a in axes):
        raise ValueError("the axes of one move must be on one master")
    channels, goals, vs, accs, jerks = [], [], [], [], []
    for axis in axes:
        axis._require_cycle("a move")
        if axis.mode != Mode.CSP:
            raise DriveError("a cyclic move runs in CSP", axis.position, axis.state)
        axis._check_enabled("a move")
        v, a, j = axis._limits(velocity, acceleration, jerk)
        channels.append(axis._channel("target_position", axis.read("target_position")))
        goals.append(float(targets[axis]))
        vs.append(v)
        accs.append(a)
        jerks.append(j)
    move = _cycle.move(master, channels, goals, vs, accs, jerks)
    return Motion(axes, move, goals)
