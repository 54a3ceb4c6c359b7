"""EtherCAT master: adapters, masters, slaves and their services."""

import contextlib
import enum
import logging
from collections.abc import Callable, Iterator
from typing import Any, ClassVar, Final, Literal, NamedTuple, NoReturn, type_check_only

from typing_extensions import Self, disjoint_base

from . import _cycle as _cycle, _dc as _dc, _sim as _sim, _supervision as _supervision

# ---- constants ----

NONE_STATE: Final = 0x00
INIT_STATE: Final = 0x01
PREOP_STATE: Final = 0x02
BOOT_STATE: Final = 0x03
SAFEOP_STATE: Final = 0x04
OP_STATE: Final = 0x08
STATE_ACK: Final = 0x10
STATE_ERROR: Final = 0x10

ECT_REG_WD_DIV: Final = 0x0400
ECT_REG_WD_TIME_PDI: Final = 0x0410
ECT_REG_WD_TIME_PROCESSDATA: Final = 0x0420
ECT_REG_SM0: Final = 0x0800
ECT_REG_SM1: Final = 0x0808

ECT_COEDET_SDO: Final = 0x01
ECT_COEDET_SDOINFO: Final = 0x02
ECT_COEDET_PDOASSIGN: Final = 0x04
ECT_COEDET_PDOCONFIG: Final = 0x08
ECT_COEDET_UPLOAD: Final = 0x10
ECT_COEDET_SDOCA: Final = 0x20

class ec_datatype(enum.IntFlag):
    ECT_BOOLEAN = 0x0001
    ECT_INTEGER8 = 0x0002
    ECT_INTEGER16 = 0x0003
    ECT_INTEGER32 = 0x0004
    ECT_UNSIGNED8 = 0x0005
    ECT_UNSIGNED16 = 0x0006
    ECT_UNSIGNED32 = 0x0007
    ECT_REAL32 = 0x0008
    ECT_VISIBLE_STRING = 0x0009
    ECT_OCTET_STRING = 0x000A
    ECT_UNICODE_STRING = 0x000B
    ECT_TIME_OF_DAY = 0x000C
    ECT_TIME_DIFFERENCE = 0x000D
    ECT_DOMAIN = 0x000F
    ECT_INTEGER24 = 0x0010
    ECT_REAL64 = 0x0011
    ECT_INTEGER64 = 0x0015
    ECT_UNSIGNED24 = 0x0016
    ECT_UNSIGNED64 = 0x001B
    ECT_BIT1 = 0x0030
    ECT_BIT2 = 0x0031
    ECT_BIT3 = 0x0032
    ECT_BIT4 = 0x0033
    ECT_BIT5 = 0x0034
    ECT_BIT6 = 0x0035
    ECT_BIT7 = 0x0036
    ECT_BIT8 = 0x0037

class SiiOffset:
    """Item offsets in SII general section."""

    MAN: ClassVar[int]
    ID: ClassVar[int]
    REV: ClassVar[int]
    BOOT_RX_MBX: ClassVar[int]
    BOOT_TX_MBX: ClassVar[int]
    STD_RX_MBX: ClassVar[int]
    STD_TX_MBX: ClassVar[int]
    MBX_PROTO: ClassVar[int]

logger: logging.Logger
settings: CdefSettings

# ---- module functions ----

@type_check_only
class _Adapter(NamedTuple):
    """One item of find_adapters(); the type is made by each call."""

    name: str
    desc: bytes

def find_adapters() -> list[_Adapter]:
    """Give a list of adapters that can be used by an EtherCAT master.

    Returns:
        list: Adapter named tuples with name (str) and desc (bytes).
    """

def al_status_code_to_string(code: int) -> str:
    """Look up text string that belongs to AL status code.

    Args:
        arg1 (uint16): AL status code as defined in EtherCAT protocol.

    Returns:
        str: A verbal description of status code
    """

@contextlib.contextmanager
def open(ifname: str) -> Iterator[Master]:
    """Open a Master on the network interface ifname for a with block.

    The master is closed when the block ends normally.
    """

# ---- exceptions ----

class SdoError(Exception):
    """Sdo read or write abort"""

    slave_pos: int
    index: int
    subindex: int
    abort_code: int
    desc: str
    def __init__(self, slave_pos: int, index: int, subindex: int, abort_code: int, desc: str) -> None: ...

class SdoInfoError(Exception):
    """Errors during Object directory info read"""

    message: str
    def __init__(self, message: str) -> None: ...

class MailboxError(Exception):
    """Errors in mailbox communication"""

    slave_pos: int
    error_code: int
    desc: str
    def __init__(self, slave_pos: int, error_code: int, desc: str) -> None: ...

class PacketError(Exception):
    """Errors related to mailbox communication"""

    _code_desc: ClassVar[dict[int, str]]
    slave_pos: int
    error_code: int
    def __init__(self, slave_pos: int, error_code: int) -> None: ...
    @property
    def desc(self) -> str:
        """The description of error_code (KeyError for a code without one)."""
    def _get_desc(self) -> str: ...

class FoeError(Exception):
    """FoE transfer failed"""

    slave_pos: int
    result: int
    error_code: int
    desc: str
    text: str
    data: bytes
    transferred: int
    def __init__(
        self,
        slave_pos: int,
        result: int,
        error_code: int,
        desc: str,
        text: str | None = None,
        data: bytes | None = None,
        transferred: int | None = None,
    ) -> None: ...

class ConfigMapError(Exception):
    """Errors during the mapping of the process data"""

    # The errors the mailbox services reported while the IO map was built:
    # SdoError, MailboxError or PacketError (Exception for an unknown entry).
    error_list: list[Exception]
    def __init__(self, error_list: list[Exception]) -> None: ...

class EepromError(Exception):
    """EEPROM access error"""

    message: str
    def __init__(self, message: str) -> None: ...

class WkcError(Exception):
    """Working counter error."""

    message: str | None
    wkc: int | None
    def __init__(self, message: str | None = None, wkc: int | None = None) -> None: ...

class Emergency(Exception):
    """Emergency message."""

    slave_pos: int
    error_code: int
    error_reg: int
    b1: int
    w1: int
    w2: int
    def __init__(self, slave_pos: int, error_code: int, error_reg: int, b1: int, w1: int, w2: int) -> None: ...

class NetworkInterfaceNotOpenError(Exception):
    """Error when a master or slave method is used and the context has not been initialized."""

# ---- settings ----

@disjoint_base
class CdefTimeouts:
    """The process-wide timeouts of the master core, in microseconds.

    Every CdefTimeouts object refers to the same record, shared by all
    masters of the process: a change applies to the next wait of each.
    """

    ret: int
    """Timeout of one datagram exchange in us (also its retransmission period)."""
    safe: int
    """Timeout of the broadcast that counts the slaves in us."""
    eeprom: int
    """Timeout of one EEPROM (SII) access in us."""
    tx_mailbox: int
    """Timeout waiting for a free write mailbox in us."""
    rx_mailbox: int
    """Timeout waiting for a mailbox answer in us."""
    state: int
    """Timeout waiting for slaves to reach a state in us."""
    def __init__(self) -> None: ...
    def __reduce__(self) -> NoReturn: ...
    def __reduce_cython__(self) -> NoReturn: ...

@disjoint_base
class CdefSettings:
    """Settings of the module: the process-wide timeouts and the
    defaults that new masters take over.
    """

    timeouts: CdefTimeouts | None
    """The process-wide timeouts (CdefTimeouts) or None."""
    always_release_gil: int
    """Default of always_release_gil for masters created afterwards."""
    def __init__(self) -> None: ...
    def __reduce__(self) -> tuple[Callable[..., CdefSettings], tuple[type[CdefSettings], int, tuple[int, CdefTimeouts | None]]]: ...

def _reconstruct_settings(type: type[CdefSettings], checksum: int, state: tuple[int, CdefTimeouts | None], /) -> CdefSettings: ...

# ---- the master ----

@disjoint_base
class CdefMaster:
    """Representing a logical EtherCAT master device.

    Please do not use this class directly, but the class Master instead.
    Master is a typical Python object, with all its benefits over
    extension types: it can carry attributes of its own (such as slaves).
    """

    # The slaves found by config_init(), one object per slave. None until
    # config_init() has run; typed as the list every use after it sees.
    slaves: list[CdefSlave]
    def __init__(self) -> None: ...
    def open(self, ifname: str, ifname_red: str | None = None) -> None:
        """Initialize and open network interface.

        Args:
            ifname(str): Interface name.
            ifname_red(:obj:`str`, optional): Interface name of the second network
                interface card for redundancy. Put to None if not used.

        Raises:
            ConnectionError: When the specified interface dose not exist or
                you have no permission to open the interface
        """
    def close(self) -> None:
        """Close the network interface."""
    def check_context_is_initialized(self) -> None:
        """Raise NetworkInterfaceNotOpenError unless the network interface is open."""
    def check_release_gil(self, release_gil: bool | None) -> int:
        """Decide whether a blocking call releases the GIL.

        None means: follow always_release_gil; any other value is used as given.
        Subclasses may override this method.
        """
    def config_init(self, usetable: bool = False, *, release_gil: bool | None = None) -> int:
        """Enumerate and init all slaves.

        Returns:
            int: Working counter of slave discover datagram = number of slaves found, -1 when no slave is connected
        """
    def read_state(self) -> int:
        """Read all slaves states; the lowest state found."""
    def write_state(self) -> int:
        """Write all slaves state; the working counter or EC_NOFRAME."""
    def state_check(self, expected_state: int, timeout: int = 50000) -> int:
        """Check actual slave state; the requested state, or the state found after timeout (us)."""
    def config_map(self) -> int:
        """Map all slaves PDOs in IO map; the IO map size."""
    def config_overlap_map(self) -> int:
        """Map all slaves PDOs to overlapping IO map; the IO map size."""
    def config_dc(self) -> int:
        """Locate DC slaves, measure propagation delays; nonzero if slaves are found with DC."""
    def send_processdata(self, *, release_gil: bool | None = None) -> int:
        """Transmit processdata to slaves; >0 if processdata is transmitted."""
    def send_overlap_processdata(self, *, release_gil: bool = False) -> int:
        """Transmit overlap processdata to slaves; >0 if processdata is transmitted."""
    def receive_processdata(self, timeout: int = 2000, *, release_gil: bool | None = None) -> int:
        """Receive processdata from slaves; the working counter."""
    @property
    def context_initialized(self) -> int:
        """1 while the network interface is open, else 0."""
    @property
    def sdo_read_timeout(self) -> int:
        """Timeout in us of SDO reads of the master's slaves."""
    @sdo_read_timeout.setter
    def sdo_read_timeout(self, value: int, /) -> None: ...
    @property
    def sdo_write_timeout(self) -> int:
        """Timeout in us of SDO writes of the master's slaves."""
    @sdo_write_timeout.setter
    def sdo_write_timeout(self, value: int, /) -> None: ...
    @property
    def always_release_gil(self) -> int:
        """Release the GIL during blocking calls unless a call says otherwise."""
    @always_release_gil.setter
    def always_release_gil(self, value: int, /) -> None: ...
    @property
    def state(self) -> int:
        """Can be used to check if all slaves are in Operational state, or to request a new state for all slaves.

        Make sure to call write_state(), once a new state for all slaves was set.
        """
    @state.setter
    def state(self, value: int, /) -> None: ...
    @property
    def manual_state_change(self) -> int:
        """0: config_init() and config_map() request PRE-OP and SAFE-OP; else the application does."""
    @manual_state_change.setter
    def manual_state_change(self, value: int, /) -> None: ...
    @property
    def expected_wkc(self) -> int:
        """Calculates the expected Working Counter"""
    @property
    def dc_time(self) -> int:
        """DC time in ns required to synchronize the EtherCAT cycle with SYNC0 cycles.

        Note EtherCAT cycle here means the call of send_processdata and receive_processdata.
        """
    # The accessors behind the properties, and the methods called by lookup
    # (so that a subclass may override them).
    def _get_slave(self, pos: int) -> CdefSlave: ...
    def _collect_mailbox_errors(self) -> list[Exception]: ...
    def _get_context_initialized(self) -> int: ...
    def _get_sdo_read_timeout(self) -> int: ...
    def _set_sdo_read_timeout(self, value: int, /) -> None: ...
    def _get_sdo_write_timeout(self) -> int: ...
    def _set_sdo_write_timeout(self, value: int, /) -> None: ...
    def _get_always_release_gil(self) -> int: ...
    def _set_always_release_gil(self, value: int, /) -> None: ...
    def _get_state(self) -> int: ...
    def _set_state(self, value: int, /) -> None: ...
    def _get_manual_state_change(self) -> int: ...
    def _set_manual_state_change(self, value: int, /) -> None: ...
    def _get_expected_wkc(self) -> int: ...
    def _get_dc_time(self) -> int: ...
    def __reduce__(self) -> NoReturn: ...
    def __reduce_cython__(self) -> NoReturn: ...

class Master(CdefMaster):
    """Representing a logical EtherCAT master device.

    For each network interface (or redundant pair of interfaces) there is one
    Master instance.
    """

# ---- slaves ----

@disjoint_base
class _CallbackData:
    """The record a slave's configuration callback runs from."""

    def __init__(self) -> None: ...
    def __reduce__(self) -> tuple[Callable[..., _CallbackData], tuple[type[_CallbackData], int, tuple[Any, Any, Any, Any]]]: ...

def _reconstruct_callback_data(type: type[_CallbackData], checksum: int, state: tuple[Any, Any, Any, Any], /) -> _CallbackData: ...

_WatchdogType = Literal["pdi", "processdata"]

@disjoint_base
class CdefSlave:
    """Represents a slave device

    Do not use this class in application code. Instances are created
    by a Master instance on a successful config_init(). They then can be
    obtained by slaves list
    """

    def __new__(cls, pos: int) -> Self: ...
    @property
    def name(self) -> str:
        """Name of the slave, read out from the slaves SII during config_init."""
    @property
    def man(self) -> int:
        """Vendor ID of the slave, read out from the slaves SII during config_init."""
    @property
    def id(self) -> int:
        """Product Code of the slave, read out from the slaves SII during config_init."""
    @property
    def rev(self) -> int:
        """Revision Number of the slave, read out from the slaves SII during config_init."""
    @property
    def state(self) -> int:
        """Request a new state; after a new state has been set, `write_state` must be called."""
    @state.setter
    def state(self, value: int, /) -> None: ...
    @property
    def input(self) -> bytes:
        """The slave's input image (zeros before config_map)."""
    @property
    def output(self) -> bytes:
        """The slave's output image; a write is sent whole by the next cycle."""
    @output.setter
    def output(self, value: bytes, /) -> None: ...
    @property
    def al_status(self) -> int:
        """The AL status code of the slave."""
    @property
    def is_lost(self) -> int: ...
    @is_lost.setter
    def is_lost(self, value: int, /) -> None: ...
    @property
    def config_func(self) -> _CallbackData | None:
        """Slaves callback function that is called during config_map.

        Set: a callable that takes the slave's position in master.slaves.
        """
    @config_func.setter
    def config_func(self, value: Callable[[int], object] | None, /) -> None: ...
    @property
    def setup_func(self) -> _CallbackData | None:
        """Alternative callback function that is called during config_map.

        Set: a callable that takes the CdefSlave.
        """
    @setup_func.setter
    def setup_func(self, value: Callable[[CdefSlave], object] | None, /) -> None: ...
    @property
    def od(self) -> list[CdefCoeObject]:
        """The slave's object dictionary, read with SDO information."""
    @property
    def foe_error(self) -> FoeError | None:
        """How the last FoE transfer of this slave failed (None when it
        succeeded or none has run)."""
    def sdo_read(
        self, index: int, subindex: int, size: int = 0, ca: bool = False, *, release_gil: bool | None = None
    ) -> bytes:
        """Read a CoE object; up to 256 bytes unless `size` gives more.

        Raises:
            SdoError: if write fails, the exception includes the SDO abort code
            MailboxError: on errors in the mailbox protocol
            PacketError: on packet level error
            WkcError: if working counter is not as expected
        """
    def sdo_write(
        self, index: int, subindex: int, data: bytes, ca: bool = False, *, release_gil: bool | None = None
    ) -> None:
        """Write to a CoE object.

        Raises:
            SdoError: if write fails, the exception includes the SDO abort code
            MailboxError: on errors in the mailbox protocol
            PacketError: on packet level error
            WkcError: if working counter is not as expected
        """
    def foe_write(
        self, filename: str, password: int, data: bytes, timeout: int = 200000, *, release_gil: bool | None = None
    ) -> int:
        """Write given data to device using FoE; the working counter of the
        last exchange (> 0 on success), or the result of the failed transfer
        (<= 0), whose reason foe_error tells."""
    def foe_read(
        self, filename: str, password: int, size: int, timeout: int = 200000, *, release_gil: bool | None = None
    ) -> bytes:
        """Read given filename from device using FoE; the whole file.

        Raises:
            FoeError: if the transfer did not complete; its data holds the
                bytes that arrived
        """
    def mbx_receive(self) -> int:
        """Read out the slaves out mailbox - to check for emergency messages."""
    def add_emergency_callback(self, callback: Callable[[Emergency], object]) -> None:
        """Get notified on EMCY messages from this slave."""
    def dc_sync(
        self, act: bool, sync0_cycle_time: int, sync0_shift_time: int = 0, sync1_cycle_time: int | None = None
    ) -> None:
        """Activate or deactivate SYNC pulses at the slave (times in ns)."""
    def write_state(self) -> int:
        """Write slave state; the working counter."""
    def state_check(self, expected_state: int, timeout: int = 2000) -> int:
        """Wait for the slave to reach the state that was requested."""
    def reconfig(self, timeout: int = 500) -> int:
        """Reconfigure slave; the state reached (0 if the INIT request did not reach the slave)."""
    def recover(self, timeout: int = 500) -> int:
        """Recover slave; > 0 if the slave answers at its configured address."""
    def eeprom_read(self, word_address: int, timeout: int = 20000) -> bytes:
        """Read 4 byte from EEPROM."""
    def eeprom_write(self, word_address: int, data: bytes, timeout: int = 20000) -> None:
        """Write 2 byte (1 word) to EEPROM."""
    def amend_mbx(self, mailbox: Literal["out", "in"], start_address: int, size: int) -> None:
        """Change the start address and size of a mailbox (the slave must be in INIT)."""
    def set_watchdog(self, wd_type: _WatchdogType, wd_time_ms: float) -> None:
        """Change the watchdog time of the PDI or Process Data watchdog."""
    def get_watchdog(self, wd_type: _WatchdogType) -> float:
        """Get the watchdog time of the PDI or Process Data watchdog in ms."""
    def get_max_watchdog_time(self) -> float:
        """The longest watchdog time in ms at the current divider."""
    def _fprd(self, address: int, size: int, timeout_us: int = 2000) -> bytes:
        """Send and receive of the FPRD cmd primitive (Configured Address Physical Read)."""
    def _fpwr(self, address: int, data: bytes, timeout_us: int = 2000) -> None:
        """Send and receive of the FPWR cmd primitive (Configured Address Physical Write)."""
    def _disable_complete_access(self) -> None:
        """Stop config_map() from using "complete access" for SDO requests for this device."""
    # The owning master, the configuration callbacks' record and the
    # emergency callbacks.
    @property
    def _master(self) -> CdefMaster | None: ...
    _cd: _CallbackData | None
    _emcy_callbacks: list[Callable[[Emergency], object]]
    # The accessors behind the properties, and the methods called by lookup
    # (so that a subclass may override them).
    def _get_watchdog_divider_ns(self) -> int: ...
    def _get_od(self) -> list[CdefCoeObject]: ...
    def _get_foe_error(self) -> FoeError | None: ...
    def _get_name(self) -> str: ...
    def _get_eep_man(self) -> int: ...
    def _get_eep_id(self) -> int: ...
    def _get_eep_rev(self) -> int: ...
    def _get_state(self) -> int: ...
    def _set_state(self, value: int) -> None: ...
    def _get_input(self) -> bytes: ...
    def _get_output(self) -> bytes: ...
    def _set_output(self, value: bytes) -> None: ...
    def _get_al_status(self) -> int: ...
    def _get_is_lost(self) -> int: ...
    def _set_is_lost(self, value: int) -> None: ...
    def _get_PO2SOconfig(self) -> _CallbackData | None: ...
    def _get_PO2SOconfigEx(self) -> _CallbackData | None: ...
    def _set_PO2SOconfig(self, value: Callable[[int], object] | None) -> None: ...
    def _set_PO2SOconfigEx(self, value: Callable[[CdefSlave], object] | None) -> None: ...
    def __reduce__(self) -> NoReturn: ...
    def __reduce_cython__(self) -> NoReturn: ...

# ---- the object dictionary ----

@disjoint_base
class CdefCoeObject:
    """Object info for objects in the object dictionary.

    Do not create instances of this class, you get instances of this type by the CdefSlave.od property.
    """

    def __new__(cls, item: int) -> Self: ...
    @property
    def index(self) -> int: ...
    @property
    def data_type(self) -> int: ...
    @property
    def name(self) -> bytes: ...
    @property
    def object_code(self) -> int: ...
    @property
    def entries(self) -> list[CdefCoeObjectEntry]: ...
    @property
    def bit_length(self) -> int: ...
    @property
    def obj_access(self) -> int: ...
    def _read_description(self) -> None: ...
    def _read_entries(self) -> None: ...
    def _get_index(self) -> int: ...
    def _get_data_type(self) -> int: ...
    def _get_name(self) -> bytes: ...
    def _get_object_code(self) -> int: ...
    def _get_entries(self) -> list[CdefCoeObjectEntry]: ...
    def _get_bit_length(self) -> int: ...
    def _get_obj_access(self) -> int: ...
    def __reduce__(self) -> NoReturn: ...
    def __reduce_cython__(self) -> NoReturn: ...

@disjoint_base
class CdefCoeObjectEntry:
    """An entry (subindex) of an object of the object dictionary."""

    def __new__(cls, item: int) -> Self: ...
    @property
    def name(self) -> bytes: ...
    @property
    def data_type(self) -> int: ...
    @property
    def bit_length(self) -> int: ...
    @property
    def obj_access(self) -> int: ...
    def _get_name(self) -> bytes: ...
    def _get_data_type(self) -> int: ...
    def _get_bit_length(self) -> int: ...
    def _get_obj_access(self) -> int: ...
    def __reduce__(self) -> NoReturn: ...
    def __reduce_cython__(self) -> NoReturn: ...
