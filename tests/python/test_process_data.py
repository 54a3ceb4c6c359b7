"""config_map, the cyclic exchange and the configuration callbacks."""
import logging

import pytest

from velmora import velmora as vm

TERMINALS = ("ek1100", "el2004", "el2828", "el2889")


def mapped(open_master, *devices, overlap=False):
    m, seg = open_master(*devices)
    assert m.config_init() == len(devices)
    size = m.config_overlap_map() if overlap else m.config_map()
    return m, seg, size


def to_op(m, overlap=False):
    m.state = vm.SAFEOP_STATE
    m.write_state()
    assert m.state_check(vm.SAFEOP_STATE, 200000) == vm.SAFEOP_STATE
    (m.send_overlap_processdata if overlap else m.send_processdata)()
    m.receive_processdata(20000)
    m.state = vm.OP_STATE
    m.write_state()
    assert m.state_check(vm.OP_STATE, 200000) == vm.OP_STATE


def test_terminals_map_to_the_sizes_of_their_pdo_categories(open_master):
    m, _, size = mapped(open_master, *TERMINALS)
    # EL2004: 4 bits (shares byte 0), EL2828: 1 byte, EL2889: 2 bytes.
    assert size == 4
    assert [len(s.output) for s in m.slaves] == [0, 1, 1, 2]
    assert [s.input for s in m.slaves] == [b""] * 4
    assert m.expected_wkc == 3 * 2


def test_cycle_reaches_op_and_counts_every_slave(open_master):
    m, _, _ = mapped(open_master, *TERMINALS)
    to_op(m)
    for _ in range(5):
        assert m.send_processdata() == 1
        assert m.receive_processdata(timeout=20000) == m.expected_wkc


def test_outputs_written_in_python_reach_the_slaves(open_master):
    m, seg, _ = mapped(open_master, *TERMINALS)
    to_op(m)
    m.slaves[2].output = b"\x81"
    m.slaves[3].output = b"\x34\x12"
    m.send_processdata()
    m.receive_processdata(20000)
    assert m.slaves[3].output == b"\x34\x12"
    wire = seg.wire_order()
    assert wire[2].read(0x0F00, 1) == b"\x81"
    assert wire[3].read(0x0F00, 2) == b"\x34\x12"


def test_output_longer_than_the_slave_continues_into_the_next_bytes(open_master):
    m, _, size = mapped(open_master, *TERMINALS)
    m.slaves[2].output = b"\x01\x02\x03"
    assert m.slaves[3].output == b"\x02\x03"
    with pytest.raises(ValueError):
        m.slaves[2].output = bytes(4096)


def test_mapping_logs_the_size(open_master, caplog):
    m, _ = open_master(*TERMINALS)
    m.config_init()
    with caplog.at_level(logging.DEBUG, logger="velmora.velmora"):
        size = m.config_map()
    assert f"io map size: {size}" in caplog.messages


def test_config_map_before_config_init_fails_on_the_missing_slaves(open_master):
    m, _ = open_master("el2004")
    with pytest.raises(TypeError):
        m.config_map()


def test_process_data_methods_need_an_open_master():
    m = vm.Master()
    for call in (m.config_map, m.config_overlap_map, m.send_processdata,
                 m.send_overlap_processdata, m.receive_processdata):
        with pytest.raises(vm.NetworkInterfaceNotOpenError):
            call()


def test_receive_timeout_argument(open_master):
    m, _, _ = mapped(open_master, *TERMINALS)
    with pytest.raises(TypeError, match="an integer is required"):
        m.receive_processdata("1")
    with pytest.raises(OverflowError):
        m.receive_processdata(2 ** 31)


def test_lost_frames_give_minus_one(open_master):
    m, seg, _ = mapped(open_master, *TERMINALS)
    seg.drop_fraction(1.0)
    m.send_processdata()
    assert m.receive_processdata(2000) == -1
    seg.drop_fraction(0)
    m.send_processdata()
    assert m.receive_processdata(20000) > 0


def test_overlap_map(open_master):
    m, _, size = mapped(open_master, *TERMINALS, overlap=True)
    # Every slave starts on a byte boundary in the overlapping layout.
    assert [len(s.output) for s in m.slaves] == [0, 1, 1, 2]
    assert size >= 4
    to_op(m, overlap=True)
    assert m.send_overlap_processdata() == 1
    assert m.receive_processdata(20000) == m.expected_wkc


@pytest.mark.parametrize("layout", ["separate", "overlap"])
def test_an_exchange_of_the_other_layout_is_refused(open_master, layout):
    m, _, _ = mapped(open_master, *TERMINALS, overlap=layout == "overlap")
    timeout = m.sdo_read_timeout
    wrong, right = ((m.send_processdata, m.send_overlap_processdata) if layout == "overlap"
                    else (m.send_overlap_processdata, m.send_processdata))
    other = "config_overlap_map" if layout == "overlap" else "config_map"
    with pytest.raises(RuntimeError, match=f"the IO map holds the layout of {other}"):
        wrong()
    assert right() == 1
    assert m.receive_processdata(20000) > 0
    assert m.sdo_read_timeout == timeout


@pytest.mark.parametrize("remaps", [("overlap", "overlap"), ("overlap", "separate"), ("separate", "overlap")])
def test_mapping_again_gives_the_same_working_images(open_master, remaps):
    """Each mapping starts afresh: the inputs still arrive where the slave reads them."""
    m, seg = open_master("el2889", "di4")
    assert m.config_init() == 2
    m.manual_state_change = 1  # stay in PRE-OP between the mappings
    for layout in remaps:
        size = m.config_overlap_map() if layout == "overlap" else m.config_map()
        assert size > 0
    m.manual_state_change = 0
    to_op(m, overlap=remaps[-1] == "overlap")
    send = m.send_overlap_processdata if remaps[-1] == "overlap" else m.send_processdata
    seen = set()
    for _ in range(4):
        m.slaves[0].output = b"\x34\x12"
        assert send() == 1
        assert m.receive_processdata(20000) == m.expected_wkc
        seen.add(m.slaves[1].input)
    assert len(m.slaves[1].input) == 1 and len(seen) > 1, "the di4's counting inputs reach its image"
    assert seg.wire_order()[0].read(0x0F00, 2) == b"\x34\x12"


def test_send_overlap_processdata_ignores_always_release_gil(open_master):
    calls = []

    class Watching(vm.Master):
        def check_release_gil(self, release_gil):
            calls.append(release_gil)
            return 1

    _, seg = open_master(*TERMINALS)
    m = Watching()
    m.open(seg.adapter_name())
    m.config_init()
    m.config_overlap_map()
    calls.clear()
    m.send_overlap_processdata(release_gil=True)
    assert calls == []
    m.receive_processdata(20000)
    m.config_map()
    calls.clear()
    m.send_processdata()
    assert calls == [None]
    m.receive_processdata(20000)
    m.close()


# ---------------------------------------------------------------- callbacks

def test_config_func_and_setup_func(open_master):
    m, _ = open_master(*TERMINALS)
    m.config_init()
    seen = []
    slave = m.slaves[1]
    assert slave.config_func is None
    slave.config_func = lambda pos: seen.append(("config", pos))
    assert isinstance(slave.config_func, vm._CallbackData)
    assert slave.setup_func is slave.config_func
    m.slaves[2].setup_func = lambda s: seen.append(("setup", s))
    m.config_map()
    assert seen == [("config", 1), ("setup", m.slaves[2])]
    # The last assignment decides: setup_func replaces config_func.
    seen.clear()
    slave.setup_func = lambda s: seen.append(("setup-1", s.name))
    m.config_map()
    assert ("setup-1", "EL2004") in seen and ("config", 1) not in seen


def test_callback_exception_is_raised_after_the_whole_mapping(open_master):
    m, _ = open_master(*TERMINALS)
    m.config_init()
    called = []

    def broken(pos):
        called.append(pos)
        raise ValueError("bad slave")

    m.slaves[1].config_func = broken
    m.slaves[3].config_func = lambda pos: called.append(pos)
    with pytest.raises(ValueError, match="bad slave") as info:
        m.config_map()
    assert called == [1, 3], "every slave's hook ran"
    assert any(tb.name == "broken" for tb in info.traceback)
    assert m.slaves[3].output == b"\x00\x00", "the map was built"


def test_callback_cannot_be_installed_without_callback_data(open_master):
    m, _ = open_master("el2004")
    m.config_init()
    slave = m.slaves[0]
    del slave._cd
    with pytest.raises(AttributeError):
        slave.config_func = print


def test_sdo_refused_during_mapping_raises_config_map_error(segment_factory):
    from velmora import sim
    seg = sim.Segment([sim.Slave.from_image("akd", sii={"coe_details": 0x2D},
                                            mailbox={"complete_access": False})])
    seg.attach()
    try:
        m = vm.Master()
        m.open(seg.adapter_name())
        m.config_init()
        with pytest.raises(vm.ConfigMapError) as info:
            m.config_map()
        errors = info.value.error_list
        assert [type(e) for e in errors] == [vm.SdoError]
        assert errors[0].index == 0x1C00 and errors[0].slave_pos == 1
        # The map was built all the same, from single uploads.
        assert len(m.slaves[0].output) == 6 and len(m.slaves[0].input) == 6
        m.close()
    finally:
        seg.detach()


@pytest.mark.parametrize("unpadded", [False, True])
def test_sync_manager_types_of_an_unpadded_complete_access_upload_give_way_to_single_uploads(unpadded, tmp_path):
    """A drive that sends subindex 0 of a complete-access upload as one byte
    delivers the types of 0x1C00 one sync manager early, which would map its
    outputs as inputs; they contradict its SII, so the master reads them
    one by one, and the outputs reach the output sync manager."""
    from velmora import sim
    network = tmp_path / "net.toml"
    network.write_text(f"""
[[slave]]
device = "akd"
sii = {{ coe_details = 0x2D }}
mailbox = {{ complete_access_unpadded = {str(unpadded).lower()} }}
""")
    seg = sim.Segment.from_file(network)
    seg.attach()
    try:
        m = vm.Master()
        m.open(seg.adapter_name())
        assert m.config_init() == 1
        assert m.config_map() == 12
        slave = m.slaves[0]
        assert (len(slave.output), len(slave.input)) == (6, 6)
        to_op(m)
        slave.output = b"\x01\x02\x03\x04\x05\x06"
        m.send_processdata()
        m.receive_processdata(20000)
        assert seg.wire_order()[0].read(0x1100, 6) == b"\x01\x02\x03\x04\x05\x06", "SM2, the outputs"
        m.close()
    finally:
        seg.detach()


def test_a_slave_checks_fmmus_before_safe_op_only_when_its_network_entry_says_so(tmp_path):
    """A master that requests SAFE-OP before it programs the FMMUs: the
    default device checks its sync managers and follows; the one with
    check_fmmus refuses with 0x002D (no FMMU for its outputs) until they are
    programmed."""
    from velmora import sim
    network = tmp_path / "net.toml"
    network.write_text("""
[[slave]]
device = "akd"
name = "plain"

[[slave]]
device = "akd"
name = "strict"
check_fmmus = true
""")
    seg = sim.Segment.from_file(network)
    seg.attach()
    try:
        m = vm.Master()
        m.open(seg.adapter_name())
        assert m.config_init() == 2
        assert m.config_map() == 24
        # The sync managers as config_map left them, the FMMUs not active yet.
        activate = {}
        for emulated in seg.wire_order():
            for fmmu in range(8):
                at = 0x0600 + 16 * fmmu + 12
                activate[emulated.index, at] = emulated.peek(at, 1)
                emulated.write(at, b"\x00")
        m.state = vm.SAFEOP_STATE
        m.write_state()
        m.state_check(vm.SAFEOP_STATE, 200000)
        plain, strict = m.slaves
        assert plain.state_check(vm.SAFEOP_STATE, 200000) == vm.SAFEOP_STATE
        assert strict.state_check(vm.SAFEOP_STATE, 20000) == vm.PREOP_STATE
        assert (strict.state, strict.al_status) == (vm.PREOP_STATE | vm.STATE_ERROR, 0x002D)
        assert (plain.state, plain.al_status) == (vm.SAFEOP_STATE, 0)

        for (index, at), value in activate.items():
            seg.slaves[index].write(at, value)
        strict.state = vm.SAFEOP_STATE | vm.STATE_ACK
        strict.write_state()
        assert strict.state_check(vm.SAFEOP_STATE, 200000) == vm.SAFEOP_STATE
        assert strict.al_status == 0
        to_op(m)
        m.close()
    finally:
        seg.detach()


def test_disable_complete_access(open_master):
    m, _ = open_master("akd")
    m.config_init()
    slave = m.slaves[0]
    slave._disable_complete_access()
    slave._disable_complete_access()  # no traffic, no state needed
