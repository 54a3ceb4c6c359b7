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

class ChannelInfo:
    """A setpoint channel as the cycle thread holds it."""

    @property
    def mode(self) -> str:
        """"off", "hold", "stream" or "profile"."""
    @property
    def value(self) -> int:
        """The value written last (or to hold)."""
    @property
    def offset(self) -> int:
        """Byte offset into the IO map."""
    @property
    def size(self) -> int:
        """Bytes: 1, 2 or 4 (signed, little-endian)."""
    @property
    def queued(self) -> int:
        """Stream values waiting."""
    @property
    def free(self) -> int:
        """Room for more stream values."""
    @property
    def underruns(self) -> int:
        """Cycles of a stream with no value queued."""
    @property
    def written(self) -> int:
        """Cycles that wrote the channel."""
    @property
    def move(self) -> int:
        """The move it runs or ran last (0: none)."""
    @property
    def move_cycles(self) -> int:
        """The cycles that move takes in all (0: none)."""
    @property
    def move_cycle(self) -> int:
        """The cycles of it done so far."""

class ImageOffsets:
    """Where a slave's images lie in the master's IO map."""

    @property
    def outputs(self) -> int:
        """Byte offset of the outputs, -1 when they have no place."""
    @property
    def inputs(self) -> int:
        """Byte offset of the inputs, -1 when they have no place."""
    @property
    def output_bytes(self) -> int: ...
    @property
    def input_bytes(self) -> int: ...

def channel_open(master: CdefMaster, offset: int, size: int, value: int = 0) -> int:
    """
    Open a setpoint channel: a signed little-endian integer of `size` bytes at
    `offset` into the IO map that the cycle thread writes every cycle, holding
    `value` until told otherwise. Returns the channel number.
    """

def channel_close(master: CdefMaster, channel: int) -> None:
    """Close a setpoint channel: the cycle no longer writes it (a move on it ends)."""

def channel_hold(master: CdefMaster, channel: int, value: int) -> None:
    """Write `value` every cycle from the next one on (ends a stream or a move)."""

def channel_push(master: CdefMaster, channel: int, values: object) -> int:
    """
    Queue setpoints, one per cycle, from a buffer of numbers (array, memoryview,
    numpy array); the channel streams them from the next cycle on, holding the
    last one (and counting an underrun) when the queue runs dry. Returns how many
    fitted in the queue.
    """

def channel_info(master: CdefMaster, channel: int) -> ChannelInfo:
    """The state of a setpoint channel."""

def move(
    master: CdefMaster,
    channels: list[int],
    targets: list[float],
    velocity: list[float],
    acceleration: list[float],
    jerk: list[float],
) -> int:
    """
    Start a jerk-limited move of the channels to their targets from the values
    they hold (limits per channel, in units per second, s^2, s^3): the cycle thread
    plans each channel's minimum-time curve and stretches all to the longest, so
    that they start and end in the same cycle. Returns the move's id.
    """

def move_state(master: CdefMaster, move: int) -> str:
    """"running", "done" or "cancelled" (also for a move too old to be known)."""

def wait_moves(master: CdefMaster, timeout_s: float) -> int:
    """
    Wait up to `timeout_s` for a move to end (or the cycle to stop); returns the
    signals taken. Several waiters share them: wait in short slices.
    """

def image_offsets(master: CdefMaster, position: int) -> ImageOffsets:
    """
    Where the images of the slave at `position` (from 0, as master.slaves) lie
    in the IO map.
    """
