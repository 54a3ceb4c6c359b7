"""What every command shares: argument conversion, the master session on an
adapter or a virtual segment, reading a slave's registers, and turning the
master's exceptions into one-line reasons."""
from __future__ import annotations

import argparse
import contextlib
import os
import re
import sys
import time
from collections.abc import Iterator
from pathlib import Path
from typing import TYPE_CHECKING, TextIO

import velmora
from velmora import velmora as vm

if TYPE_CHECKING:
    from rich.console import Console, RenderableType


class CliError(Exception):
    """A failure the command reports as one line on stderr (exit status 1)."""


class UsageError(CliError):
    """Arguments the command cannot take (exit status 2)."""


# ---- numbers and names ----

def parse_int(text: str, what: str) -> int:
    """An integer in hex (0x...) or decimal, with an optional sign."""
    match = _INTEGER.match(text.strip())
    if not match:
        raise UsageError(f"{what}: not a number: {text!r}")
    sign, digits = match["sign"], match["digits"].replace("_", "")
    value = int(digits[2:], 16) if digits[:2].lower() == "0x" else int(digits, 10)
    return -value if sign == "-" else value


_INTEGER = re.compile(r"^(?P<sign>[+-]?)(?P<digits>0[xX][0-9a-fA-F_]+|[0-9][0-9_]*)$")


def parse_uint(text: str, what: str, bits: int) -> int:
    value = parse_int(text, what)
    if not 0 <= value < 1 << bits:
        raise UsageError(f"{what}: {text} is out of range (0 to 0x{(1 << bits) - 1:X})")
    return value


STATE_NAMES = {
    velmora.INIT_STATE: "INIT",
    velmora.PREOP_STATE: "PREOP",
    velmora.BOOT_STATE: "BOOT",
    velmora.SAFEOP_STATE: "SAFEOP",
    velmora.OP_STATE: "OP",
}
STATES_BY_NAME = {name: code for code, name in STATE_NAMES.items()}
STATES_BY_NAME.update({"PRE-OP": velmora.PREOP_STATE, "SAFE-OP": velmora.SAFEOP_STATE})


def parse_state(text: str) -> int | None:
    """The AL state of a name (INIT, PREOP, BOOT, SAFEOP, OP; any case), or None."""
    return STATES_BY_NAME.get(text.upper())


def text_of(raw: bytes | str) -> str:
    """Text from a slave (SII strings, object names): UTF-8 where it is
    valid, else Latin-1, so that no byte is lost or refused."""
    if isinstance(raw, str):
        return raw
    raw = raw.split(b"\0", 1)[0]
    try:
        return raw.decode("utf-8")
    except UnicodeDecodeError:
        return raw.decode("latin-1")


# ---- registers (ESC register map, as the slave controller defines it) ----

REG_ESC_FEATURES = 0x0008   # bit 2: distributed clocks, bit 3: 64-bit system time
REG_PORT_DESCRIPTOR = 0x0007  # two bits per port: 0 none, 1 not configured, 2 EBUS, 3 MII
REG_STATION_ADDRESS = 0x0010
REG_STATION_ALIAS = 0x0012
REG_DL_STATUS = 0x0110      # bit 4+n link on port n; bit 8+2n loop closed, bit 9+2n communication
REG_AL_STATUS = 0x0130      # AL status (2 bytes), reserved (2), AL status code (2)

AL_ERROR = 0x10
PORT_TYPES = {0: "none", 1: "unconfigured", 2: "ebus", 3: "mii"}


def read_u16(slave: vm.CdefSlave, register: int) -> int:
    return int.from_bytes(slave._fprd(register, 2), "little")


def al_status(slave: vm.CdefSlave) -> tuple[int, bool, int]:
    """(state, error flag, AL status code) as the slave shows them now."""
    raw = slave._fprd(REG_AL_STATUS, 6)
    status = int.from_bytes(raw[0:2], "little")
    return status & 0x0F, bool(status & AL_ERROR), int.from_bytes(raw[4:6], "little")


def state_text(state: int, error: bool) -> str:
    name = STATE_NAMES.get(state, f"0x{state:02X}")
    return name + ("+ERR" if error else "")


def al_code_text(code: int) -> str:
    return f"0x{code:04X} {vm.al_status_code_to_string(code)}" if code else ""


# ---- SII words ----

SII_ALIAS = 0x04
SII_VENDOR = 0x08
SII_PRODUCT = 0x0A
SII_REVISION = 0x0C
SII_SERIAL = 0x0E
SII_BOOT_RX_MAILBOX = 0x14
SII_BOOT_TX_MAILBOX = 0x16
SII_RX_MAILBOX = 0x18
SII_TX_MAILBOX = 0x1A
SII_MAILBOX_PROTOCOLS = 0x1C
SII_SIZE = 0x3E
SII_VERSION = 0x3F
SII_FIRST_CATEGORY = 0x40

MAILBOX_PROTOCOLS = [(0x01, "AoE"), (0x02, "EoE"), (0x04, "CoE"), (0x08, "FoE"), (0x10, "SoE"), (0x20, "VoE")]


class SiiWords:
    """A slave's EEPROM read word by word through eeprom_read (two words a
    call), each pair once."""

    def __init__(self, slave: vm.CdefSlave) -> None:
        self.slave = slave
        self._pairs: dict[int, bytes] = {}

    def bytes(self, word: int, count: int) -> bytes:
        out = bytearray()
        for w in range(word, word + count):
            base = w & ~1
            if base not in self._pairs:
                self._pairs[base] = self.slave.eeprom_read(base)
            out += self._pairs[base][(w - base) * 2:(w - base) * 2 + 2]
        return bytes(out)

    def u16(self, word: int) -> int:
        return int.from_bytes(self.bytes(word, 1), "little")

    def u32(self, word: int) -> int:
        return int.from_bytes(self.bytes(word, 2), "little")

    def size_bytes(self) -> int:
        """The EEPROM's size: word 0x3E holds it in KiBit, less one."""
        return (self.u16(SII_SIZE) + 1) * 128


class SiiImageWords(SiiWords):
    """The same reads from an EEPROM image in a file (as --dump saves it):
    words past its end read as erased (0xFFFF)."""

    def __init__(self, image: bytes) -> None:
        self.image = image

    def bytes(self, word: int, count: int) -> bytes:
        part = self.image[word * 2:(word + count) * 2]
        return part + b"\xff" * (count * 2 - len(part))


# ---- SII categories: the strings and the device's name ----

CATEGORY_STRINGS = 10
CATEGORY_GENERAL = 30
CATEGORY_END = 0xFFFF


def categories(words: SiiWords) -> list[tuple[int, int, bytes]]:
    """(type, word address of its data, data) of each category, bounded by
    the EEPROM's size: a word count from the EEPROM is a claim."""
    size_words = words.size_bytes() // 2
    out = []
    at = SII_FIRST_CATEGORY
    while at + 2 <= size_words:
        kind, length = words.u16(at), words.u16(at + 1)
        if kind == CATEGORY_END or kind == length == 0:  # the end, or an EEPROM blank from here
            break
        length = min(length, size_words - at - 2)
        out.append((kind, at + 2, words.bytes(at + 2, length)))
        at += 2 + length
    return out


def parse_strings(data: bytes) -> list[str]:
    strings, at = [], 1
    for _ in range(data[0] if data else 0):
        if at >= len(data):
            break
        n = data[at]
        strings.append(text_of(data[at + 1:at + 1 + n]))
        at += 1 + n
    return strings


def string(strings: list[str], number: int) -> str | None:
    """String `number` (1 is the first; 0 is none)."""
    return strings[number - 1] if 0 < number <= len(strings) else None


def device_name(words: SiiWords) -> str:
    """The general category's name string, else its order number, else the
    first string."""
    found = categories(words)
    strings = next((parse_strings(data) for kind, _, data in found if kind == CATEGORY_STRINGS), [])
    for kind, _, data in found:
        if kind == CATEGORY_GENERAL:
            # The general category's string numbers: order number at byte 2, name at byte 3.
            name = (string(strings, data[3]) if len(data) > 3 else None) or \
                (string(strings, data[2]) if len(data) > 2 else None)
            if name:
                return name
    return strings[0] if strings else "?"


def type_name(code: int) -> str:
    """A CoE data type's name, e.g. UNSIGNED32, or its number."""
    return _TYPE_NAMES.get(code, f"0x{code:04X}")


# (Iterating the flag enumeration gives its members, each with a name.)
_TYPE_NAMES = {member.value: str(member.name).removeprefix("ECT_") for member in vm.ec_datatype}


def mailbox_protocols(mask: int) -> list[str]:
    return [name for bit, name in MAILBOX_PROTOCOLS if mask & bit]


def slave_name(slave: vm.CdefSlave, sii: SiiWords | None = None) -> str:
    """The name the master read at enumeration (the SII's first string, cut
    to 40 bytes). Where that is not text (a cut through a multi-byte
    character, a string that is not UTF-8), the device name of the SII's
    general category."""
    try:
        return slave.name
    except UnicodeDecodeError:
        return device_name(sii or SiiWords(slave))


def require_protocol(slave: vm.CdefSlave, position: int, protocol: str) -> None:
    """Refuses, with a reason, a slave whose SII does not announce `protocol`."""
    with reported(f"slave {position}"):
        sii = SiiWords(slave)
        if sii.u16(SII_RX_MAILBOX + 1) == 0:
            raise CliError(f"slave {position} ({slave_name(slave, sii)}) has no mailbox")
        if protocol not in mailbox_protocols(sii.u16(SII_MAILBOX_PROTOCOLS)):
            raise CliError(f"slave {position} ({slave_name(slave, sii)}) does not support {protocol}")


# ---- the master's exceptions as one line ----

def describe(error: BaseException) -> str:
    if isinstance(error, vm.SdoError):
        return (f"SDO abort 0x{error.abort_code & 0xFFFFFFFF:08X} at 0x{error.index:04X}:{error.subindex:02X}: "
                f"{error.desc}")
    if isinstance(error, vm.MailboxError):
        return f"mailbox error {error.error_code}: {error.desc}"
    if isinstance(error, vm.PacketError):
        try:
            return f"packet error {error.error_code}: {error.desc}"
        except KeyError:
            return f"packet error {error.error_code}"
    if isinstance(error, vm.WkcError):
        return "no answer from the slave" + (f" (working counter {error.wkc})" if error.wkc is not None else "")
    if isinstance(error, (vm.EepromError, vm.SdoInfoError)):
        return str(error.message)
    if isinstance(error, vm.FoeError):
        return str(error)
    if isinstance(error, vm.ConfigMapError):
        return "process data mapping failed: " + "; ".join(describe(e) for e in error.error_list)
    if isinstance(error, vm.Emergency):
        return (f"emergency 0x{error.error_code:04X} (error register 0x{error.error_reg:02X}, "
                f"data {bytes([error.b1]).hex()}{error.w1.to_bytes(2, 'little').hex()}"
                f"{error.w2.to_bytes(2, 'little').hex()})")
    text = str(error)
    return f"{type(error).__name__}: {text}" if text else type(error).__name__


MASTER_ERRORS = (vm.SdoError, vm.SdoInfoError, vm.MailboxError, vm.PacketError, vm.WkcError, vm.EepromError,
                 vm.ConfigMapError, vm.Emergency, vm.FoeError, vm.NetworkInterfaceNotOpenError)


@contextlib.contextmanager
def reported(where: str) -> Iterator[None]:
    """Turns the master's exceptions raised inside into a CliError naming `where`."""
    try:
        yield
    except MASTER_ERRORS as error:
        raise CliError(f"{where}: {describe(error)}") from None


# ---- sessions ----

def resolve_network(name: str) -> Path:
    """A network file path, or the name of a network shipped with velmora.sim."""
    from velmora import sim

    path = Path(name)
    if path.is_file():
        return path
    shipped = sim.NETWORKS_DIR / f"{name}.toml"
    if shipped.is_file():
        return shipped
    known = ", ".join(sorted(p.stem for p in sim.NETWORKS_DIR.glob("*.toml")))
    raise CliError(f"--sim: no network file {name!r} and no built-in network of that name (built-in: {known})")


def may_use_raw_sockets() -> bool:
    """Root, or the CAP_NET_RAW capability (bit 13 of the effective set)."""
    if os.geteuid() == 0:
        return True
    try:
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("CapEff:"):
                    return bool(int(line.split()[1], 16) >> 13 & 1)
    except OSError:
        pass
    return False


@contextlib.contextmanager
def quiet_stdout() -> Iterator[None]:
    """Sends what C code prints to stdout (file descriptor 1) nowhere: the
    port prints a line of its own when an adapter does not open, and the
    command says why on stderr instead."""
    sys.stdout.flush()
    try:
        saved = os.dup(1)
    except OSError:
        yield
        return
    devnull = os.open(os.devnull, os.O_WRONLY)
    try:
        os.dup2(devnull, 1)
        yield
    finally:
        os.dup2(saved, 1)
        os.close(saved)
        os.close(devnull)


def open_master(master: vm.CdefMaster, iface: str) -> None:
    """Opens `iface`, or says why it could not be opened."""
    try:
        with quiet_stdout():
            master.open(iface)
    except ConnectionError:
        if iface not in {a.name for a in velmora.find_adapters()}:
            raise CliError(f"no adapter named {iface!r} ('velmora adapters' lists them)") from None
        if not may_use_raw_sockets():
            raise CliError(f"no permission to open {iface}: raw sockets need root or CAP_NET_RAW") from None
        raise CliError(f"could not open {iface}") from None


@contextlib.contextmanager
def attached(args: argparse.Namespace) -> Iterator[str]:
    """The adapter to use: IFACE, or the virtual segment of --sim attached
    under IFACE (or a free name) for the command's lifetime."""
    if not args.sim:
        if not args.iface:
            raise UsageError("give an adapter (IFACE) or --sim NETWORK")
        yield args.iface
        return
    from velmora import sim

    path = resolve_network(args.sim)
    try:
        segment = sim.Segment.from_file(path)
        name = segment.attach(args.iface)
    except (OSError, ValueError, RuntimeError, KeyError, TypeError) as error:
        raise CliError(f"--sim {args.sim}: {error}") from None
    try:
        yield name
    finally:
        segment.detach()


@contextlib.contextmanager
def session(args: argparse.Namespace) -> Iterator[vm.Master]:
    """A master on the command's adapter after enumeration (every slave in
    PRE-OP, or in INIT with an error where it refuses), closed at the end."""
    with attached(args) as iface:
        master = velmora.Master()
        open_master(master, iface)
        try:
            with reported(iface):
                found = master.config_init()
            if found <= 0:
                raise CliError(f"no slaves found on {iface}")
            settle(master)
            yield master
        finally:
            master.close()


SETTLE_S = 2.0


def settle(master: vm.CdefMaster) -> None:
    """Waits until every slave has answered enumeration's PRE-OP request:
    it shows PRE-OP, or an error (a slave with firmware takes its time)."""
    deadline = time.monotonic() + SETTLE_S
    while time.monotonic() < deadline:
        with reported("enumeration"):
            if master.read_state() == velmora.PREOP_STATE:
                return
            if all(s.state & 0x0F == velmora.PREOP_STATE or s.state & velmora.STATE_ERROR for s in master.slaves):
                return
        time.sleep(0.001)


def read_file(path: str | Path) -> bytes:
    """A local file's bytes; a failure is one line naming the file."""
    try:
        return Path(path).read_bytes()
    except OSError as error:
        raise CliError(f"{path}: {error.strerror}") from None


def write_file(path: str | Path, data: bytes) -> None:
    """Writes a local file under a temporary name beside it and renames it
    when complete, so that the target never holds a part of the data; a
    failure is one line naming the file."""
    # The file a symbolic link points at is the one replaced; a device or a
    # pipe (/dev/stdout, say) cannot be, and is written as it is.
    target = Path(os.path.realpath(path))
    temporary = target.with_name(f".{target.name}.{os.getpid()}.part")
    try:
        if target.exists() and not target.is_file():
            target.write_bytes(data)
            return
        temporary.write_bytes(data)
        os.replace(temporary, target)
    except OSError as error:
        with contextlib.suppress(OSError):
            temporary.unlink()
        raise CliError(f"{path}: {error.strerror}") from None


def slave_at(master: vm.CdefMaster, position_text: str) -> tuple[int, vm.CdefSlave]:
    """(position, slave) for a POSITION argument."""
    position = parse_int(position_text, "position")
    count = len(master.slaves)
    if not 0 <= position < count:
        raise CliError(f"no slave at position {position} ({count} slave{'s' if count != 1 else ''} found, "
                       f"positions 0 to {count - 1})")
    return position, master.slaves[position]


# ---- output ----

def console(stream: TextIO | None = None) -> Console:
    """A rich console on stdout (or `stream`). Output that is not a terminal
    gets no colours and a wide line, so that tables are not cut for pipes."""
    from rich.console import Console

    stream = stream or sys.stdout
    terminal = stream.isatty()
    return Console(file=stream, width=None if terminal else 320, no_color=not terminal, highlight=False,
                   soft_wrap=not terminal)


def show(renderable: RenderableType, out: Console | None = None) -> None:
    """Prints a table whole: on a narrow terminal its lines wrap rather than
    its cells being cut, and for a pipe or a file without the padding at
    the ends of lines."""
    from rich.measure import Measurement

    out = out or console()
    if out.is_terminal:
        needed = Measurement.get(out, out.options.update_width(10_000), renderable).maximum
        width = out.width
        out.width = max(width, needed)
        try:
            out.print(renderable)
        finally:
            out.width = width
        return
    with out.capture() as captured:
        out.print(renderable)
    out.file.write("".join(line.rstrip() + "\n" for line in captured.get().splitlines()))


def progress_console() -> Console:
    """Progress on stderr, shown only when stderr is a terminal."""
    from rich.console import Console

    return Console(file=sys.stderr)
