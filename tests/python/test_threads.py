"""Several Python threads on one master: what runs side by side, what waits
for what, and closing or reopening while another thread is inside a call."""
import sys
import threading
import time

import pytest

from velmora import velmora as vm

WORD = {"index": 0x2004, "name": "Word", "type": "u32", "access": "rw", "value": 0x44434241}


def run_cycles(m, stop, counts, failures):
    """A cycle thread as applications write it: it ends when the master closes."""
    while not stop.is_set():
        try:
            m.send_processdata(release_gil=True)
            m.receive_processdata(2000, release_gil=True)
            counts.append(1)
        except vm.NetworkInterfaceNotOpenError:
            return
        except Exception as e:  # anything else is a fault
            failures.append(e)
            return


@pytest.mark.parametrize("action", ["close", "reopen"])
def test_close_or_reopen_waits_for_the_cycle_in_flight(open_master, action):
    m, seg = open_master("el2889", "el2889")
    assert m.config_init() == 2
    m.config_map()
    seg.set_delay_us(300)  # every answer keeps the cycle thread inside receive for a while
    stop, counts, failures = threading.Event(), [], []
    t = threading.Thread(target=run_cycles, args=(m, stop, counts, failures))
    t.start()
    try:
        for _ in range(20):
            time.sleep(0.005)
            if action == "close":
                m.close()
                m.open(seg.adapter_name())
            else:
                m.open(seg.adapter_name())
    finally:
        stop.set()
        t.join(10)
    assert not t.is_alive()
    assert failures == []
    assert counts, "the cycle ran between the closes"


def test_mailbox_calls_of_two_threads_keep_their_own_results_and_errors(open_master):
    """While one thread drains its errors (here: inside an emergency callback
    that keeps the interpreter lock for a while), another thread's mailbox
    call waits instead of pushing its abort into the list being drained,
    where the first thread would take it as its own."""
    m, seg = open_master("akd", "akd", s0={"objects": [WORD]}, s1={"objects": [WORD]})
    assert m.config_init() == 2
    for s in m.slaves:
        s.state_check(vm.PREOP_STATE, 500000)
    got_b = []

    def refused_read():
        try:
            m.slaves[1].sdo_read(0x5555, 3, release_gil=True)
        except vm.SdoError as e:
            got_b.append((e.slave_pos, e.index, e.abort_code))

    other = threading.Thread(target=refused_read)

    def on_emergency(e):
        other.start()  # runs until its core call lets the interpreter lock go
        end = time.perf_counter() + 0.5
        while time.perf_counter() < end:  # long enough for a whole SDO exchange
            pass

    saved = sys.getswitchinterval()
    sys.setswitchinterval(1.0)  # the callback keeps the interpreter lock while it spins
    try:
        m.slaves[0].add_emergency_callback(on_emergency)
        seg.slaves[0].emergency(0x8130, 0x11, b"")
        assert m.slaves[0].sdo_read(0x2004, 0, release_gil=True) == b"ABCD"
    finally:
        sys.setswitchinterval(saved)
    other.join(10)
    assert got_b == [(2, 0x5555, 0x06020000)]
    assert m._collect_mailbox_errors() == []


def test_process_data_keeps_running_while_another_thread_waits_for_a_mailbox(open_master):
    """A slow SDO in one thread does not stall the cycle of another."""
    m, seg = open_master("el2889", "akd", s1={"objects": [WORD], "mailbox": {"delay_us": 100000}})
    assert m.config_init() == 2
    m.config_map()
    stop, counts, failures = threading.Event(), [], []
    t = threading.Thread(target=run_cycles, args=(m, stop, counts, failures))
    t.start()
    try:
        time.sleep(0.02)
        before = len(counts)
        assert m.slaves[1].sdo_read(0x2004, 0, release_gil=True) == b"ABCD"
        during = len(counts) - before
    finally:
        stop.set()
        t.join(10)
    assert failures == []
    assert during > 10, "cycles ran while the SDO waited 100 ms for its reply"


def run_cycles_of_either_layout(m, stop, counts, failures):
    """A cycle thread that follows the layout the mappings leave: each layout
    takes its own exchange, and the other one is refused."""
    send = m.send_overlap_processdata
    while not stop.is_set():
        try:
            send(release_gil=True)
            m.receive_processdata(2000, release_gil=True)
            counts.append(1)
        except RuntimeError as e:
            if "the IO map holds the layout of" not in str(e):
                failures.append(e)
                return
            send = m.send_processdata if send == m.send_overlap_processdata else m.send_overlap_processdata
        except Exception as e:  # anything else is a fault
            failures.append(e)
            return


def test_mapping_again_under_a_running_cycle_is_safe(open_master):
    m, _ = open_master("el2889", "di4")
    assert m.config_init() == 2
    m.manual_state_change = 1
    m.config_overlap_map()
    stop, counts, failures = threading.Event(), [], []
    t = threading.Thread(target=run_cycles_of_either_layout, args=(m, stop, counts, failures))
    t.start()
    try:
        for _ in range(5):
            time.sleep(0.01)
            assert m.config_overlap_map() > 0
            assert m.config_map() > 0
    finally:
        stop.set()
        t.join(10)
    assert failures == []
