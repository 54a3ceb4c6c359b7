"""Opening and closing masters on virtual adapters; releasing the GIL."""
import threading
import time

import pytest

import velmora
from velmora import velmora as vm


def test_virtual_adapters_are_listed(segment_factory):
    seg = segment_factory("el2004")
    names = {a.name: a.desc for a in vm.find_adapters()}
    assert seg.adapter_name() in names
    assert isinstance(names[seg.adapter_name()], bytes)


def test_open_and_close_on_a_virtual_adapter(segment_factory):
    seg = segment_factory("el2004")
    m = vm.Master()
    assert m.open(seg.adapter_name()) is None
    assert m.context_initialized == 1
    m.check_context_is_initialized()
    m.close()
    assert m.context_initialized == 0
    with pytest.raises(vm.NetworkInterfaceNotOpenError):
        m.check_context_is_initialized()
    m.open(seg.adapter_name())  # reopening after close is allowed
    assert m.context_initialized == 1
    m.close()


def test_open_context_manager_closes_only_after_a_normal_exit(segment_factory):
    name = segment_factory("el2004").adapter_name()
    with vm.open(name) as m:
        assert isinstance(m, vm.Master) and m.context_initialized == 1
    assert m.context_initialized == 0
    with pytest.raises(RuntimeError):
        with vm.open(ifname=name) as m2:
            raise RuntimeError("inside")
    assert m2.context_initialized == 1
    m2.close()


def test_reopening_an_open_master_lets_go_of_the_first_adapter(segment_factory):
    first, second = segment_factory("el2004"), segment_factory("el2004")
    m = vm.Master()
    m.open(first.adapter_name())
    m.open(second.adapter_name())
    before = first.stats()["frames_in"]
    assert m.config_init() == 1
    assert first.stats()["frames_in"] == before
    m.close()


def test_redundant_pair_of_virtual_adapters_opens(segment_factory):
    seg = segment_factory("el2004", "el2004")
    seg.set_secondary_end(1, 1)
    secondary = seg.attach(end=1)
    m = vm.Master()
    m.open(seg.adapter_name(), secondary)
    assert m.context_initialized == 1
    assert m.config_init() == 2
    m.close()


def test_process_wide_timeouts_reach_every_master(open_master):
    """A lost answer costs one `ret` window: a shorter `ret` makes it cheaper."""
    m, seg = open_master("el2004")
    t = vm.CdefTimeouts()
    saved = t.ret
    try:
        seg.drop_fraction(1.0)
        cost = {}
        for ret in (2000, 20000):
            t.ret = ret
            tries = []
            for _ in range(3):
                start = time.perf_counter()
                m.read_state()
                tries.append(time.perf_counter() - start)
            cost[ret] = min(tries)  # a loaded machine only ever adds
        # The wait lasts the window, never less, and a short window does
        # not wait out a longer one.
        assert cost[20000] >= 0.020
        assert 0.002 <= cost[2000] < 0.020, cost
    finally:
        t.ret = saved
        seg.drop_fraction(0)


@pytest.mark.parametrize("call", [
    pytest.param(lambda m: m.read_state(), id="read_state with ret -1"),
    pytest.param(lambda m: m.state_check(vm.OP_STATE, -1), id="master state_check"),
    pytest.param(lambda m: m.slaves[0].state_check(vm.OP_STATE, -1), id="slave state_check"),
    pytest.param(lambda m: m.slaves[0]._fprd(0x0130, 2, -1), id="_fprd"),
    pytest.param(lambda m: m.receive_processdata(-1), id="receive_processdata"),
])
def test_negative_timeouts_do_not_wait(open_master, call):
    """A negative timeout is no wait at all, never a wait of 71 minutes."""
    m, seg = open_master("el2004")
    assert m.config_init() == 1
    t = vm.CdefTimeouts()
    saved = t.ret
    seg.drop_fraction(1.0)
    try:
        t.ret = -1
        start = time.perf_counter()
        try:
            call(m)
        except vm.WkcError:
            pass
        assert time.perf_counter() - start < 1.0
    finally:
        t.ret = saved
        seg.drop_fraction(0)


def test_config_init_releases_the_gil_when_asked(open_master):
    # Slow EEPROMs: enumeration waits long enough for many ticks even on a loaded machine.
    m, seg = open_master("el2004", "el2004", s0={"eeprom_busy_us": 5000}, s1={"eeprom_busy_us": 5000})
    ticks = []
    stop = threading.Event()

    def ticker():
        while not stop.is_set():
            ticks.append(1)
            time.sleep(0.0005)

    for release in (False, True):
        ticks.clear()
        thread = threading.Thread(target=ticker)
        thread.start()
        time.sleep(0.002)
        n = len(ticks)
        assert m.config_init(release_gil=release) == 2
        during = len(ticks) - n
        stop.set()
        thread.join()
        stop.clear()
        if release:
            assert during > 5, "the other thread ran while enumeration waited"
        else:
            assert during <= 2, "the GIL was held"


def test_overridden_check_release_gil_decides(open_master):
    calls = []

    class MyMaster(vm.Master):
        def check_release_gil(self, release_gil):
            calls.append(release_gil)
            return 1

    _, seg = open_master("el2004")
    m = MyMaster()
    m.open(seg.adapter_name())
    assert m.config_init(release_gil=False) == 1
    assert calls == [False]
    m.close()


# The blocking methods that ask the master's check_release_gil, given a
# release_gil argument. The slave needs an object it may write.
WORD = {"index": 0x2004, "name": "Word", "type": "u32", "access": "rw", "value": 0}
BLOCKING_CALLS = {
    "config_init": lambda m, release: m.config_init(release_gil=release),
    "send_processdata": lambda m, release: m.send_processdata(release_gil=release),
    "receive_processdata": lambda m, release: m.receive_processdata(2000, release_gil=release),
    "slave sdo_read": lambda m, release: m.slaves[0].sdo_read(0x2004, 0, release_gil=release),
    "slave sdo_write": lambda m, release: m.slaves[0].sdo_write(0x2004, 0, b"ABCD", release_gil=release),
}


@pytest.mark.parametrize("call", BLOCKING_CALLS.values(), ids=BLOCKING_CALLS)
def test_overridden_check_release_gil_gets_a_tuple_as_one_argument(segment_factory, call):
    calls = []

    class MyMaster(vm.Master):
        def check_release_gil(self, release_gil):
            calls.append(release_gil)
            return 0

    seg = segment_factory("akd", s0={"objects": [WORD]})
    m = MyMaster()
    m.open(seg.adapter_name())
    try:
        assert m.config_init() == 1
        m.slaves[0].state_check(velmora.PREOP_STATE, 100000)
        calls.clear()
        call(m, (1,))
        assert calls == [(1,)]
    finally:
        m.close()
