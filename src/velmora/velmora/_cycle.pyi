"""The native cycle behind velmora.Cycle."""

from typing import TypedDict, type_check_only

from . import CdefMaster

@type_check_only
class PeriodErrors(TypedDict):
    """Magnitudes of the period error in us, from a histogram (max exact)."""

    median: float
    p99: float
    p999: float
    max: float

@type_check_only
class CycleStats(TypedDict):
    """What stats() returns; see velmora.Cycle.stats."""

    cycles: int
    lost: int
    wkc_mismatch: int
    overruns: int
    wkc: int
    expected_wkc: int
    period_error_us: PeriodErrors
    dc_error_ns: int

def start(
    master: CdefMaster,
    period_ns: int,
    overlap: bool = False,
    priority: int = 0,
    cpu: int = -1,
    timeout_us: int = 0,
    every: int = 0,
    dc: bool = False,
    offset_ns: int = 0,
    shift_ns: int = 0,
) -> int:
    """
    Start the master's cycle thread: send and receive every `period_ns`
    (priority 0: normal scheduling, else SCHED_FIFO; cpu -1: not pinned;
    timeout_us 0: the smaller of 2000 us and half the period; a notice every
    `every` cycles, 0: none). Returns the start's generation number.
    """

def stop(master: CdefMaster) -> None:
    """Stop the master's cycle thread after its current cycle."""

def running(master: CdefMaster) -> bool: ...
def generation(master: CdefMaster) -> int:
    """How many times the cycle thread was started on this master."""

def wkc(master: CdefMaster) -> int:
    """The working counter of the last completed cycle."""

def stats(master: CdefMaster) -> CycleStats:
    """Counts and period errors since the start or the last reset."""

def reset_stats(master: CdefMaster) -> None: ...
def wait_notice(master: CdefMaster, timeout_s: float) -> int:
    """
    Wait up to `timeout_s` (negative: without limit) for the notice of every
    `every` cycles, or the one stop gives. Returns the notices taken, 0 when none.
    """
