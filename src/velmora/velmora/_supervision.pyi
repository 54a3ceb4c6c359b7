"""Line probes used by velmora.supervise."""

from typing_extensions import disjoint_base

from . import CdefMaster

@disjoint_base
class PositionProbe:
    """What answered at a position of the line."""

    @property
    def answered(self) -> bool: ...
    @property
    def station_address(self) -> int:
        """Register 0x0010 as read; 0 without an answer."""
    def __repr__(self) -> str: ...

def station_address_at(master: CdefMaster, position: int, timeout_us: int = 2000) -> PositionProbe:
    """
    Read the station address (register 0x0010) of the slave at a position
    of the line (1 = first) by its position, not by its address: a slave
    that restarted answers with 0.
    """
