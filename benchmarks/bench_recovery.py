"""A restarted slave back in OP through velmora.supervise, against the time
the slave itself takes for its state transitions.

A line of a coupler, IO terminals and a drive (firmware: each requested AL
state shows `--transition-us` after the request) cycles at 1 ms on the
in-process virtual link with a Supervisor. The drive is powered off for a
while and powered on again; the figure is the time from power-on to the
supervisor's "recovered" event. The slave's own part is its three
transitions (INIT to PRE-OP, PRE-OP to SAFE-OP, SAFE-OP to OP) at the given
time each; what the supervisor adds is the rest: noticing (one state poll
interval at most, `poll_s` while a slave is lost), `recover` (station
address and identity through the EEPROM), `reconfig` and the cycles until
OP shows.

Run: .venv/bin/python benchmarks/bench_recovery.py [--repeats 5] [--transition-us 1000]
"""
from __future__ import annotations

import argparse
import statistics
import sys
import time

import velmora
from velmora.sim import Segment, Slave
from velmora.supervise import Supervisor

LINE = ("ek1100", "el2004", "di4", "el2004", "di4")
DRIVE = len(LINE)


def to_op(m) -> None:
    m.config_map()
    m.state_check(velmora.SAFEOP_STATE, 2_000_000)
    m.state = velmora.OP_STATE
    m.write_state()
    for _ in range(200):
        m.send_processdata()
        m.receive_processdata(2000)
        if m.state_check(velmora.OP_STATE, 5000) == velmora.OP_STATE:
            return
    raise RuntimeError("the line did not reach OP")


def one_restart(transition_us: float, poll_s: float) -> tuple[float, dict]:
    slaves = [Slave.from_image(d) for d in LINE] + [Slave.from_image("akd", state_transition_us=transition_us)]
    seg = Segment(slaves)
    m = velmora.Master()
    m.open(seg.attach())
    try:
        if m.config_init() != len(slaves):
            raise RuntimeError("config_init did not find the line")
        to_op(m)
        events = []
        supervisor = Supervisor(m, on_event=events.append, retry_s=poll_s, poll_s=poll_s)
        seg.slaves[DRIVE].power_off()
        powered_on = None
        next_cycle = time.monotonic()
        deadline = next_cycle + 10
        while time.monotonic() < deadline:
            if powered_on is None and any(e.kind == "lost" for e in events):
                seg.slaves[DRIVE].power_on()
                powered_on = time.monotonic()
            m.send_processdata()
            supervisor.check(m.receive_processdata(2000))
            if any(e.kind == "recovered" for e in events):
                break
            next_cycle += 0.001
            time.sleep(max(0.0, next_cycle - time.monotonic()))
        recovered = [e for e in events if e.kind == "recovered"]
        if not recovered or powered_on is None:
            raise RuntimeError(f"not recovered: {[str(e) for e in events]}")
        stamps = {e.kind: e.time - powered_on for e in events if e.time >= powered_on}
        return recovered[0].time - powered_on, stamps
    finally:
        m.close()
        seg.detach()


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=5, help="restarts per figure (median reported)")
    parser.add_argument("--transition-us", type=float, action="append",
                        help="the drive's AL transition time (default: 1000 and 10000)")
    parser.add_argument("--poll-ms", type=float, default=10.0, help="the supervisor's poll_s and retry_s")
    args = parser.parse_args()
    transitions = args.transition_us or [1000.0, 10000.0]
    print(f"restart of a drive in a line of {len(LINE) + 1} slaves cycling at 1 ms; "
          f"supervisor poll {args.poll_ms} ms; median of {args.repeats}")
    print(f"  {'transition ms':>13}  {'own 3x ms':>9}  {'to OP ms':>8}  {'found ms':>8}  {'added ms':>8}  {'ratio':>5}")
    for t_us in transitions:
        runs = [one_restart(t_us, args.poll_ms / 1000) for _ in range(args.repeats)]
        total = statistics.median(r[0] for r in runs) * 1000
        found = statistics.median(r[1].get("found", float("nan")) for r in runs) * 1000
        own = 3 * t_us / 1000
        print(f"  {t_us / 1000:>13.1f}  {own:>9.1f}  {total:>8.1f}  {found:>8.1f}  {total - own:>8.1f}"
              f"  {total / own:>5.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
