"""The velmora demo: python -m velmora.demo [--seconds S] [--period-us P]

Runs a master against a built-in virtual EtherCAT segment (no hardware, no
root): a coupler with a digital output and a digital input terminal from
real device images, a CoE measurement device and a CiA 402 servo drive. It
enumerates the slaves, builds the IO map (the drive's objects mapped by
velmora.cia402), brings the network to OP, runs a cyclic exchange in
velmora.Cycle's native thread while showing live process data and the
working counter, then enables the drive and moves it a revolution and back
in CSP, its setpoints written by the cycle thread, showing its position as
it goes, and disables it; it reads a few objects over CoE, goes back to INIT
and prints a summary. A third of the way into the exchange the input
terminal is power-cycled; the supervisor (velmora.supervise), called from
the cycle's callback, brings it back to OP while the others keep cycling.
"""
from __future__ import annotations

import argparse
import sys
import time

import velmora
from velmora import cia402, sim
from velmora import velmora as vm
from velmora.cia402 import DriveError, Mode
from velmora.supervise import SlaveEvent, Supervisor

# The drive's moves, in its encoder counts (1048576 a revolution): one
# revolution out and back, at up to 2 revolutions/s.
REVOLUTION = 1 << 20
VELOCITY = 2 * REVOLUTION
ACCELERATION = 10 * REVOLUTION
JERK = 100 * REVOLUTION


def slave_name(slave: vm.CdefSlave) -> str:
    try:
        return slave.name
    except UnicodeDecodeError:  # a first SII string that is not text
        return "(binary name)"


def to_state(master: vm.CdefMaster, state: int, timeout_us: int = 2_000_000) -> bool:
    master.state = state
    master.write_state()
    return master.state_check(state, timeout_us) == state


def show_adapters() -> None:
    adapters = vm.find_adapters()
    print(f"{len(adapters)} adapters on this machine (virtual segments included):")
    for a in adapters:
        print(f"  {a.name:<22} {a.desc.decode('utf-8', 'replace')}")


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m velmora.demo")
    parser.add_argument("--seconds", type=float, default=3.0, help="how long the cycle runs")
    parser.add_argument("--period-us", type=int, default=1000, help="cycle period in microseconds")
    args = parser.parse_args(argv)

    print(f"velmora {velmora.__version__}: EtherCAT master for Python\n")
    segment = sim.Segment.from_file(sim.NETWORKS_DIR / "demo.toml")
    name = segment.attach()
    show_adapters()
    print(f"\nvirtual segment with {len(segment)} slaves attached as {name!r}")
    roles = [s.name for s in segment.wire_order()]
    try:
        with vm.open(name) as master:
            return run(master, args, roles, segment)
    finally:
        segment.detach()


def run(master: vm.CdefMaster, args: argparse.Namespace, roles: list[str], segment: sim.Segment) -> int:
    found = master.config_init()
    print(f"\nconfig_init: {found} slaves (SII name, the segment's role, identity)")
    for pos, slave in enumerate(master.slaves):
        role = roles[pos] if pos < len(roles) else ""
        print(f"  {pos}: {slave_name(slave):<14} {role:<12} vendor 0x{slave.man:08x}  "
              f"product 0x{slave.id:08x}  revision 0x{slave.rev:08x}")
    if found <= 0:
        return 1
    # The drive's objects are mapped during config_map (CiA 301 remapping).
    axis = cia402.Axis(master, roles.index("axis"), velocity=VELOCITY, acceleration=ACCELERATION, jerk=JERK)

    size = master.config_map()
    print(f"\nconfig_map: IO map of {size} bytes, expected working counter {master.expected_wkc}")
    for pos, slave in enumerate(master.slaves):
        print(f"  {pos}: {slave_name(slave):<14} {len(slave.output)} output byte(s), "
              f"{len(slave.input)} input byte(s)")

    if not to_state(master, vm.SAFEOP_STATE):
        print("the network did not reach SAFE-OP")
        return 1
    master.send_processdata()
    master.receive_processdata(2000)
    if not to_state(master, vm.OP_STATE):
        print("the network did not reach OP")
        return 1
    print("\nall slaves in OP; cyclic exchange:")

    outputs, inputs, measurement = master.slaves[1], master.slaves[2], master.slaves[3]
    tty = sys.stdout.isatty()
    events: list[SlaveEvent] = []

    def report(event: SlaveEvent) -> None:
        events.append(event)
        print(f"{' ' * 100}\r  supervisor: {event}" if tty else f"  supervisor: {event}", flush=True)

    supervisor = Supervisor(master, on_event=report)
    clock = time.monotonic_ns
    dropped_at = None
    # The exchange runs in velmora.Cycle's native thread; every 10 cycles a
    # Python thread of its own hands the last working counter to the
    # supervisor, and this thread writes outputs and shows what comes back.
    with velmora.Cycle(master, period_us=args.period_us,
                       callback=lambda cycle: supervisor.check(cycle.wkc), every=10) as cycle:
        start = clock()
        end = start + int(args.seconds * 1e9)
        power_cycle_at = start + (end - start) // 3
        last_show = 0
        while (now := clock()) < end:
            if dropped_at is None and now >= power_cycle_at:
                print(f"{' ' * 100}\r" if tty else "", end="")
                print(f"  t={(now - start) / 1e9:5.2f} s  power-cycling the input terminal", flush=True)
                segment.slave("inputs").power_cycle()
                dropped_at = clock()
            # A running light on the four outputs, one step every 100 ms.
            outputs.output = bytes([1 << ((now - start) // 100_000_000 % 4)])
            if now - last_show >= 250_000_000:
                last_show = now
                line = (f"  t={(now - start) / 1e9:5.2f} s  wkc {cycle.wkc}/{master.expected_wkc}  "
                        f"outputs {outputs.output.hex()}  inputs {inputs.input.hex()}  "
                        f"measurement {measurement.input.hex()}")
                print(line, end="\r" if tty else "\n", flush=True)
            time.sleep(0.01)
        if tty:
            print()
        moved = move_axis(axis, tty)
    elapsed = (clock() - start) / 1e9
    stats = cycle.stats

    print("\nCoE objects of the measurement device:")
    for index, subindex, label in ((0x1018, 1, "vendor id"), (0x1018, 2, "product code"),
                                   (0x1008, 0, "device name"), (0x1C13, 1, "first TxPDO")):
        try:
            data = measurement.sdo_read(index, subindex)
            shown = data.decode("ascii", "replace") if index == 0x1008 else f"0x{int.from_bytes(data, 'little'):x}"
            print(f"  0x{index:04x}:{subindex:02x} {label:<13} {shown}")
        except (vm.SdoError, vm.WkcError, vm.PacketError, vm.MailboxError) as e:
            print(f"  0x{index:04x}:{subindex:02x} {label:<13} failed: {e!r}")

    back = to_state(master, vm.INIT_STATE)
    print(f"\nback to INIT: {'yes' if back else 'no'}")
    recovered = [e for e in events if e.kind == "recovered"]
    print("\nsummary")
    cycles = stats["cycles"]
    wkc_ok = cycles - stats["lost"] - stats["wkc_mismatch"]
    print(f"  cycles           {cycles} in {elapsed:.2f} s ({args.period_us} us period, velmora.Cycle)")
    print(f"  working counter  {wkc_ok} of {cycles} cycles as expected"
          f" (the others while the input terminal was away)")
    if recovered and dropped_at is not None:
        print(f"  input terminal   back in OP {(recovered[-1].time * 1e9 - dropped_at) / 1e6:.1f} ms"
              f" after its power cycle")
    else:
        print("  input terminal   not back in OP")
    errors = stats["period_error_us"]
    print(f"  period error     median {errors['median']:.1f} us, p99 {errors['p99']:.1f} us, "
          f"max {errors['max']:.1f} us")
    print(f"  drive            {'moved a revolution and back' if moved else 'did not move as asked'}")
    return 0 if recovered and back and moved else 1


def move_axis(axis: cia402.Axis, tty: bool) -> bool:
    """Enables the drive in CSP, moves it a revolution and back, showing
    where it is as it goes, and disables it; False (with the drive's error)
    when it did not do so."""
    print(f"\nCiA 402 drive at position {axis.position} ({axis.slave.name}), CSP:")
    try:
        axis.mode = Mode.CSP
        axis.enable()
        home = axis.position_actual
        print(f"  {axis.state.name}, position {home}")
        for goal in (home + REVOLUTION, home):
            motion = axis.move_to(goal)
            began = time.monotonic()
            while not motion.done and time.monotonic() - began < 5:
                show_axis(axis, goal, end="\r" if tty else "\n")
                time.sleep(0.1)
            motion.wait(1)  # raises when the drive faulted on the way
            time.sleep(0.05)  # the drive settles on the last setpoint
            show_axis(axis, goal, end="\n")
        axis.disable()
        print(f"  {axis.state.name}")
        return True
    except DriveError as error:
        print(f"  {error}")
        return False


def show_axis(axis: cia402.Axis, goal: int, end: str) -> None:
    print(f"  to {goal:>8}  target {axis.target_position:>8}  position {axis.position_actual:>8}  "
          f"following error {axis.following_error:>5}", end=end, flush=True)


if __name__ == "__main__":
    sys.exit(main())
