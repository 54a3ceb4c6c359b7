# The parts of velmora.velmora that are written in Python. The extension
# module runs this file in its own namespace while it is imported, after its
# types and constants exist; the names defined here become module attributes.
import sys
import logging
import collections
import time
import contextlib
import warnings
import enum

logger = logging.getLogger(__name__)

ECT_REG_SM1 = ECT_REG_SM0 + 8

ec_datatype = enum.IntFlag(
    "ec_datatype",
    [
        ("ECT_BOOLEAN", 0x0001),
        ("ECT_INTEGER8", 0x0002),
        ("ECT_INTEGER16", 0x0003),
        ("ECT_INTEGER32", 0x0004),
        ("ECT_UNSIGNED8", 0x0005),
        ("ECT_UNSIGNED16", 0x0006),
        ("ECT_UNSIGNED32", 0x0007),
        ("ECT_REAL32", 0x0008),
        ("ECT_VISIBLE_STRING", 0x0009),
        ("ECT_OCTET_STRING", 0x000A),
        ("ECT_UNICODE_STRING", 0x000B),
        ("ECT_TIME_OF_DAY", 0x000C),
        ("ECT_TIME_DIFFERENCE", 0x000D),
        ("ECT_DOMAIN", 0x000F),
        ("ECT_INTEGER24", 0x0010),
        ("ECT_REAL64", 0x0011),
        ("ECT_INTEGER64", 0x0015),
        ("ECT_UNSIGNED24", 0x0016),
        ("ECT_UNSIGNED64", 0x001B),
        ("ECT_BIT1", 0x0030),
        ("ECT_BIT2", 0x0031),
        ("ECT_BIT3", 0x0032),
        ("ECT_BIT4", 0x0033),
        ("ECT_BIT5", 0x0034),
        ("ECT_BIT6", 0x0035),
        ("ECT_BIT7", 0x0036),
        ("ECT_BIT8", 0x0037),
    ],
    module=__name__,
)
# Iterating a flag enumeration skips members whose value combines other
# members' bits; every data type must be listed.
ec_datatype._member_names_ = list(ec_datatype.__members__)


class SiiOffset:
    """Item offsets in SII general section."""

    MAN = 0x08
    ID = 0x0A
    REV = 0x0C
    BOOT_RX_MBX = 0x14
    BOOT_TX_MBX = 0x16
    STD_RX_MBX = 0x18
    STD_TX_MBX = 0x1A
    MBX_PROTO = 0x1C


class NetworkInterfaceNotOpenError(Exception):
    """Error when a master or slave method is used and the context has not been initialized."""


CdefMaster.context_initialized = property(CdefMaster._get_context_initialized)
CdefMaster.sdo_read_timeout = property(CdefMaster._get_sdo_read_timeout,
                                       CdefMaster._set_sdo_read_timeout)
CdefMaster.sdo_write_timeout = property(CdefMaster._get_sdo_write_timeout,
                                        CdefMaster._set_sdo_write_timeout)
CdefMaster.always_release_gil = property(CdefMaster._get_always_release_gil,
                                         CdefMaster._set_always_release_gil)


class Master(CdefMaster):
    """Representing a logical EtherCAT master device.

    For each network interface (or redundant pair of interfaces) there is one
    Master instance.

    Attributes:
        slaves: The slaves found by config_init, as a list of CdefSlave objects
            (None before config_init).
        sdo_read_timeout: Timeout in us of SDO reads of the master's slaves.
        sdo_write_timeout: Timeout in us of SDO writes of the master's slaves.
        always_release_gil: Release the GIL during blocking calls unless a call
            says otherwise with its release_gil argument.
    """


@contextlib.contextmanager
def open(ifname):
    """Open a Master on the network interface ifname for a with block.

    The master is closed when the block ends normally.
    """
    master = Master()
    master.open(ifname)
    yield master
    master.close()


settings = CdefSettings()
