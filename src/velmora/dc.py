"""Distributed-clock tools for running a DC network.

Two things every DC application needs besides ``config_dc`` and ``dc_sync``:

``compensate_drift(master)``
    Static drift compensation. Right after ``config_dc`` every slave's
    system time agrees with the reference's, but the clocks still run at
    their own speeds. A burst of system-time distributions (the reference's
    time, FRMW of register 0x0910, compared by every other DC slave) lets
    each slave's time control loop match its speed to the reference before
    the cycle starts. Runs in batches until the worst system time difference
    (register 0x092C) is below a target.

``SyncAligner``
    Cycle alignment. ``master.dc_time`` is the reference clock's time when
    the cycle's first frame passed it. Fed that time each cycle, the aligner
    says how much longer or shorter to make the next period so that the
    frames keep a fixed offset to SYNC0, which the slaves act on.

Example::

    import time
    import velmora
    from velmora.dc import SyncAligner, compensate_drift

    master.config_map()
    master.config_dc()
    result = compensate_drift(master, progress=lambda n, worst: print(n, worst))
    cycle = 1_000_000                             # ns
    for slave in master.slaves:
        slave.dc_sync(True, cycle)
    aligner = SyncAligner(cycle, offset_ns=-200_000)  # frames 200 us before SYNC0
    deadline = time.monotonic_ns()
    while running:
        master.send_processdata()
        master.receive_processdata(2000)
        deadline += cycle + aligner.update(master.dc_time)
        time.sleep(max(0, deadline - time.monotonic_ns()) / 1e9)
"""
from __future__ import annotations

from dataclasses import dataclass, field
from typing import Callable, Optional

from .velmora import CdefMaster, _dc

__all__ = ["DriftCompensation", "SyncAligner", "compensate_drift"]

# A difference register that could not be read.
_NO_ANSWER = -(2**31)


@dataclass(frozen=True)
class DriftCompensation:
    """Result of ``compensate_drift``."""

    distributions: int
    """System-time distributions sent."""
    worst_difference_ns: int
    """Largest magnitude of the system time difference after the last batch."""
    differences_ns: dict[int, int] = field(default_factory=dict)
    """Difference per DC slave, by position (1 = first), of its copy of the
    system time minus the time it received, in ns. Slaves that did not answer
    are left out."""
    settled: bool = False
    """Whether ``worst_difference_ns`` reached the target."""


def compensate_drift(
    master: CdefMaster,
    *,
    target_ns: int = 100,
    batch: int = 1000,
    max_distributions: int = 20000,
    progress: Optional[Callable[[int, int], object]] = None,
) -> DriftCompensation:
    """Distribute the reference clock's time until every DC slave follows it.

    Sends batches of ``batch`` distributions, reads every DC slave's system
    time difference after each and stops when the worst magnitude is at most
    ``target_ns``, or after ``max_distributions``. ``progress(sent, worst_ns)``
    is called after each batch. Run it after ``config_dc`` and before the
    cycle starts; the cycle's own distribution (in the first process data
    frame) then keeps the clocks together.

    Raises:
        RuntimeError: when the network has no DC reference clock (no DC
            slave, or ``config_dc`` was not run) or the reference does not answer.
    """
    if batch < 1:
        raise ValueError("batch must be at least 1")
    if max_distributions < 1:
        raise ValueError("max_distributions must be at least 1")
    sent = 0
    worst = -1
    differences: dict[int, int] = {}
    while sent < max_distributions:
        n = min(batch, max_distributions - sent)
        if _dc.distribute(master, n) == 0:
            raise RuntimeError("no DC reference clock answered: run config_dc() first")
        sent += n
        differences = {k: v for k, v in _dc.differences(master).items() if v != _NO_ANSWER}
        worst = max((abs(v) for v in differences.values()), default=-1)
        if progress is not None:
            progress(sent, worst)
        if 0 <= worst <= target_ns:
            break
    return DriftCompensation(sent, worst, differences, 0 <= worst <= target_ns)


class SyncAligner:
    """Keeps the master's cycle at a fixed offset to the slaves' SYNC0.

    A PI controller on the phase of ``dc_time`` within the SYNC0 cycle.

    Args:
        cycle_ns: the SYNC0 cycle time (and the application's period), ns.
        offset_ns: where the frames should pass the reference clock, relative
            to SYNC0: negative before it, positive after it.
        shift_ns: the SYNC0 shift time given to ``dc_sync`` (SYNC0 fires
            ``shift_ns`` after each cycle boundary of the system time).
        kp, ki: proportional and integral gains per cycle. The defaults
            settle in about 30 cycles without overshooting much.
        limit_ns: largest correction returned (default a quarter cycle).
    """

    def __init__(
        self,
        cycle_ns: int,
        offset_ns: int = 0,
        shift_ns: int = 0,
        *,
        kp: float = 0.2,
        ki: float = 0.02,
        limit_ns: Optional[int] = None,
    ) -> None:
        if cycle_ns <= 0:
            raise ValueError("cycle_ns must be positive")
        self.cycle_ns = int(cycle_ns)
        self.offset_ns = int(offset_ns)
        self.shift_ns = int(shift_ns)
        self.kp = float(kp)
        self.ki = float(ki)
        self.limit_ns = int(limit_ns) if limit_ns is not None else self.cycle_ns // 4
        self._integral = 0.0
        self.error_ns = 0
        """The last phase error: how late (positive) or early the frames came, ns."""

    def phase_error(self, dc_time: int) -> int:
        """How far ``dc_time`` is from the wanted offset to SYNC0, in
        (-cycle/2, cycle/2]: positive when the frame came late."""
        e = (int(dc_time) - self.shift_ns - self.offset_ns) % self.cycle_ns
        return e - self.cycle_ns if e > self.cycle_ns // 2 else e

    def update(self, dc_time: int) -> int:
        """Correction for the next period (ns): add it to ``cycle_ns``."""
        e = self.phase_error(dc_time)
        self.error_ns = e
        integral = self._integral + e
        u = -(self.kp * e + self.ki * integral)
        if -self.limit_ns <= u <= self.limit_ns:
            self._integral = integral  # no wind-up while the correction is limited
        else:
            u = max(-self.limit_ns, min(self.limit_ns, u))
        return int(round(u))

    def reset(self) -> None:
        """Forget the integral (after a pause of the cycle)."""
        self._integral = 0.0
        self.error_ns = 0
