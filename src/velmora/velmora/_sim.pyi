"""Virtual EtherCAT segment engine (used by velmora.sim)."""

from collections.abc import Mapping, Sequence
from typing import ClassVar

from typing_extensions import disjoint_base

@disjoint_base
class MailboxArea:
    """A mailbox area of the SII."""

    _fields: ClassVar[tuple[str, ...]]
    """The field names, in order."""
    offset: int
    """Start address in the slave's memory."""
    size: int
    """Size in bytes."""
    def __init__(self, *, offset: int = 0, size: int = 0) -> None: ...
    def __repr__(self) -> str: ...

@disjoint_base
class ObjectEntry:
    """One entry (subindex) of a dictionary object."""

    _fields: ClassVar[tuple[str, ...]]
    """The field names, in order."""
    subindex: int
    data_type: int
    """CoE data type code."""
    bits: int
    """Size in bits; for variable-length types the largest size."""
    access: int
    """Access bits: 0-2 read in PRE-OP/SAFE-OP/OP, 3-5 write in PRE-OP/SAFE-OP/OP."""
    mappable: int
    """0: not mappable, 1: into RxPDOs, 2: into TxPDOs, 3: both."""
    name: str
    value: bytes
    """Current value, little-endian."""
    backup: bool
    """Stored for device replacement (SDO information)."""
    settings: bool
    """A startup parameter (SDO information)."""
    unit: int | None
    """Unit type SDO information gives; None: none."""
    default_value: bytes | None
    """Default SDO information gives; None: none."""
    minimum: bytes | None
    """Minimum SDO information gives; None: none."""
    maximum: bytes | None
    """Maximum SDO information gives; None: none."""
    def __init__(
        self,
        *,
        subindex: int = 0,
        data_type: int = 5,
        bits: int = 8,
        access: int = 63,
        mappable: int = 0,
        name: str = "",
        value: bytes = b"",
        backup: bool = False,
        settings: bool = False,
        unit: int | None = None,
        default_value: bytes | None = None,
        minimum: bytes | None = None,
        maximum: bytes | None = None,
    ) -> None: ...
    def __repr__(self) -> str: ...

@disjoint_base
class DictionaryObject:
    """One object of a CoE object dictionary."""

    _fields: ClassVar[tuple[str, ...]]
    """The field names, in order."""
    index: int
    code: int
    """Object code: 7 variable, 8 array, 9 record."""
    data_type: int
    """Data type of the object as SDO information gives it; 0: that of its entries."""
    name: str
    def __init__(
        self,
        *,
        index: int = 0,
        code: int = 7,
        data_type: int = 0,
        name: str = "",
        entries: Sequence[ObjectEntry] = [],
    ) -> None: ...
    @property
    def entries(self) -> list[ObjectEntry]:
        """The entries (ObjectEntry) by subindex."""
    @entries.setter
    def entries(self, value: Sequence[ObjectEntry], /) -> None: ...
    def __repr__(self) -> str: ...

@disjoint_base
class Parameter:
    """One SoE parameter (IDN) of a drive."""

    _fields: ClassVar[tuple[str, ...]]
    """The field names, in order."""
    drive: int
    """Drive number 0-7."""
    number: int
    """IDN: bit 15 P, bits 12-14 parameter set, bits 0-11 number."""
    name: str
    attribute: int
    """Attribute word (length, list, format, write protection)."""
    unit: str | None
    minimum: bytes | None
    maximum: bytes | None
    default_value: bytes | None
    value: bytes
    """Fixed length: the element; a list: the elements without length words."""
    max_list_bytes: int
    """Largest list length in bytes; 0 for a fixed length."""
    def __init__(
        self,
        *,
        drive: int = 0,
        number: int = 0,
        name: str = "",
        attribute: int = 0,
        unit: str | None = None,
        minimum: bytes | None = None,
        maximum: bytes | None = None,
        default_value: bytes | None = None,
        value: bytes = b"",
        max_list_bytes: int = 0,
    ) -> None: ...
    def __repr__(self) -> str: ...

@disjoint_base
class EscSettings:
    """
    Overrides of the slave controller's description; None keeps the default.
    """

    _fields: ClassVar[tuple[str, ...]]
    """The field names, in order."""
    type: int | None
    fmmus: int | None
    sync_managers: int | None
    ram_kb: int | None
    dc: bool | None
    eeprom_read8: bool | None
    def __init__(
        self,
        *,
        type: int | None = None,
        fmmus: int | None = None,
        sync_managers: int | None = None,
        ram_kb: int | None = None,
        dc: bool | None = None,
        eeprom_read8: bool | None = None,
        ports: Sequence[int] | None = None,
    ) -> None: ...
    @property
    def ports(self) -> list[int] | None:
        """Four port codes: 0 none, 2 EBUS, 3 MII."""
    @ports.setter
    def ports(self, value: Sequence[int] | None, /) -> None: ...
    def __repr__(self) -> str: ...

@disjoint_base
class DcSettings:
    """A slave's local clock; None: chosen from the slave's index."""

    _fields: ClassVar[tuple[str, ...]]
    """The field names, in order."""
    drift_ppm: float | None
    """Rate of the crystal against the segment's clock."""
    uptime_ns: int | None
    """Local time when the slave is added."""
    def __init__(self, *, drift_ppm: float | None = None, uptime_ns: int | None = None) -> None: ...
    def __repr__(self) -> str: ...

@disjoint_base
class DelaySettings:
    """Frame timing of a slave in ns; None: the defaults."""

    _fields: ClassVar[tuple[str, ...]]
    """The field names, in order."""
    forward_ns: int | None
    """From a port to the next open port, not through the processing unit."""
    processing_ns: int | None
    """From port 0 through the processing unit to the next open port."""
    cable_ns: int | None
    """The cable into port 0."""
    def __init__(
        self,
        *,
        forward_ns: int | None = None,
        processing_ns: int | None = None,
        cable_ns: int | None = None,
    ) -> None: ...
    def __repr__(self) -> str: ...

@disjoint_base
class SyncEvents:
    """Pulses of a SYNC signal since power-up."""

    _fields: ClassVar[tuple[str, ...]]
    """The field names, in order."""
    count: int
    first_ns: int
    """System time of the first pulse."""
    last_ns: int
    """System time of the latest pulse."""
    def __init__(self, *, count: int = 0, first_ns: int = 0, last_ns: int = 0) -> None: ...
    def __repr__(self) -> str: ...

@disjoint_base
class DcInfo:
    """A slave's distributed clock now (times in ns)."""

    _fields: ClassVar[tuple[str, ...]]
    """The field names, in order."""
    dc: bool
    """The ESC has DC."""
    reference: bool
    """The first slave with DC from the primary end."""
    propagation_delay_ns: int | None
    """True system time delay from the reference's processing unit; None without DC."""
    local_time_ns: int
    system_time_ns: int
    """Local copy of the system time."""
    offset_ns: int
    """System time offset register."""
    delay_ns: int
    """System time delay register."""
    difference_ns: int
    """Mean system time difference, local copy - received."""
    last_difference_ns: int
    """Difference at the latest received time."""
    distributions: int
    """System times received since power-up."""
    drift_ppm: float
    """The crystal's rate against the segment's clock."""
    correction_ppm: float
    """Rate correction of the time control loop now."""
    speed_counter_diff: int
    cyclic: bool
    """Cyclic operation active."""
    sync0: SyncEvents
    sync1: SyncEvents
    def __init__(
        self,
        *,
        dc: bool = False,
        reference: bool = False,
        propagation_delay_ns: int | None = None,
        local_time_ns: int = 0,
        system_time_ns: int = 0,
        offset_ns: int = 0,
        delay_ns: int = 0,
        difference_ns: int = 0,
        last_difference_ns: int = 0,
        distributions: int = 0,
        drift_ppm: float = 0.0,
        correction_ppm: float = 0.0,
        speed_counter_diff: int = 0,
        cyclic: bool = False,
        sync0: SyncEvents = ...,
        sync1: SyncEvents = ...,
    ) -> None: ...
    def __repr__(self) -> str: ...

@disjoint_base
class MailboxSettings:
    """Mailbox timing and behaviour of a slave's application."""

    _fields: ClassVar[tuple[str, ...]]
    """The field names, in order."""
    delay_us: float
    """From a full write mailbox to the application taking it."""
    complete_access: bool
    """Serve SDO complete access."""
    complete_access_unpadded: bool
    """A fault: complete-access uploads carry subindex 0 as one byte, and entries of 16 bits or more start at even bytes."""
    serve_duplicates: bool
    """Answer requests that repeat the previous counter."""
    def __init__(
        self,
        *,
        delay_us: float = 0.0,
        complete_access: bool = True,
        complete_access_unpadded: bool = False,
        serve_duplicates: bool = False,
    ) -> None: ...
    def __repr__(self) -> str: ...

@disjoint_base
class FoeFile:
    """A file of an FoE server."""

    _fields: ClassVar[tuple[str, ...]]
    """The field names, in order."""
    name: bytes
    """The name as on the wire."""
    data: bytes
    def __init__(self, *, name: bytes = b"", data: bytes = b"") -> None: ...
    def __repr__(self) -> str: ...

@disjoint_base
class FoeSettings:
    """The files and behaviour of a slave's FoE server."""

    _fields: ClassVar[tuple[str, ...]]
    """The field names, in order."""
    def __init__(
        self,
        *,
        files: Sequence[FoeFile] = [],
        folder: str = "",
        password: int | None = None,
        max_size: int = 16777216,
        busy_first: bool = False,
        busy_every: int = 0,
        busy_us: float = 0.0,
        refuse: int | None = None,
        refuse_files: Mapping[str, int] = {},
        boot_only: Sequence[str] = [],
        boot_strict: bool = False,
    ) -> None: ...
    @property
    def files(self) -> list[FoeFile]:
        """FoeFiles held in memory."""
    @files.setter
    def files(self, value: Sequence[FoeFile], /) -> None: ...
    folder: str
    """A folder of files (empty: none); names never leave it."""
    password: int | None
    """Requests must carry it; None: any."""
    max_size: int
    """Largest file a write may bring (else error 0x8003)."""
    busy_first: bool
    """Answer the first data packet of a write busy once."""
    busy_every: int
    """Answer data packets n, 2n, ... busy once each (0: never)."""
    busy_us: float
    """Answer data packets busy for this long after a write request."""
    refuse: int | None
    """Refuse every request with this error code."""
    @property
    def refuse_files(self) -> dict[str, int]:
        """Refuse requests of these files with their codes."""
    @refuse_files.setter
    def refuse_files(self, arg: Mapping[str, int], /) -> None: ...
    @property
    def boot_only(self) -> list[str]:
        """Patterns (*, ?) of the files served in BOOT only."""
    @boot_only.setter
    def boot_only(self, value: Sequence[str], /) -> None: ...
    boot_strict: bool
    """In BOOT, serve only the boot_only files."""
    def __repr__(self) -> str: ...

@disjoint_base
class FoeFaultSettings:
    """
    Faults of a slave's FoE server: packet numbers from 1, 0 off; each strikes once.
    """

    _fields: ClassVar[tuple[str, ...]]
    """The field names, in order."""
    lose_data_reply: int
    """Read: data packet n is not sent."""
    lose_ack: int
    """Write: the ack of data packet n is not sent."""
    stop_after: int
    """After n data packets of a file, no FoE answer until the next request."""
    wrong_packet_number: int
    """Read: data packet n carries the number n + 1."""
    endless: bool
    """Reads never end: full packets of zeros after the file."""
    truncated_error_text: bool
    """Error replies claim a length that cuts their text in half."""
    def __init__(
        self,
        *,
        lose_data_reply: int = 0,
        lose_ack: int = 0,
        stop_after: int = 0,
        wrong_packet_number: int = 0,
        endless: bool = False,
        truncated_error_text: bool = False,
    ) -> None: ...
    def __repr__(self) -> str: ...

@disjoint_base
class FoeStats:
    """Counts of a slave's FoE server."""

    _fields: ClassVar[tuple[str, ...]]
    """The field names, in order."""
    read_requests: int
    write_requests: int
    data_received: int
    data_sent: int
    acks_received: int
    acks_sent: int
    busy_sent: int
    errors_received: int
    errors_sent: int
    files_read: int
    """Reads completed."""
    files_written: int
    """Writes completed."""
    withheld: int
    """Replies a fault kept back."""
    def __init__(
        self,
        *,
        read_requests: int = 0,
        write_requests: int = 0,
        data_received: int = 0,
        data_sent: int = 0,
        acks_received: int = 0,
        acks_sent: int = 0,
        busy_sent: int = 0,
        errors_received: int = 0,
        errors_sent: int = 0,
        files_read: int = 0,
        files_written: int = 0,
        withheld: int = 0,
    ) -> None: ...
    def __repr__(self) -> str: ...

@disjoint_base
class FoePacket:
    """An FoE message the server saw or sent."""

    _fields: ClassVar[tuple[str, ...]]
    """The field names, in order."""
    from_master: bool
    opcode: int
    value: int
    """Password, packet number, error code, or busy done | entire << 16."""
    bytes: int
    """Bytes after the FoE header."""
    def __init__(
        self,
        *,
        from_master: bool = False,
        opcode: int = 0,
        value: int = 0,
        bytes: int = 0,
    ) -> None: ...
    def __repr__(self) -> str: ...

@disjoint_base
class InputSettings:
    """How a slave's inputs behave."""

    _fields: ClassVar[tuple[str, ...]]
    """The field names, in order."""
    mode: str
    """'objects', 'mirror', 'counter', 'ramp' or 'fixed'."""
    step: int
    """Counter step per complete read, ramp step per ms."""
    data: bytes
    """The inputs for mode "fixed"."""
    def __init__(self, *, mode: str = "objects", step: int = 1, data: bytes = b"") -> None: ...
    def __repr__(self) -> str: ...

@disjoint_base
class DriveSettings:
    """A CiA 402 drive run by a slave's application (see velmora.sim.Slave)."""

    _fields: ClassVar[tuple[str, ...]]
    """The field names, in order."""
    counts_per_revolution: int
    """Encoder counts per revolution."""
    max_velocity: float
    """Max motor speed in rpm (0x6080)."""
    max_torque: int
    """The drive's torque limit, per mille of the rated torque."""
    rated_torque: float
    """Motor rated torque in Nm (0x6076)."""
    inertia: float
    """Motor and load inertia in kg m^2."""
    friction: float
    """Viscous friction in Nm per rad/s."""
    negative_limit: int | None
    """Negative limit switch: active at and below this position; None: none."""
    positive_limit: int | None
    """Positive limit switch: active at and above this position; None: none."""
    home_switch: int | None
    """Home switch: active at and above this position; None: none."""
    index_position: int
    """The index pulse: at this position modulo a revolution."""
    position: int
    """The load's position at power-up."""
    ready_delay_ms: float
    """Not ready to switch on -> Switch on disabled after power-up."""
    mode_switch_ms: float
    """From 0x6060 written to the mode in force."""
    mode: int
    """Modes of operation at power-up."""
    max_pdo_bytes: int
    """The longest PDO mapping."""
    step_us: float
    """Integration step of the simulated time."""
    def __init__(
        self,
        *,
        counts_per_revolution: int = 1048576,
        max_velocity: float = 3000.0,
        max_torque: int = 3000,
        rated_torque: float = 1.0,
        inertia: float = 0.0001,
        friction: float = 0.0002,
        negative_limit: int | None = None,
        positive_limit: int | None = None,
        home_switch: int | None = None,
        index_position: int = 0,
        position: int = 0,
        ready_delay_ms: float = 20.0,
        mode_switch_ms: float = 1.0,
        mode: int = 8,
        modes: Sequence[int] | None = None,
        max_pdo_bytes: int = 32,
        step_us: float = 125.0,
    ) -> None: ...
    @property
    def modes(self) -> list[int] | None:
        """The supported modes (0x6502); None: PP, PV, PT, HM, CSP, CSV, CST."""
    @modes.setter
    def modes(self, value: Sequence[int] | None, /) -> None: ...
    def __repr__(self) -> str: ...

@disjoint_base
class DriveInfo:
    """A slave's CiA 402 drive now."""

    _fields: ClassVar[tuple[str, ...]]
    """The field names, in order."""
    state: str
    """The state as the profile names it, e.g. 'operation enabled'."""
    statusword: int
    controlword: int
    mode: int
    """The mode in force (0x6061)."""
    position: int
    """Position actual value (0x6064)."""
    load_position: float
    """Where the load is, in counts (the switches' frame)."""
    velocity: int
    """Velocity actual value (0x606C)."""
    demand: int
    """Position demand value (0x6062)."""
    following_error: int
    """Following error actual value (0x60F4)."""
    torque: int
    """Torque actual value, per mille (0x6077)."""
    error_code: int
    """Error code (0x603F)."""
    digital_inputs: int
    """Digital inputs (0x60FD)."""
    homed: bool
    """Homing attained since power-up."""
    sync0_samples: int
    """Cyclic setpoints taken at SYNC0 pulses."""
    frame_samples: int
    """Cyclic setpoints taken when outputs arrived."""
    def __init__(
        self,
        *,
        state: str = "",
        statusword: int = 0,
        controlword: int = 0,
        mode: int = 0,
        position: int = 0,
        load_position: float = 0.0,
        velocity: int = 0,
        demand: int = 0,
        following_error: int = 0,
        torque: int = 0,
        error_code: int = 0,
        digital_inputs: int = 0,
        homed: bool = False,
        sync0_samples: int = 0,
        frame_samples: int = 0,
        faults: Sequence[str] = [],
    ) -> None: ...
    @property
    def faults(self) -> list[str]:
        """Active fault causes."""
    @faults.setter
    def faults(self, value: Sequence[str], /) -> None: ...
    def __repr__(self) -> str: ...

@disjoint_base
class SlaveSetup:
    """
    A slave for Engine.add_slave: its image, overrides, placement and application.
    """

    _fields: ClassVar[tuple[str, ...]]
    """The field names, in order."""
    image: bytes
    """The SII image."""
    name: str
    alias: int | None
    """Replaces SII word 4, the configured station alias."""
    eeprom_busy_us: float | None
    al_transition_us: float | None
    device_emulation: bool | None
    esc: EscSettings
    dc: DcSettings
    delays: DelaySettings
    parent: int
    """Index of the slave it is plugged into; -1: the last one added."""
    port: int
    """Port of the parent; -1: its first free port."""
    attach: bool
    """Plug it in; False adds it without a cable."""
    coe: bool | None
    """Serve CoE; None: as the SII declares."""
    sdo_info: bool | None
    """Serve SDO information; None: as the SII's CoE details say."""
    def __init__(
        self,
        *,
        image: bytes = b"",
        name: str = "",
        alias: int | None = None,
        eeprom_busy_us: float | None = None,
        al_transition_us: float | None = None,
        device_emulation: bool | None = None,
        esc: EscSettings = ...,
        dc: DcSettings = ...,
        delays: DelaySettings = ...,
        parent: int = -1,
        port: int = -1,
        attach: bool = True,
        coe: bool | None = None,
        sdo_info: bool | None = None,
        objects: Sequence[DictionaryObject] = [],
        soe: bool | None = None,
        idns: Sequence[Parameter] = [],
        foe: bool | None = None,
        foe_settings: FoeSettings = ...,
        mailbox: MailboxSettings = ...,
        inputs: InputSettings = ...,
        check_fmmus: bool = False,
        drive: DriveSettings | None = None,
    ) -> None: ...
    @property
    def objects(self) -> list[DictionaryObject]:
        """DictionaryObjects added to the dictionary built from the SII."""
    @objects.setter
    def objects(self, value: Sequence[DictionaryObject], /) -> None: ...
    soe: bool | None
    """Serve SoE; None: as the SII declares."""
    @property
    def idns(self) -> list[Parameter]:
        """Parameters added to the default drive parameters."""
    @idns.setter
    def idns(self, value: Sequence[Parameter], /) -> None: ...
    foe: bool | None
    """Serve FoE; None: as the SII declares."""
    foe_settings: FoeSettings
    mailbox: MailboxSettings
    inputs: InputSettings
    check_fmmus: bool
    """SAFE-OP also needs an active FMMU over each process data sync manager (else 0x002D outputs, 0x002E inputs); False: the sync managers alone are checked."""
    drive: DriveSettings | None
    """Run a CiA 402 drive (DriveSettings); None: none."""
    def __repr__(self) -> str: ...

@disjoint_base
class SiiSyncManager:
    """A sync manager entry of the SII."""

    _fields: ClassVar[tuple[str, ...]]
    """The field names, in order."""
    start: int
    length: int
    control: int
    enable: int
    type: int
    def __init__(
        self,
        *,
        start: int = 0,
        length: int = 0,
        control: int = 0,
        enable: int = 0,
        type: int = 0,
    ) -> None: ...
    def __repr__(self) -> str: ...

@disjoint_base
class SiiPdoEntry:
    """An entry of a PDO in the SII."""

    _fields: ClassVar[tuple[str, ...]]
    """The field names, in order."""
    index: int
    subindex: int
    bits: int
    data_type: int
    def __init__(self, *, index: int = 0, subindex: int = 0, bits: int = 0, data_type: int = 0) -> None: ...
    def __repr__(self) -> str: ...

@disjoint_base
class SiiPdo:
    """A PDO of the SII's TxPDO (inputs) or RxPDO (outputs) category."""

    _fields: ClassVar[tuple[str, ...]]
    """The field names, in order."""
    inputs: bool
    index: int
    sync_manager: int
    """0xFF: not assigned by default."""
    flags: int
    def __init__(
        self,
        *,
        inputs: bool = False,
        index: int = 0,
        sync_manager: int = 255,
        flags: int = 0,
        entries: Sequence[SiiPdoEntry] = [],
    ) -> None: ...
    @property
    def entries(self) -> list[SiiPdoEntry]: ...
    @entries.setter
    def entries(self, value: Sequence[SiiPdoEntry], /) -> None: ...
    def __repr__(self) -> str: ...

@disjoint_base
class SiiChanges:
    """Changes to an SII image for derive_image; None keeps the image's."""

    _fields: ClassVar[tuple[str, ...]]
    """The field names, in order."""
    vendor_id: int | None
    product_code: int | None
    revision: int | None
    serial: int | None
    name: str | None
    """The device name string (general category)."""
    order: str | None
    """The order number (type) string (general category)."""
    group: str | None
    """The group string (general category)."""
    rx_mailbox: MailboxArea | None
    tx_mailbox: MailboxArea | None
    boot_rx_mailbox: MailboxArea | None
    boot_tx_mailbox: MailboxArea | None
    mailbox_protocols: int | None
    coe_details: int | None
    def __init__(
        self,
        *,
        vendor_id: int | None = None,
        product_code: int | None = None,
        revision: int | None = None,
        serial: int | None = None,
        name: str | None = None,
        order: str | None = None,
        group: str | None = None,
        rx_mailbox: MailboxArea | None = None,
        tx_mailbox: MailboxArea | None = None,
        boot_rx_mailbox: MailboxArea | None = None,
        boot_tx_mailbox: MailboxArea | None = None,
        mailbox_protocols: int | None = None,
        coe_details: int | None = None,
        sync_managers: Sequence[SiiSyncManager] | None = None,
        pdos: Sequence[SiiPdo] | None = None,
    ) -> None: ...
    @property
    def sync_managers(self) -> list[SiiSyncManager] | None:
        """Replaces the sync manager category."""
    @sync_managers.setter
    def sync_managers(self, value: Sequence[SiiSyncManager] | None, /) -> None: ...
    @property
    def pdos(self) -> list[SiiPdo] | None:
        """Replaces both PDO categories."""
    @pdos.setter
    def pdos(self, value: Sequence[SiiPdo] | None, /) -> None: ...
    def __repr__(self) -> str: ...

@disjoint_base
class SlaveInfo:
    """
    Identity and mailbox words of a slave's image, its AL status, addresses and EEPROM.
    """

    _fields: ClassVar[tuple[str, ...]]
    """The field names, in order."""
    name: str
    vendor_id: int
    product_code: int
    revision: int
    serial: int
    first_string: bytes
    mailbox_rx: MailboxArea
    mailbox_tx: MailboxArea
    mailbox_protocols: int
    al_status: int
    al_status_code: int
    station_address: int
    alias: int
    device_emulation: bool
    port_descriptor: int
    eeprom: bytes
    def __init__(
        self,
        *,
        name: str = "",
        vendor_id: int = 0,
        product_code: int = 0,
        revision: int = 0,
        serial: int = 0,
        first_string: bytes = b"",
        mailbox_rx: MailboxArea = ...,
        mailbox_tx: MailboxArea = ...,
        mailbox_protocols: int = 0,
        al_status: int = 0,
        al_status_code: int = 0,
        station_address: int = 0,
        alias: int = 0,
        device_emulation: bool = False,
        port_descriptor: int = 0,
        eeprom: bytes = b"",
    ) -> None: ...
    def __repr__(self) -> str: ...

@disjoint_base
class SegmentStats:
    """Frame counts of a segment."""

    _fields: ClassVar[tuple[str, ...]]
    """The field names, in order."""
    frames_in: int
    frames_out: int
    frames_lost: int
    """Invalid, destroyed, dropped or sent into an open port."""
    frames_dropped: int
    """Dropped by fault injection."""
    def __init__(
        self,
        *,
        frames_in: int = 0,
        frames_out: int = 0,
        frames_lost: int = 0,
        frames_dropped: int = 0,
    ) -> None: ...
    def __repr__(self) -> str: ...

@disjoint_base
class MailboxStats:
    """Mailbox counts of a slave's application."""

    _fields: ClassVar[tuple[str, ...]]
    """The field names, in order."""
    requests: int
    """Messages taken from the write mailbox."""
    duplicates: int
    """Ignored as repeated counters."""
    replies: int
    """Messages written to the read mailbox, repeats included."""
    repeats: int
    """Repeat requests served."""
    errors: int
    """Mailbox error replies."""
    queued: int
    """Messages waiting to be sent."""
    def __init__(
        self,
        *,
        requests: int = 0,
        duplicates: int = 0,
        replies: int = 0,
        repeats: int = 0,
        errors: int = 0,
        queued: int = 0,
    ) -> None: ...
    def __repr__(self) -> str: ...

@disjoint_base
class MappedEntry:
    """An object entry mapped into the process data."""

    _fields: ClassVar[tuple[str, ...]]
    """The field names, in order."""
    index: int
    subindex: int
    bits: int
    bit_offset: int
    def __init__(self, *, index: int = 0, subindex: int = 0, bits: int = 0, bit_offset: int = 0) -> None: ...
    def __repr__(self) -> str: ...

@disjoint_base
class SyncManagerLayout:
    """How a sync manager carries process data."""

    _fields: ClassVar[tuple[str, ...]]
    """The field names, in order."""
    sm: int
    outputs: bool
    bits: int
    def __init__(
        self,
        *,
        sm: int = -1,
        outputs: bool = False,
        bits: int = 0,
        entries: Sequence[MappedEntry] = [],
    ) -> None: ...
    @property
    def entries(self) -> list[MappedEntry]:
        """Mapped entries; empty for layouts from the SII."""
    @entries.setter
    def entries(self, value: Sequence[MappedEntry], /) -> None: ...
    def __repr__(self) -> str: ...

@disjoint_base
class DeviceInfo:
    """What a slave's application serves and holds."""

    _fields: ClassVar[tuple[str, ...]]
    """The field names, in order."""
    coe: bool
    sdo_info: bool
    soe: bool
    foe: bool
    mailbox: MailboxStats
    last_request: bytes
    """The write mailbox as last taken."""
    def __init__(
        self,
        *,
        coe: bool = False,
        sdo_info: bool = False,
        soe: bool = False,
        foe: bool = False,
        mailbox: MailboxStats = ...,
        last_request: bytes = b"",
        layout: Sequence[SyncManagerLayout] = [],
        outputs: Mapping[int, bytes] = {},
        inputs: Mapping[int, bytes] = {},
    ) -> None: ...
    @property
    def layout(self) -> list[SyncManagerLayout]: ...
    @layout.setter
    def layout(self, value: Sequence[SyncManagerLayout], /) -> None: ...
    @property
    def outputs(self) -> dict[int, bytes]:
        """Outputs in effect per sync manager."""
    @outputs.setter
    def outputs(self, arg: Mapping[int, bytes], /) -> None: ...
    @property
    def inputs(self) -> dict[int, bytes]:
        """Inputs last produced per sync manager."""
    @inputs.setter
    def inputs(self, arg: Mapping[int, bytes], /) -> None: ...
    def __repr__(self) -> str: ...

@disjoint_base
class SdoInfoFaults:
    """Faults of a slave's SDO information server."""

    _fields: ClassVar[tuple[str, ...]]
    """The field names, in order."""
    endless_list: bool
    """Object lists never end: fragments left stays above 0, the indexes come again."""
    short_reply: int
    """Replies with this opcode (2, 4, 6; 0 none) claim a length inside their fixed part."""
    other_subindex: bool
    """Entry descriptions describe and name the next subindex."""
    name_length: int
    """Names stretched or cut to this many characters; 0: as they are."""
    error_request: int
    """Requests with this opcode (1, 3, 5; 0 none) get an SDO information error."""
    error_index: int | None
    """Only for this index; None: any."""
    error_subindex: int | None
    """Only for this subindex; None: any."""
    error_code: int
    """The abort code of the error."""
    def __init__(
        self,
        *,
        endless_list: bool = False,
        short_reply: int = 0,
        other_subindex: bool = False,
        name_length: int = 0,
        error_request: int = 0,
        error_index: int | None = None,
        error_subindex: int | None = None,
        error_code: int = 134217728,
    ) -> None: ...
    def __repr__(self) -> str: ...

@disjoint_base
class SegmentEvent:
    """An event scheduled on a segment."""

    _fields: ClassVar[tuple[str, ...]]
    """The field names, in order."""
    at_ns: int
    """Time after the segment started (attached, served, or its first frame)."""
    slave: int
    """Index of the slave."""
    action: str
    """'power_cycle', 'power_off', 'power_on', 'replace', 'pull_cable' or 'plug_cable'."""
    port: int
    """The port of a cable action; -1 for the others."""
    device: SlaveSetup | None
    """The SlaveSetup that replaces the slave; None for the others."""
    def __init__(
        self,
        *,
        at_ns: int = 0,
        slave: int = 0,
        action: str = "power_cycle",
        port: int = -1,
        device: SlaveSetup | None = None,
    ) -> None: ...
    def __repr__(self) -> str: ...

@disjoint_base
class FrameAnswer:
    """A frame as it comes back from a segment."""

    _fields: ClassVar[tuple[str, ...]]
    """The field names, in order."""
    end: int
    """The end it leaves at."""
    frame: bytes
    delay_us: int
    """Injected delay of the answer."""
    def __init__(self, *, end: int = 0, frame: bytes = b"", delay_us: int = 0) -> None: ...
    def __repr__(self) -> str: ...
    def __len__(self) -> int: ...
    def __getitem__(self, index: int, /) -> int | bytes: ...

@disjoint_base
class FrameDatagram:
    """One datagram of an EtherCAT frame."""

    _fields: ClassVar[tuple[str, ...]]
    """The field names, in order."""
    command: int
    index: int
    adp: int
    ado: int
    irq: int
    circulating: bool
    data: bytes
    wkc: int
    def __init__(
        self,
        *,
        command: int = 0,
        index: int = 0,
        adp: int = 0,
        ado: int = 0,
        irq: int = 0,
        circulating: bool = False,
        data: bytes = b"",
        wkc: int = 0,
    ) -> None: ...
    def __repr__(self) -> str: ...

def build_frame(datagrams: Sequence[FrameDatagram], source: bytes) -> bytes:
    """
    An EtherCAT frame holding `datagrams`, chained with the more-follows bit.
    """

def parse_frame(frame: bytes) -> list[FrameDatagram]:
    """
    The datagrams of an EtherCAT frame; ValueError when the chain is cut off.
    """

@disjoint_base
class Engine:
    """A segment of emulated slaves, as velmora.sim.Segment drives it."""

    def __init__(self) -> None: ...
    def add_slave(self, setup: SlaveSetup) -> int: ...
    def od_value(self, slave: int, index: int, subindex: int = 0) -> bytes | None: ...
    def set_od_value(self, slave: int, index: int, subindex: int, value: bytes) -> None: ...
    def objects(self, slave: int) -> list[DictionaryObject]: ...
    def idn_value(self, slave: int, drive: int, number: int) -> bytes | None: ...
    def set_idn_value(self, slave: int, drive: int, number: int, value: bytes) -> None: ...
    def emergency(self, slave: int, code: int, error_register: int, data: bytes, before_next_reply: bool) -> None: ...
    def inject_mailbox(self, slave: int, raw: bytes, replace_next_reply: bool) -> None: ...
    def sdo_faults(self, slave: int, endless_upload: bool, wrong_toggle: bool) -> None: ...
    def foe_files(self, slave: int) -> list[FoeFile]: ...
    def foe_file(self, slave: int, name: bytes) -> bytes | None: ...
    def set_foe_file(self, slave: int, name: bytes, data: bytes) -> None: ...
    def foe_faults(self, slave: int, faults: FoeFaultSettings) -> None: ...
    def foe_stats(self, slave: int) -> FoeStats: ...
    def foe_packets(self, slave: int) -> list[FoePacket]: ...
    def sdo_info_faults(self, slave: int, faults: SdoInfoFaults) -> None: ...
    def set_inputs(self, slave: int, inputs: InputSettings) -> None: ...
    def device_info(self, slave: int) -> DeviceInfo: ...
    def drive_info(self, slave: int) -> DriveInfo | None: ...
    def drive_fault(self, slave: int, fault: str, active: bool) -> None: ...
    def drive_load(self, slave: int, torque: float, position: float | None = None) -> None: ...
    def drive_switches(self, slave: int, negative: int | None, positive: int | None, home: int | None) -> None: ...
    def drive_supply(self, slave: int, main_power: bool, warning: bool) -> None: ...
    def peek(self, slave: int, address: int, length: int) -> bytes: ...
    def dc_state(self, slave: int) -> DcInfo: ...
    def dc_states(self) -> list[DcInfo]: ...
    def set_drift_ppm(self, slave: int, ppm: float) -> None: ...
    def set_cable_delay(self, slave: int, port: int, ns: int) -> bool: ...
    def set_manual_time(self, ns: int) -> None: ...
    def advance_time(self, ns: int) -> None: ...
    def time_ns(self) -> int: ...
    def drop_mailbox_read_answers(self, slave: int, frames: int = 1) -> None: ...
    def connect(self, slave_a: int, port_a: int, slave_b: int, port_b: int) -> bool: ...
    def set_end(self, end: int, slave: int, port: int, cable_ns: int = 10) -> bool: ...
    def slave_count(self) -> int: ...
    def wire_order(self) -> list[int]: ...
    def process(self, frame: bytes, end: int = 0) -> FrameAnswer | None: ...
    def bench(self, frame: bytes, count: int) -> float: ...
    def read(self, slave: int, address: int, length: int) -> bytes: ...
    def write(self, slave: int, address: int, data: bytes) -> None: ...
    def slave_info(self, slave: int) -> SlaveInfo: ...
    def set_eeprom_busy_us(self, slave: int, us: float) -> None: ...
    def set_al_transition_us(self, slave: int, us: float) -> None: ...
    def stats(self) -> SegmentStats: ...
    def drop_next(self, frames: int, where: str = "answer") -> None: ...
    def drop_fraction(self, fraction: float, seed: int = 1, where: str = "answer") -> None: ...
    def set_delay_us(self, us: int) -> None: ...
    def corrupt_next(self, offset: int, mask: int = 255, frames: int = 1) -> None: ...
    def set_silent(self, slave: int, silent: bool) -> None: ...
    def silent(self, slave: int) -> bool: ...
    def power_off(self, slave: int) -> None: ...
    def power_on(self, slave: int) -> None: ...
    def power_cycle(self, slave: int) -> None: ...
    def powered(self, slave: int) -> bool: ...
    def set_cable(self, slave: int, port: int, connected: bool) -> bool: ...
    def replace_slave(self, slave: int, setup: SlaveSetup) -> bool: ...
    def schedule(self, event: SegmentEvent) -> bool: ...
    def pending_events(self) -> list[SegmentEvent]: ...
    def started_ns(self) -> int | None: ...
    def attach(self, name: str, end: int = 0) -> bool: ...
    def detach(self, end: int = -1) -> None: ...
    def adapter_name(self, end: int = 0) -> str: ...
    def serve(self, iface: str, poll_ms: int = 100) -> None: ...

def derive_image(image: bytes, changes: SiiChanges) -> bytes:
    """An SII image changed as given (see velmora.sim.derive_image)."""

def free_adapter_name(prefix: str = "vnet") -> str: ...

def serve_echo(iface: str, poll_ms: int = 100) -> None: ...
