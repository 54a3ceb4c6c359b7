"""drive: one CiA 402 drive, its state and a move, through velmora.cia402.

The command maps the drive's objects (velmora.cia402.Axis remaps it during
the mapping), takes every slave to OP under a velmora.Cycle and then shows
the drive's status, enables, disables or resets it, or moves it. Whatever
it did, it disables the drive again at the end (a quick stop first when it
was cut short while the drive was enabled) and returns the slaves to
PRE-OP, so that no drive is left enabled without process data.
"""
from __future__ import annotations

import argparse
import json
import struct
import time
from typing import Any

import velmora
from velmora import cia402
from velmora import velmora as vm
from velmora.cia402 import Axis, DriveError, Mode, State
from velmora.cycle import MAX_PERIOD_US

from .common import CliError, UsageError, parse_int, reported, require_protocol, session, slave_at, slave_name
from .pd import back_to_preop
from .scan import request, wait_for

ACTIONS = ("status", "enable", "disable", "reset", "move")
MODES = {"csp": Mode.CSP, "pp": Mode.PP}

# States in which the drive's power stage may be on: the command disables
# a drive it leaves in one of them.
POWERED = {State.READY_TO_SWITCH_ON, State.SWITCHED_ON, State.OPERATION_ENABLED, State.QUICK_STOP_ACTIVE}

# Without --jerk, a CSP move reaches its acceleration in a tenth of a second.
JERK_PER_ACCELERATION = 10.0
# A CSP move has ended when the setpoints have; the drive then settles,
# until its position stays within a few counts for a moment.
SETTLE_STILL_S = 0.05
STILL_COUNTS = 2
POLL_S = 0.01

# Objects read by SDO for the limits of a move.
PROFILE_VELOCITY = 0x6081
PROFILE_ACCELERATION = 0x6083


def split_drive_arguments(args: argparse.Namespace) -> None:
    """IFACE, POSITION, the action and TARGET from the positional words:
    [IFACE] POSITION [status|enable|disable|reset|move TARGET]; with --sim,
    IFACE may be left out."""
    words = list(args.words)
    at = next((i for i, w in enumerate(words) if w.lower() in ACTIONS), None)
    before, after = (words, []) if at is None else (words[:at], words[at + 1:])
    args.action = "status" if at is None else words[at].lower()
    if len(before) == 2:
        args.iface, args.position = before
    elif len(before) == 1 and args.sim:
        args.iface, args.position = None, before[0]
    elif len(before) == 1:
        raise UsageError("give an adapter (IFACE) or --sim NETWORK")
    else:
        raise UsageError(f"expected {'[IFACE]' if args.sim else 'IFACE'} POSITION "
                         "[status|enable|disable|reset|move TARGET]")
    wanted = 1 if args.action == "move" else 0
    if len(after) != wanted:
        raise UsageError("move takes one TARGET" if args.action == "move"
                         else f"unexpected argument {after[0]!r} after {args.action}")
    args.target = parse_int(after[0], "target") if after else None


def check_options(args: argparse.Namespace) -> None:
    if not 0 < args.period_us <= MAX_PERIOD_US:
        raise UsageError(f"--period-us: from 1 to {MAX_PERIOD_US}")
    if args.timeout <= 0:
        raise UsageError("--timeout: a positive number of seconds")
    move_options = {"--mode": args.mode, "--velocity": args.velocity, "--acceleration": args.acceleration,
                    "--jerk": args.jerk, "--relative": args.relative or None}
    if args.action != "move":
        given = [name for name, value in move_options.items() if value is not None]
        if given:
            raise UsageError(f"{given[0]}: only for move")
        return
    for name in ("velocity", "acceleration", "jerk"):
        value = getattr(args, name)
        if value is not None and not value > 0:
            raise UsageError(f"--{name}: a positive number")
    if args.mode == "pp" and args.jerk is not None:
        raise UsageError("--jerk: a PP move runs the drive's own profile, whose jerk is the drive's")


# ---- the drive ----

def open_axis(master: vm.CdefMaster, position_text: str) -> Axis:
    """The Axis at POSITION, once the slave shows a statusword (0x6041)."""
    position, slave = slave_at(master, position_text)
    require_protocol(slave, position, "CoE")
    try:
        slave.sdo_read(0x6041, 0, 2)
    except vm.SdoError as error:
        raise CliError(f"slave {position} ({slave_name(slave)}) is no CiA 402 drive: its statusword 0x6041 "
                       f"cannot be read (SDO abort 0x{error.abort_code & 0xFFFFFFFF:08X} {error.desc})") from None
    return Axis(master, position)


def to_op(master: vm.CdefMaster, timeout: float) -> None:
    """SAFE-OP after the mapping; OP is asked for once the cycle runs."""
    everyone = list(enumerate(master.slaves))
    with reported("process data mapping"):
        master.config_map()
    request(everyone, velmora.SAFEOP_STATE)
    wait_for(master, everyone, velmora.SAFEOP_STATE, timeout)


def keep_mode(axis: Axis) -> None:
    """Puts the drive's mode of operation (0x6060, read by SDO) into the
    outputs the cycle will send, where the mapping has it: they start as
    zeros, and mode 0 would take the drive out of its mode."""
    at = axis.layout().get("mode_of_operation")
    if at is None:
        return
    try:
        mode = axis.read("mode_of_operation")  # no cycle runs yet: by SDO
    except vm.SdoError:
        return
    image = bytearray(axis.slave.output)
    struct.pack_into("<b", image, at // 8, mode)
    axis.slave.output = bytes(image)


def wait_ready(axis: Axis, timeout: float) -> None:
    """Gives a drive in Not ready to switch on (its self test after
    power-up) up to `timeout` seconds to pass to Switch on disabled."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            if axis.state != State.NOT_READY_TO_SWITCH_ON:
                return
        except DriveError:
            return
        time.sleep(POLL_S)


def read_or_none(axis: Axis, name: str) -> int | None:
    """An object's value, None where the drive has none."""
    try:
        return axis.read(name)
    except vm.SdoError:
        return None


def status(axis: Axis) -> dict[str, Any]:
    try:
        state: State | None = axis.state
    except DriveError:
        state = None  # a statusword that names no state: shown as it is
    mode_value = read_or_none(axis, "mode_display")
    mode = next((m for m in Mode if m == mode_value), None)
    code = read_or_none(axis, "error_code")
    return {
        "position": axis.position,
        "name": slave_name(axis.slave),
        "state": state.name if state else None,
        "statusword": read_or_none(axis, "statusword"),
        "mode": mode.name if mode else None,
        "mode_value": mode_value,
        "position_actual": read_or_none(axis, "position_actual"),
        "velocity_actual": read_or_none(axis, "velocity_actual"),
        "torque_actual": read_or_none(axis, "torque_actual"),
        "following_error": read_or_none(axis, "following_error"),
        "target_position": read_or_none(axis, "target_position"),
        "error_code": code,
        "error_text": cia402.error_text(code) if code is not None else None,
        "supported_modes": [m.name for m in sorted(axis.supported_modes())],
        "remapped": bool(axis.remapped),
    }


def print_status(facts: dict[str, Any]) -> None:
    def shown(value: Any) -> str:
        return "-" if value is None else str(value)

    mode = facts["mode"] or ("-" if facts["mode_value"] is None else f"{facts['mode_value']} (no profile mode)")
    statusword = "-" if facts["statusword"] is None else f"0x{facts['statusword']:04X}"
    error = "-" if facts["error_code"] is None else f"0x{facts['error_code']:04X} {facts['error_text']}"
    mapping = "remapped by velmora" if facts["remapped"] else "the drive's own"
    lines = [
        f"axis {facts['position']} ({facts['name']})",
        f"  state            {shown(facts['state'])}",
        f"  mode             {mode}",
        f"  statusword       {statusword}",
        f"  position         {shown(facts['position_actual'])}",
        f"  velocity         {shown(facts['velocity_actual'])}",
        f"  torque           {shown(facts['torque_actual'])}",
        f"  following error  {shown(facts['following_error'])}",
        f"  target position  {shown(facts['target_position'])}",
        f"  error            {error}",
        f"  modes            {', '.join(facts['supported_modes']) or '-'}",
        f"  mapping          {mapping}",
    ]
    print("\n".join(lines))


# ---- moves ----

def sdo_u32(axis: Axis, index: int) -> int | None:
    try:
        value: int = struct.unpack("<I", axis.slave.sdo_read(index, 0, 4)[:4])[0]
    except (vm.SdoError, struct.error):
        return None
    return value


def limits(axis: Axis, args: argparse.Namespace) -> tuple[float, float, float]:
    """Velocity, acceleration and jerk of a CSP move: the options, else the
    drive's profile velocity and acceleration (0x6081, 0x6083), the jerk
    reaching that acceleration in a tenth of a second."""
    velocity = args.velocity or sdo_u32(axis, PROFILE_VELOCITY)
    acceleration = args.acceleration or sdo_u32(axis, PROFILE_ACCELERATION)
    if not velocity:
        raise CliError(f"axis {axis.position}: give --velocity (the drive has no profile velocity 0x6081)")
    if not acceleration:
        raise CliError(f"axis {axis.position}: give --acceleration (the drive has no profile acceleration 0x6083)")
    jerk = args.jerk or acceleration * JERK_PER_ACCELERATION
    return float(velocity), float(acceleration), float(jerk)


def longest_time(distance: float, velocity: float | None, acceleration: float | None,
                 jerk: float | None) -> float | None:
    """An upper bound of a move's time at its limits (None: unknown): the
    cruise, and the ramps up and down (a move too short to reach its
    velocity ramps twice at most as long as to it)."""
    if not velocity or not acceleration:
        return None
    ramps = velocity / acceleration + (acceleration / jerk if jerk else 0.0)
    return abs(distance) / velocity + 2 * ramps


def settle(axis: Axis, timeout: float) -> None:
    """Waits until the drive stands: its position within STILL_COUNTS (the
    encoder's noise) for SETTLE_STILL_S; at most `timeout` seconds (where
    it is then is shown as it is)."""
    end = time.monotonic() + timeout
    low = high = axis.position_actual
    since = time.monotonic()
    while time.monotonic() < end:
        time.sleep(POLL_S)
        now = axis.position_actual
        low, high = min(low, now), max(high, now)
        if high - low > STILL_COUNTS:
            low = high = now
            since = time.monotonic()
        elif time.monotonic() - since >= SETTLE_STILL_S:
            return


def move(axis: Axis, args: argparse.Namespace) -> None:
    """Switches the mode before enabling (a drive enabled in the mode it
    had, say PV with a target velocity, could run off), moves and waits
    for the end."""
    target = args.target
    mode = MODES[args.mode or "csp"]
    if mode == Mode.CSP:
        v, a, j = limits(axis, args)
    axis.set_mode(mode, timeout=args.timeout)
    if axis.state != State.OPERATION_ENABLED:
        axis.enable(timeout=args.timeout)
    start = axis.read("target_position") if mode == Mode.CSP else axis.position_actual
    distance = target if args.relative else target - start
    if mode == Mode.CSP:
        motion = axis.move_to(target, v, a, j, relative=args.relative)
        duration = longest_time(distance, v, a, j)
    else:
        motion = axis.move_to(target, args.velocity, args.acceleration, relative=args.relative)
        duration = longest_time(distance, args.velocity or sdo_u32(axis, PROFILE_VELOCITY),
                                args.acceleration or sdo_u32(axis, PROFILE_ACCELERATION), None)
    motion.wait(None if duration is None else duration + args.timeout)
    if mode == Mode.CSP:
        settle(axis, args.timeout)


def act(axis: Axis, args: argparse.Namespace) -> None:
    if args.action == "enable":
        axis.enable(timeout=args.timeout)
    elif args.action == "disable":
        axis.disable(timeout=args.timeout)
    elif args.action == "reset":
        axis.fault_reset(timeout=args.timeout)
    elif args.action == "move":
        move(axis, args)


def leave(axis: Axis, cut_short: bool) -> None:
    """Disables the drive where its power stage may be on, after a quick
    stop when the command was cut short while it was enabled. A drive that
    does not follow is left as it is (the command's result stands)."""
    try:
        state = axis.state
        if cut_short and state == State.OPERATION_ENABLED:
            state = axis.quick_stop()
        if state in POWERED:
            axis.disable()
    except (DriveError, vm.SdoError, vm.MailboxError, vm.PacketError, vm.WkcError):
        pass


def cmd_drive(args: argparse.Namespace) -> int:
    split_drive_arguments(args)
    check_options(args)
    with session(args) as master:
        axis = open_axis(master, args.position)
        to_op(master, args.timeout)
        everyone = list(enumerate(master.slaves))
        cycle = velmora.Cycle(master, period_us=args.period_us)
        cut_short = True
        try:
            with reported(f"axis {axis.position}"):
                keep_mode(axis)
                cycle.start()
                request(everyone, velmora.OP_STATE)
                wait_for(master, everyone, velmora.OP_STATE, args.timeout)
                wait_ready(axis, args.timeout)
                act(axis, args)
                facts = status(axis)
            cut_short = False
        except DriveError as error:
            raise CliError(str(error)) from None
        finally:
            if cycle.running:
                leave(axis, cut_short)
                back_to_preop(master, everyone)
            cycle.stop()
    if args.json:
        print(json.dumps(facts, indent=2))
    else:
        print_status(facts)
    return 0
