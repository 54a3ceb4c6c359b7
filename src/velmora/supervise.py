"""Keeping a running network in OP: the supervision loop of a cyclic application.

A slave that loses power, is swapped or drops out of OP shows first in the
working counter of the process data. `Supervisor` watches it from the
application's cycle and brings slaves back without stopping the others::

    supervisor = velmora.supervise.Supervisor(master, on_event=print)
    while running:
        master.send_processdata()
        wkc = master.receive_processdata(2000)
        supervisor.check(wkc)

While the working counter is what the mapping expects, `check` reads the
slaves' states once every `state_poll_s` (one broadcast read while all
agree): a slave in SAFE-OP still counts its outputs, so only its state shows
that it dropped out. When the counter is short, or a state is not the
target, a call every `poll_s` does one pass over the slaves, so that the
cycle goes on between passes:

- read the states of all slaves;
- a slave in SAFE-OP with its error bit set: acknowledge the error
  ("error"), then ask for OP again;
- a slave that does not answer at its address: "lost"; then, every
  `retry_s`, try to give the slave at its position its address back
  (`CdefSlave.recover`); when that works, or when the slave answers at its
  address again by itself (it was only cut off): "found";
- a found slave, or one that fell back to INIT or PRE-OP: rewrite its sync
  managers and FMMUs up to SAFE-OP (`CdefSlave.reconfig`), then ask for OP;
- a slave back in the target state: "recovered";
- a state request (the acknowledge, OP) goes out again only when the slave
  has not got there `request_s` after the last one: transitions take their
  time, and asking again while one runs may start it over;
- a device at the position that has no address but another identity (or
  alias) than the one configured: "replaced", and it is left alone until
  the application configures the network again (`forget` or a new
  `config_init`).

Every step is reported as a `SlaveEvent` to `on_event` and returned by
`check`, in the order it happened.
"""
from __future__ import annotations

import time
from dataclasses import dataclass
from typing import Callable

from . import velmora as _vm
from .velmora import CdefMaster, CdefSlave

__all__ = ["SlaveEvent", "Supervisor"]

_STATE_MASK = 0x0F


@dataclass(frozen=True)
class SlaveEvent:
    """One thing the supervisor saw or did for a slave."""

    kind: str  # "lost", "found", "error", "recovered" or "replaced"
    position: int  # index in master.slaves
    name: str
    state: int  # AL state as last read (with the error bit), 0 when none came
    al_status_code: int
    time: float  # time.monotonic() when it happened

    def __str__(self) -> str:
        detail = f"state 0x{self.state:02x}"
        if self.al_status_code:
            detail += f", AL status code 0x{self.al_status_code:04x} ({_vm.al_status_code_to_string(self.al_status_code)})"
        return f"slave {self.position} ({self.name}): {self.kind} [{detail}]"


class Supervisor:
    """Brings slaves that dropped out back to `target_state`; see the module."""

    def __init__(
        self,
        master: CdefMaster,
        *,
        target_state: int = _vm.OP_STATE,
        timeout_us: int = 500,
        retry_s: float = 0.1,
        poll_s: float = 0.01,
        state_poll_s: float | None = 0.1,
        request_s: float = 1.0,
        on_event: Callable[[SlaveEvent], object] | None = None,
    ) -> None:
        self.master = master
        self.target_state = target_state
        self.timeout_us = timeout_us
        self.retry_s = retry_s
        self.poll_s = poll_s
        self.state_poll_s = state_poll_s
        self.request_s = request_s
        self._requested: dict[int, tuple[int, float]] = {}  # position -> (state asked for, when)
        self._next_pass = 0.0
        self._next_state_poll = 0.0
        self.on_event = on_event
        self._lost: dict[int, float] = {}  # position -> next recovery attempt
        self._replaced: set[int] = set()
        self._refused: dict[int, int] = {}  # position -> refusals in a row
        self._troubled: set[int] = set()  # reported, not yet recovered
        self._busy = False

    # ---- the cycle's call ----
    def check(self, wkc: int) -> list[SlaveEvent]:
        """Call once per cycle with receive_processdata's result."""
        now = time.monotonic()
        if wkc >= self.master.expected_wkc and not self._busy:
            if self.state_poll_s is None or now < self._next_state_poll:
                return []
            self._next_state_poll = now + self.state_poll_s
        elif now < self._next_pass:
            return []
        self._next_pass = now + self.poll_s
        self._busy = True
        events: list[SlaveEvent] = []
        self.master.read_state()
        all_good = True
        for position, slave in enumerate(self.master.slaves):
            if position in self._replaced:
                continue
            if not self._step(position, slave, events):
                all_good = False
        if all_good and wkc >= self.master.expected_wkc:
            self._busy = False
        for e in events:
            if self.on_event is not None:
                self.on_event(e)
        return events

    def forget(self, position: int) -> None:
        """Supervise a slave reported as replaced again (for example after
        the application reconfigured it by hand)."""
        self._replaced.discard(position)
        self._lost.pop(position, None)
        self._refused.pop(position, None)
        self._troubled.discard(position)

    @property
    def replaced(self) -> list[int]:
        """Positions with another device than the configured one, left alone."""
        return sorted(self._replaced)

    @property
    def lost(self) -> list[int]:
        """Positions of slaves not answering at their address now."""
        return sorted(self._lost)

    # ---- one slave ----
    def _event(self, events: list[SlaveEvent], kind: str, position: int, slave: CdefSlave) -> None:
        events.append(SlaveEvent(kind, position, _name(slave), slave.state, slave.al_status, time.monotonic()))

    def _step(self, position: int, slave: CdefSlave, events: list[SlaveEvent]) -> bool:
        """One step for one slave; True when it is where it should be."""
        state = slave.state
        now = time.monotonic()
        if position in self._lost and state != 0:
            # It answers at its address again: it was cut off (a cable, a
            # neighbour without power), not restarted.
            del self._lost[position]
            self._event(events, "found", position, slave)
        elif position in self._lost:
            if now < self._lost[position]:
                return False
            self._lost[position] = now + self.retry_s
            result = slave.recover(self.timeout_us)
            if result <= 0:
                # A device without an address that recovery refused: another
                # identity, unless a lost frame spoilt the check, so only a
                # second refusal in a row counts.
                if _someone_unaddressed_at(self.master, position, self.timeout_us):
                    self._refused[position] = self._refused.get(position, 0) + 1
                    if self._refused[position] >= 2:
                        del self._lost[position], self._refused[position]
                        self._replaced.add(position)
                        self._event(events, "replaced", position, slave)
                else:
                    self._refused.pop(position, None)
                return False
            self._refused.pop(position, None)
            del self._lost[position]
            self._event(events, "found", position, slave)
            return self._reconfigure(position, slave, events)
        if state == 0:  # no answer at its address
            self._lost[position] = now  # try at once
            self._troubled.add(position)
            self._event(events, "lost", position, slave)
            return False
        if state & _vm.STATE_ERROR:
            self._troubled.add(position)
            if self._request(position, slave, (state & _STATE_MASK) | _vm.STATE_ACK, now):
                self._event(events, "error", position, slave)
            return False
        current = state & _STATE_MASK
        if current == self.target_state:
            self._requested.pop(position, None)
            if position in self._troubled:
                self._troubled.discard(position)
                self._event(events, "recovered", position, slave)
            return True
        self._troubled.add(position)
        if current in (_vm.INIT_STATE, _vm.PREOP_STATE):
            return self._reconfigure(position, slave, events)
        self._request(position, slave, self.target_state, now)
        return False

    def _request(self, position: int, slave: CdefSlave, state: int, now: float) -> bool:
        """Asks a slave for a state, unless the same request went out less
        than `request_s` ago: a slave takes its time for a transition, and
        asking again while it runs may start it over."""
        last = self._requested.get(position)
        if last is not None and last[0] == state and now - last[1] < self.request_s:
            return False
        self._requested[position] = (state, now)
        slave.state = state
        slave.write_state()
        return True

    def _reconfigure(self, position: int, slave: CdefSlave, events: list[SlaveEvent]) -> bool:
        reached = slave.reconfig(self.timeout_us)
        self._requested.pop(position, None)
        if reached == _vm.SAFEOP_STATE and self.target_state != _vm.SAFEOP_STATE:
            self._request(position, slave, self.target_state, time.monotonic())
        return False


def _name(slave: CdefSlave) -> str:
    try:
        return slave.name
    except UnicodeDecodeError:
        return "(binary name)"


def _someone_unaddressed_at(master: CdefMaster, position: int, timeout_us: int) -> bool:
    """True when a device answers at the position with station address 0."""
    probe = _vm._supervision.station_address_at(master, position + 1, timeout_us)
    return probe.answered and probe.station_address == 0
