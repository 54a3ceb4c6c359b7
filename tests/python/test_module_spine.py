"""The module's names, the master object's life cycle, the settings objects and
the shared argument conversions."""
import inspect
import pickle
import subprocess
import sys
import textwrap

import pytest

import velmora
from velmora import velmora as vm


@pytest.fixture
def master():
    m = vm.Master()
    yield m
    m.close()


# ---------------------------------------------------------------- module names

@pytest.mark.parametrize("name, value", [
    ("NONE_STATE", 0), ("INIT_STATE", 1), ("PREOP_STATE", 2), ("BOOT_STATE", 3),
    ("SAFEOP_STATE", 4), ("OP_STATE", 8), ("STATE_ACK", 0x10), ("STATE_ERROR", 0x10),
    ("ECT_REG_WD_DIV", 0x400), ("ECT_REG_WD_TIME_PDI", 0x410),
    ("ECT_REG_WD_TIME_PROCESSDATA", 0x420), ("ECT_REG_SM0", 0x800), ("ECT_REG_SM1", 0x808),
    ("ECT_COEDET_SDO", 1), ("ECT_COEDET_SDOINFO", 2), ("ECT_COEDET_PDOASSIGN", 4),
    ("ECT_COEDET_PDOCONFIG", 8), ("ECT_COEDET_UPLOAD", 0x10), ("ECT_COEDET_SDOCA", 0x20),
])
def test_constants(name, value):
    assert getattr(vm, name) == value
    assert type(getattr(vm, name)) is int


def test_ec_datatype_lists_all_27_types_including_combined_values():
    names = [m.name for m in vm.ec_datatype]
    assert len(names) == 27
    assert names[0] == "ECT_BOOLEAN" and names[-1] == "ECT_BIT8"
    # 3 = 1 | 2 would be skipped by a plain flag enumeration
    assert "ECT_INTEGER16" in names
    assert vm.ec_datatype.ECT_UNSIGNED64 == 27
    assert vm.ec_datatype.__module__ == "velmora.velmora"
    assert not hasattr(vm, "ECT_BOOLEAN")


def test_sii_offset():
    assert vm.SiiOffset.__doc__ == "Item offsets in SII general section."
    assert vm.SiiOffset.__bases__ == (object,)
    assert (vm.SiiOffset.MAN, vm.SiiOffset.ID, vm.SiiOffset.REV) == (8, 10, 12)
    assert (vm.SiiOffset.BOOT_RX_MBX, vm.SiiOffset.BOOT_TX_MBX) == (0x14, 0x16)
    assert (vm.SiiOffset.STD_RX_MBX, vm.SiiOffset.STD_TX_MBX, vm.SiiOffset.MBX_PROTO) == (0x18, 0x1A, 0x1C)


def test_module_level_helpers_and_package_reexports():
    assert vm.logger.name == "velmora.velmora"
    for mod in ("sys", "logging", "collections", "time", "contextlib", "warnings"):
        assert getattr(vm, mod).__name__ == mod
    assert velmora.Master is vm.Master
    assert vm.NetworkInterfaceNotOpenError.__bases__ == (Exception,)
    assert vm.NetworkInterfaceNotOpenError.__doc__ == (
        "Error when a master or slave method is used and the context has not been initialized.")


def test_find_adapters_gives_named_tuples_of_str_and_bytes():
    adapters = vm.find_adapters()
    assert isinstance(adapters, list)
    for a in adapters:
        assert type(a).__name__ == "Adapter" and a._fields == ("name", "desc")
        assert isinstance(a.name, str) and isinstance(a.desc, bytes)
        assert len(a.name.encode()) <= 127 and len(a.desc) <= 127
    if adapters:
        assert "lo" in [a.name for a in adapters]


def test_a_second_interpreter_or_a_second_execution_is_refused():
    code = textwrap.dedent("""
        import importlib, sys
        import velmora.velmora
        try:
            import _xxsubinterpreters as si
        except ImportError:
            si = None
        if si is not None:
            interp = si.create()
            try:
                si.run_string(interp, "import velmora.velmora")
            except Exception as e:
                print("sub:", e)
        del sys.modules["velmora.velmora"]
        try:
            importlib.import_module("velmora.velmora")
        except RuntimeError as e:
            print("again:", e)
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert "again: Module 'velmora' has already been imported. Re-initialisation is not supported." in out
    if "sub:" in out:
        assert ("Interpreter change detected - this module can only be loaded into one "
                "interpreter per process.") in out


# ---------------------------------------------------------------- the master

def test_new_master_defaults(master):
    assert master.slaves is None
    assert master.context_initialized == 0
    assert master.sdo_read_timeout == 700000 and master.sdo_write_timeout == 700000
    assert master.always_release_gil == 0
    assert master._get_sdo_read_timeout() == 700000  # accessors stay callable
    assert isinstance(master, vm.CdefMaster)
    assert master.__doc__.startswith("Representing a logical EtherCAT master device.")
    assert vm.CdefMaster.__doc__.startswith("Representing a logical EtherCAT master device.")
    assert "Master" in vm.CdefMaster.__doc__.split("\n", 2)[2]


def test_extension_type_itself_cannot_be_instantiated():
    with pytest.raises(AttributeError, match="slaves"):
        vm.CdefMaster()


def test_master_takes_always_release_gil_from_settings_at_creation():
    try:
        vm.settings.always_release_gil = 1
        m = vm.Master()
        vm.settings.always_release_gil = 0
        assert m.always_release_gil == 1
        assert vm.Master().always_release_gil == 0
    finally:
        vm.settings.always_release_gil = 0


def test_check_release_gil_rule(master):
    assert master.check_release_gil(None) == 0
    master.always_release_gil = True
    assert master.check_release_gil(None) == 1
    assert master.check_release_gil(2) == 2
    assert master.check_release_gil(release_gil=False) == 0
    with pytest.raises(OverflowError, match="value too large to convert to int8_t"):
        master.check_release_gil(128)


def test_check_release_gil_can_be_overridden():
    class Always(vm.Master):
        def check_release_gil(self, release_gil):
            return 7

    assert Always().check_release_gil(None) == 7


@pytest.mark.parametrize("prop, value, exc, message", [
    ("sdo_read_timeout", "x", TypeError, "an integer is required"),
    ("sdo_read_timeout", 2 ** 31, OverflowError, None),
    ("sdo_write_timeout", 1.5, None, None),          # objects with __int__ are accepted
    ("sdo_write_timeout", -(2 ** 31) - 1, OverflowError, None),
    ("always_release_gil", 128, OverflowError, "value too large to convert to int8_t"),
    ("always_release_gil", -129, OverflowError, "value too large to convert to int8_t"),
    ("always_release_gil", None, TypeError, "an integer is required"),
    ("always_release_gil", True, None, None),
])
def test_master_property_value_rules(master, prop, value, exc, message):
    if exc is None:
        setattr(master, prop, value)
        assert getattr(master, prop) == int(value)
        return
    before = getattr(master, prop)
    with pytest.raises(exc) as info:
        setattr(master, prop, value)
    if message:
        assert str(info.value) == message
    assert getattr(master, prop) == before


def test_context_initialized_is_read_only(master):
    with pytest.raises(AttributeError):
        master.context_initialized = 1


def test_opening_an_unknown_interface(master, capfd):
    with pytest.raises(ConnectionError) as info:
        master.open("velmora-no-such-if")
    assert str(info.value) == "could not open interface velmora-no-such-if"
    assert capfd.readouterr().out == "interface velmora-no-such-if could not open with pcap\n"
    assert master.context_initialized == 0


def test_redundant_open_names_the_primary_interface_when_it_fails(master, capfd):
    with pytest.raises(ConnectionError, match="^could not open interface velmora-no-a$"):
        master.open("velmora-no-a", "velmora-no-b")
    assert master.context_initialized == 0


@pytest.mark.parametrize("args", [(b"lo",), (None,), (5,)])
def test_interface_name_must_be_a_str(master, args):
    with pytest.raises(AttributeError, match="encode"):
        master.open(*args)


@pytest.mark.parametrize("call, message", [
    (lambda m: m.open(), "open() takes at least 1 positional argument (0 given)"),
    (lambda m: m.open("a", "b", "c"), "open() takes at most 2 positional arguments (3 given)"),
    (lambda m: m.open("a", bogus=1), "open() got an unexpected keyword argument 'bogus'"),
    (lambda m: m.open("a", ifname="b"), "open() got multiple values for keyword argument 'ifname'"),
    (lambda m: m.check_release_gil(), "check_release_gil() takes exactly 1 positional argument (0 given)"),
])
def test_argument_count_messages(master, call, message):
    with pytest.raises(TypeError) as info:
        call(master)
    assert str(info.value) == message


# Methods without a docstring of their own carry only a signature line; a
# bound method leaves self out.
SIGNATURE_OWNERS = {
    "CdefMaster": lambda: vm.CdefMaster,
    "Master()": lambda: vm.Master(),
    "CdefSlave": lambda: vm.CdefSlave,
    "CdefSlave(1)": lambda: vm.CdefSlave(1),
    "CdefSettings": lambda: vm.CdefSettings,
    "CdefTimeouts()": lambda: vm.CdefTimeouts(),
    "module": lambda: vm,
}
SIGNATURES = [
    ("CdefMaster", "_get_slave", "(self, /, pos)"),
    ("Master()", "_get_slave", "(pos)"),
    ("CdefMaster", "_set_sdo_read_timeout", "(self, value, /)"),
    ("CdefMaster", "_set_state", "(self, value, /)"),
    ("CdefMaster", "_collect_mailbox_errors", "(self, /)"),
    ("CdefSlave", "_set_output", "(self, /, value)"),
    ("CdefSlave(1)", "_set_PO2SOconfigEx", "(value)"),
    ("CdefSlave", "_get_input", "(self, /)"),
    ("CdefSettings", "__reduce__", "(self, /)"),
    ("CdefTimeouts()", "__reduce_cython__", "()"),
    ("module", "_reconstruct_settings", "(type, checksum, state, /)"),
    ("module", "_reconstruct_callback_data", "(type, checksum, state, /)"),
]


@pytest.mark.parametrize("owner, name, signature", SIGNATURES, ids=[f"{o}.{n}" for o, n, _ in SIGNATURES])
def test_inspect_signature_of_methods_without_docstring_text(owner, name, signature):
    function = getattr(SIGNATURE_OWNERS[owner](), name)
    assert str(inspect.signature(function)) == signature
    assert function.__doc__ is None


def test_network_operations_need_an_open_interface(master):
    with pytest.raises(vm.NetworkInterfaceNotOpenError) as info:
        master.check_context_is_initialized()
    assert str(info.value) == ("ORVEX Network interface is not initialized or has been closed. "
                               "Call Master.open() first")
    master.close()  # closing a closed master is allowed
    master.close()


@pytest.mark.parametrize("obj", [lambda: vm.Master(), lambda: vm.CdefTimeouts()])
def test_native_objects_refuse_pickling(obj):
    with pytest.raises(TypeError, match=r"^no default __reduce__ due to non-trivial __cinit__$"):
        pickle.dumps(obj())


# ---------------------------------------------------------------- settings

def test_timeouts_are_one_process_wide_record():
    a, b = vm.CdefTimeouts(), vm.CdefTimeouts()
    saved = a.ret
    try:
        a.ret = 3000
        assert b.ret == 3000 and vm.settings.timeouts.ret == 3000
    finally:
        a.ret = saved
    assert (a.ret, a.safe, a.eeprom, a.tx_mailbox, a.rx_mailbox, a.state) == (
        2000, 20000, 20000, 20000, 700000, 2000000)


@pytest.mark.parametrize("value, exc, message", [
    (True, TypeError, "Argument 'value' has incorrect type (expected int, got bool)"),
    (5.0, TypeError, "Argument 'value' has incorrect type (expected int, got float)"),
    (2 ** 31, OverflowError, None),
])
def test_timeouts_accept_exactly_int(value, exc, message):
    t = vm.CdefTimeouts()
    with pytest.raises(exc) as info:
        t.eeprom = value
    if message:
        assert str(info.value) == message
    assert t.eeprom == 20000


def test_settings_properties():
    s = vm.CdefSettings()
    assert isinstance(s.timeouts, vm.CdefTimeouts) and s.always_release_gil == 0
    assert vm.CdefSettings.__new__(vm.CdefSettings).timeouts is None
    with pytest.raises(TypeError) as info:
        s.timeouts = 5
    assert str(info.value) == "Cannot convert int to velmora.velmora.CdefTimeouts"
    del s.timeouts
    assert s.timeouts is None
    with pytest.raises(NotImplementedError, match="^__del__$"):
        del s.always_release_gil
    with pytest.raises(NotImplementedError, match="^__del__$"):
        del vm.CdefTimeouts().ret
    with pytest.raises(TypeError):
        vm.CdefSettings(1)


def test_settings_pickle_only_without_timeouts():
    s = vm.CdefSettings()
    with pytest.raises(TypeError):
        pickle.dumps(s)
    s.timeouts = None
    s.always_release_gil = 1
    copy = pickle.loads(pickle.dumps(s))
    assert type(copy) is vm.CdefSettings
    assert copy.always_release_gil == 1 and copy.timeouts is None
