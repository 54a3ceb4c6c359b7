"""Distributed-clock steps used by velmora.dc."""

from . import CdefMaster

def distribute(master: CdefMaster, count: int) -> int:
    """
    Distribute the reference clock's system time `count` times (one FRMW of
    register 0x0910 per frame). Returns how many came back processed.
    """

def differences(master: CdefMaster) -> dict[int, int]:
    """
    System time difference (register 0x092C) of every DC slave, in ns, by
    slave position (1 = first): the slave's copy minus the received time.
    A slave that did not answer reads -2147483648.
    """
