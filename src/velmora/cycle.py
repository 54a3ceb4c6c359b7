"""The cyclic exchange in a native thread: ``velmora.Cycle``.

A Python loop that calls ``send_processdata`` and ``receive_processdata``
keeps its period only as well as the interpreter lets it: a busy thread, a
garbage collection or a slow callback delays the next cycle. ``Cycle`` runs
the exchange in a thread of the master's own that never takes the
interpreter lock::

    with velmora.Cycle(master, period_us=1000) as cycle:
        while running:
            slave.output = b"\\x01"     # sent by the next cycle, all of it
            data = other.input         # the inputs of the last completed cycle
        print(cycle.stats)

Every period the thread sends the outputs of the IO map, waits for the
answers and copies their inputs into the IO map. It sleeps to absolute
deadlines (``clock_nanosleep`` on the monotonic clock), so a late wake-up
does not shift the cycles after it. ``slave.output`` and ``slave.input``
copy their image under the master's cycle lock, which the thread holds only
while it copies the outputs into its frames and the inputs out of the
answers: a cycle sends the whole of a write or none of it, and an input
image is never half of one cycle and half of another. (The mapping keeps
each slave's image in one frame; only an image larger than a frame, over
1486 bytes, can come half from a cycle that lost one of its frames.)

While the cycle runs, mailbox traffic (``sdo_read``, ``foe_read``, …) and
state changes from other threads go on between its frames. The process data
methods and the calls that rebuild the master's tables (``config_init``,
``config_map``, ``config_dc``, ``open``) raise ``RuntimeError`` until it is
stopped; ``master.close()`` stops it first.
"""
from __future__ import annotations

import atexit
import threading
import weakref
from typing import TYPE_CHECKING, Callable, Optional

from .velmora import CdefMaster, _cycle

if TYPE_CHECKING:
    from .velmora._cycle import CycleStats

__all__ = ["Cycle"]

# The longest period a cycle may have, in microseconds (one minute).
MAX_PERIOD_US = 60_000_000

_started: "weakref.WeakSet[Cycle]" = weakref.WeakSet()


class Cycle:
    """Sends and receives a master's process data every period in a native thread.

    The thread runs from ``start()`` (or the ``with`` block) until ``stop()``,
    the end of the block or ``master.close()``, whether or not the Cycle
    object is kept, as a started ``threading.Thread`` does.

    Args:
        master: an open master after ``config_map`` (the slaves brought to
            SAFE-OP or OP as usual; the cycle does not change states).
        period_us: the period in microseconds, at most one minute
            (``MAX_PERIOD_US``).
        overlap: exchange an overlapping IO map (``config_overlap_map``).
        priority: None for normal scheduling; 1..99 to run the thread at
            that SCHED_FIFO priority (needs root or CAP_SYS_NICE:
            ``PermissionError`` otherwise).
        cpu: None, or the CPU to pin the thread to.
        dc: follow the DC reference clock: after each cycle the next period
            is lengthened or shortened (at most a quarter period) so that the
            frames pass the reference ``offset_ns`` from SYNC0 (negative:
            before it); the controller of ``velmora.dc.SyncAligner``, run in
            the thread. Needs ``config_dc``. ``shift_ns`` is the SYNC0 shift
            given to ``dc_sync``.
        timeout_us: how long a cycle waits for each frame's answer; None:
            the smaller of 2000 us and half the period.
        callback: called as ``callback(cycle)`` after every ``every`` cycles,
            in a Python thread of the cycle's own, never in the cycle thread.
            Notices that come while it runs are merged into one call, so a
            slow callback delays only itself. When it raises, it is not
            called again: the exception is in ``callback_error`` (and
            reported by ``threading.excepthook``); the cycle goes on.
    """

    def __init__(
        self,
        master: CdefMaster,
        period_us: float = 1000,
        overlap: bool = False,
        priority: Optional[int] = None,
        cpu: Optional[int] = None,
        dc: bool = False,
        *,
        offset_ns: int = 0,
        shift_ns: int = 0,
        timeout_us: Optional[int] = None,
        callback: Optional[Callable[["Cycle"], object]] = None,
        every: int = 1,
    ) -> None:
        if not 0 < period_us <= MAX_PERIOD_US:
            raise ValueError("period_us must be positive and at most 60000000 (60 s)")
        if every < 1:
            raise ValueError("every must be at least 1")
        if callback is not None and not callable(callback):
            raise TypeError("callback must be callable")
        self.master = master
        self.period_us = period_us
        self.overlap = bool(overlap)
        self.priority = priority
        self.cpu = cpu
        self.dc = bool(dc)
        self.offset_ns = int(offset_ns)
        self.shift_ns = int(shift_ns)
        self.timeout_us = timeout_us
        self.callback = callback
        self.every = int(every)
        self.callback_error: Optional[BaseException] = None
        self._generation = 0  # of the master's runner when this cycle started it
        self._final: Optional["CycleStats"] = None  # the stats when it stopped
        self._notices: Optional[threading.Thread] = None

    # ---- running ----

    def start(self) -> "Cycle":
        """Start the cycle thread (the first cycle runs at once). Raises
        ``RuntimeError`` when a cycle runs on the master already or it has no
        process data, ``PermissionError``/``ValueError`` when the system
        refuses the priority or the CPU."""
        if self.running:
            return self
        self._generation = _cycle.start(
            self.master,
            int(round(self.period_us * 1000)),
            overlap=self.overlap,
            priority=0 if self.priority is None else int(self.priority),
            cpu=-1 if self.cpu is None else int(self.cpu),
            timeout_us=0 if self.timeout_us is None else int(self.timeout_us),
            every=self.every if self.callback is not None else 0,
            dc=self.dc,
            offset_ns=self.offset_ns,
            shift_ns=self.shift_ns,
        )
        self._final = None
        self.callback_error = None
        _started.add(self)
        if self.callback is not None:
            self._notices = threading.Thread(
                target=self._call_back, args=(self._generation,), name="velmora.Cycle callback", daemon=True)
            self._notices.start()
        return self

    def stop(self) -> None:
        """Stop after the cycle in flight (at most a few ms); the stats stay.
        Waits for the callback thread unless called from it."""
        if self._mine():
            _cycle.stop(self.master)
            self._final = _cycle.stats(self.master)
        notices, self._notices = self._notices, None
        if notices is not None and notices is not threading.current_thread():
            notices.join()
        _started.discard(self)

    @property
    def running(self) -> bool:
        """Whether the cycle thread runs (``master.close()`` stops it too)."""
        return self._mine() and _cycle.running(self.master)

    @property
    def wkc(self) -> int:
        """The working counter of the last completed cycle."""
        if self._mine():
            return _cycle.wkc(self.master)
        return self._final["wkc"] if self._final else 0

    @property
    def stats(self) -> "CycleStats":
        """Since the start (or ``reset_stats``): ``cycles``; ``lost``, cycles
        with a frame that got no answer; ``wkc_mismatch``, cycles whose
        frames all came back with another working counter than
        ``expected_wkc``; ``overruns``, periods skipped because a cycle ran
        past the next deadline; ``wkc`` of the last cycle;
        ``period_error_us``: ``median``, ``p99``, ``p999``, ``max`` of
        \\|time between two cycle starts - time between their deadlines\\|
        (from a fixed histogram, 3 % resolution; ``max`` exact);
        ``dc_error_ns``, with ``dc=True`` the last phase error to SYNC0
        (positive: the frames came late), else 0."""
        if self._mine():
            return _cycle.stats(self.master)
        if self._final is not None:
            return self._final
        return {"cycles": 0, "lost": 0, "wkc_mismatch": 0, "overruns": 0, "wkc": 0, "expected_wkc": 0,
                "period_error_us": {"median": 0.0, "p99": 0.0, "p999": 0.0, "max": 0.0}, "dc_error_ns": 0}

    def reset_stats(self) -> None:
        """Start the counts and the period errors afresh (from the next cycle)."""
        if self._mine():
            _cycle.reset_stats(self.master)

    def __enter__(self) -> "Cycle":
        return self.start()

    def __exit__(self, *exc: object) -> None:
        self.stop()

    def __repr__(self) -> str:
        state = "running" if self.running else "stopped"
        return f"<velmora.Cycle {self.period_us} us, {state}, {self.stats['cycles']} cycles>"

    # ---- inside ----

    def _mine(self) -> bool:
        """Whether the master's runner was last started by this cycle."""
        return self._generation != 0 and _cycle.generation(self.master) == self._generation

    def _call_back(self, generation: int) -> None:
        master = self.master
        while True:
            notices = _cycle.wait_notice(master, 0.5)
            if _cycle.generation(master) != generation or not _cycle.running(master):
                return
            if notices:
                callback = self.callback
                if callback is None:  # taken away while the cycle runs: no more calls
                    return
                try:
                    callback(self)
                except BaseException as e:
                    self.callback_error = e
                    raise


@atexit.register
def _stop_all() -> None:
    # No cycle thread outlives the interpreter.
    for cycle in list(_started):
        cycle.stop()
