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


def _bind_arguments(args, kwargs, names, required):
    """Binds the arguments of an exception's __init__ to `names`.

    Counts include self, as in "__init__() takes exactly 6 positional
    arguments (5 given)".
    """
    given = len(args) + 1
    if len(args) > len(names) or len(args) < required and not kwargs:
        _wrong_count(len(names), required, given)
    values = dict(zip(names, args))
    for key, value in kwargs.items():
        if key not in names:
            raise TypeError(f"__init__() got an unexpected keyword argument '{key}'")
        if key in values:
            raise TypeError(f"__init__() got multiple values for keyword argument '{key}'")
        values[key] = value
    if any(name not in values for name in names[:required]):
        _wrong_count(len(names), required, given)
    return [values.get(name) for name in names]


def _wrong_count(count, required, given):
    if count == required:
        kind, expected = "exactly", count + 1
    elif given < required + 1:
        kind, expected = "at least", required + 1
    else:
        kind, expected = "at most", count + 1
    plural = "" if expected == 1 else "s"
    raise TypeError("%.200s() takes %.8s %d positional argument%.1s (%d given)"
                    % ("__init__", kind, expected, plural, given))


# The exceptions' docstrings are texts kept as written, indentation and all:
# they are assigned to __doc__, since from Python 3.13 on the compiler strips
# the common leading whitespace of a docstring (but not of other strings).
class SdoError(Exception):
    __doc__ = """Sdo read or write abort
    
    Attributes:
        slave_pos (int): position of the slave
        abort_code (int): specified sdo abort code
        desc (str): error description
    """

    def __init__(self, *args, **kwargs):
        (self.slave_pos, self.index, self.subindex, self.abort_code,
         self.desc) = _bind_arguments(args, kwargs, ("slave_pos", "index", "subindex", "abort_code", "desc"), 5)


class SdoInfoError(Exception):
    __doc__ = """Errors during Object directory info read
    
    Attributes:
        message (str): error message
    """

    def __init__(self, *args, **kwargs):
        (self.message,) = _bind_arguments(args, kwargs, ("message",), 1)


class MailboxError(Exception):
    __doc__ = """Errors in mailbox communication
    
    Attributes:
        slave_pos (int): position of the slave
        error_code (int): error code
        desc (str): error description
    """

    def __init__(self, *args, **kwargs):
        self.slave_pos, self.error_code, self.desc = _bind_arguments(
            args, kwargs, ("slave_pos", "error_code", "desc"), 3)


class PacketError(Exception):
    __doc__ = """Errors related to mailbox communication 
    
    Attributes:
        slave_pos (int): position of the slave
        error_code (int): error code
        message (str): error message
        desc (str): error description
    """

    _code_desc = {
        1: "Unexpected frame returned",
        3: "Data container too small for type",
    }

    def __init__(self, *args, **kwargs):
        self.slave_pos, self.error_code = _bind_arguments(args, kwargs, ("slave_pos", "error_code"), 2)

    def _get_desc(self):
        return self._code_desc[self.error_code]

    desc = property(_get_desc)


class FoeError(Exception):
    __doc__ = """FoE transfer failed
    
    Attributes:
        slave_pos (int): position of the slave
        result (int): result of the transfer (<= 0)
        error_code (int): FoE error code the slave answered with, 0 when it sent none
        desc (str): error description
        text (str): text the slave sent with its error
        data (bytes): bytes received before the transfer failed
        transferred (int): file bytes that went across (received, or acknowledged by the slave)
    """

    def __init__(self, *args, **kwargs):
        (self.slave_pos, self.result, self.error_code, self.desc, self.text, self.data,
         self.transferred) = _bind_arguments(
            args, kwargs, ("slave_pos", "result", "error_code", "desc", "text", "data", "transferred"), 4)
        if self.text is None:
            self.text = ""
        if self.data is None:
            self.data = b""
        if self.transferred is None:
            self.transferred = len(self.data)

    def __str__(self):
        if self.error_code:
            line = f"FoE error 0x{self.error_code:04X} {str(self.desc).lower()}"
            if self.text and str(self.text).lower() != str(self.desc).lower():
                line += f" ({self.text})"
            return line
        return f"FoE transfer failed: {self.desc} (result {self.result})"


class ConfigMapError(Exception):
    __doc__ = """Errors during the mapping of the process data
    
    Attributes:
        error_list (str): a list of exceptions of type MailboxError or SdoError
    """

    def __init__(self, *args, **kwargs):
        (self.error_list,) = _bind_arguments(args, kwargs, ("error_list",), 1)


class EepromError(Exception):
    __doc__ = """EEPROM access error
    
    Attributes:
        message (str): error message
    """

    def __init__(self, *args, **kwargs):
        (self.message,) = _bind_arguments(args, kwargs, ("message",), 1)


class WkcError(Exception):
    __doc__ = """Working counter error.

    Attributes:
        message (str): error message
        wkc (int): Working counter
    """

    def __init__(self, *args, **kwargs):
        self.message, self.wkc = _bind_arguments(args, kwargs, ("message", "wkc"), 0)


class Emergency(Exception):
    __doc__ = """Emergency message.

    Attributes:
        slave_pos (int): position of the slave
        error_code (int): error code
        error_reg (int): error register
        b1 (int): data byte [0]
        w1 (int): data bytes [1,2]
        w2 (int): data bytes [3,4]
    """

    def __init__(self, *args, **kwargs):
        (self.slave_pos, self.error_code, self.error_reg, self.b1, self.w1,
         self.w2) = _bind_arguments(args, kwargs, ("slave_pos", "error_code", "error_reg", "b1", "w1", "w2"), 6)

    def __str__(self):
        data = (bytes([self.b1]) + self.w1.to_bytes(length=2, byteorder="little")
                + self.w2.to_bytes(length=2, byteorder="little"))
        text = ",".join(format(b, "02x") for b in data)
        return f"Slave {self.slave_pos:}:  {self.error_code:04x}, {self.error_reg:02x}, ({text})"


class NetworkInterfaceNotOpenError(Exception):
    """Error when a master or slave method is used and the context has not been initialized."""


CdefMaster.context_initialized = property(CdefMaster._get_context_initialized)
CdefMaster.sdo_read_timeout = property(CdefMaster._get_sdo_read_timeout,
                                       CdefMaster._set_sdo_read_timeout)
CdefMaster.sdo_write_timeout = property(CdefMaster._get_sdo_write_timeout,
                                        CdefMaster._set_sdo_write_timeout)
CdefMaster.always_release_gil = property(CdefMaster._get_always_release_gil,
                                         CdefMaster._set_always_release_gil)


CdefMaster.state = property(CdefMaster._get_state, CdefMaster._set_state)
CdefMaster.manual_state_change = property(CdefMaster._get_manual_state_change,
                                          CdefMaster._set_manual_state_change)

CdefMaster.expected_wkc = property(CdefMaster._get_expected_wkc)
CdefMaster.dc_time = property(CdefMaster._get_dc_time)

CdefSlave.name = property(CdefSlave._get_name)
CdefSlave.man = property(CdefSlave._get_eep_man)
CdefSlave.id = property(CdefSlave._get_eep_id)
CdefSlave.rev = property(CdefSlave._get_eep_rev)
CdefSlave.state = property(CdefSlave._get_state, CdefSlave._set_state)
CdefSlave.input = property(CdefSlave._get_input)
CdefSlave.output = property(CdefSlave._get_output, CdefSlave._set_output)
CdefSlave.al_status = property(CdefSlave._get_al_status)
CdefSlave.is_lost = property(CdefSlave._get_is_lost, CdefSlave._set_is_lost)
CdefSlave.config_func = property(CdefSlave._get_PO2SOconfig, CdefSlave._set_PO2SOconfig)
CdefSlave.setup_func = property(CdefSlave._get_PO2SOconfigEx, CdefSlave._set_PO2SOconfigEx)
CdefSlave.od = property(CdefSlave._get_od)
CdefSlave.foe_error = property(CdefSlave._get_foe_error, doc="""How the last FoE transfer of this slave failed.

    A FoeError (not raised) with the result, the slave's FoE error code and
    text and the bytes that went across; None when the last transfer
    succeeded or none has run.
    """)
CdefCoeObject.index = property(CdefCoeObject._get_index)
CdefCoeObject.data_type = property(CdefCoeObject._get_data_type)
CdefCoeObject.name = property(CdefCoeObject._get_name)
CdefCoeObject.object_code = property(CdefCoeObject._get_object_code)
CdefCoeObject.entries = property(CdefCoeObject._get_entries)
CdefCoeObject.bit_length = property(CdefCoeObject._get_bit_length)
CdefCoeObject.obj_access = property(CdefCoeObject._get_obj_access)
CdefCoeObjectEntry.name = property(CdefCoeObjectEntry._get_name)
CdefCoeObjectEntry.data_type = property(CdefCoeObjectEntry._get_data_type)
CdefCoeObjectEntry.bit_length = property(CdefCoeObjectEntry._get_bit_length)
CdefCoeObjectEntry.obj_access = property(CdefCoeObjectEntry._get_obj_access)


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
