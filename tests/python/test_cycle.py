"""velmora.Cycle: the process data cycle in a native thread, next to Python
threads that write outputs, read inputs, talk to mailboxes, keep the
interpreter busy, stop it and close the master under it."""
import os
import random
import subprocess
import sys
import threading
import time

import pytest

import velmora
from velmora import sim
from velmora.velmora import _cycle

# A terminal with 512 output bytes on one sync manager and two input sync
# managers of 256 bytes each. In the counter input mode both input areas
# carry the same count (in their first 8 bytes), which steps after every
# cycle that read them: an input image made of two cycles shows two
# different counts. The images are large so that a copy that is not made
# under the exchange's lock would often be caught halfway.
OUT, IN = 512, 256
WIDE = {
    "sii": {
        "sync_managers": [
            dict(start=0x1000, length=OUT, control=0x04, enable=1, type=3),  # no watchdog trigger
            dict(start=0x1400, length=IN, control=0x00, enable=1, type=4),
            dict(start=0x1600, length=IN, control=0x00, enable=1, type=4),
        ],
        "pdos": [
            dict(index=0x1600, inputs=False, sm=0, fixed=True, entries=[[0x7000, k, 64] for k in range(1, OUT // 8 + 1)]),
            dict(index=0x1A00, inputs=True, sm=1, fixed=True, entries=[[0x6000, k, 64] for k in range(1, IN // 8 + 1)]),
            dict(index=0x1A01, inputs=True, sm=2, fixed=True, entries=[[0x6010, k, 64] for k in range(1, IN // 8 + 1)]),
        ],
    },
    "inputs": {"mode": "counter"},
}
WORD = {"index": 0x2004, "name": "Word", "type": "u32", "access": "rw", "value": 0x44434241}


def to_op(m, overlap=False):
    if overlap:
        m.config_overlap_map()
    else:
        m.config_map()
    assert m.state_check(velmora.SAFEOP_STATE, 500_000) == velmora.SAFEOP_STATE
    (m.send_overlap_processdata if overlap else m.send_processdata)()
    m.receive_processdata(2000)
    m.state = velmora.OP_STATE
    m.write_state()
    assert m.state_check(velmora.OP_STATE, 500_000) == velmora.OP_STATE


@pytest.fixture
def wide(open_master):
    """A master in OP with two WIDE terminals."""
    m, seg = open_master("el2004", "el2004", s0=WIDE, s1=WIDE)
    assert m.config_init() == 2
    to_op(m)
    return m, seg


def wait_for(condition, timeout=2.0):
    end = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < end, "timed out"
        time.sleep(0.002)


# ---- consistency ----

def test_outputs_written_at_random_moments_reach_the_slave_whole(wide):
    """A writer thread puts images of equal bytes at random moments; the
    slave, sampled as often as possible, only ever applies whole images."""
    m, seg = wide
    stop = threading.Event()
    written = []
    images = [bytes([k]) * OUT for k in range(256)]

    def writer():
        r = random.Random(5)
        k = 0
        while not stop.is_set():
            k = k % 255 + 1
            m.slaves[0].output = images[k]
            written.append(k)
            if r.random() < 0.01:
                time.sleep(r.uniform(0, 300e-6))

    seen = set()
    saved = sys.getswitchinterval()
    # Writer and sampler take turns every few microseconds, so that an image
    # a cycle tore is sampled before the next cycle replaces it.
    sys.setswitchinterval(2e-5)
    with velmora.Cycle(m, period_us=200) as cycle:
        t = threading.Thread(target=writer)
        t.start()
        try:
            end = time.monotonic() + 1.0
            while time.monotonic() < end:
                out = seg.slaves[0].outputs(0)
                assert out == out[:1] * OUT, f"a slave applied half of one write: {out.hex()}"
                seen.add(out[0])
        finally:
            stop.set()
            t.join()
            sys.setswitchinterval(saved)
        last = written[-1]
        try:
            wait_for(lambda: seg.slaves[0].outputs(0) == images[last])
        except AssertionError:
            shown = seg.slaves[0].outputs(0)
            raise AssertionError(f"the last image ({last}) did not reach the slave, which shows "
                                 f"{shown[:4].hex()}..{shown[-4:].hex()} in state {seg.slaves[0].state}; "
                                 f"running {cycle.running}, {cycle.stats}") from None
        assert seg.slaves[0].state == velmora.OP_STATE
        assert cycle.stats["cycles"] > 100
    assert len(seen) > 20, "the outputs changed while the cycle ran"


def test_output_written_while_a_cycle_is_on_the_wire_is_sent_by_the_next_cycle(wide):
    """The cycle thread waits for its answer without the cycle lock, so an
    image may be written after its send and before its receive: the answer,
    which carries the image sent before, does not put that one back."""
    m, seg = wide
    before, written = bytes([1]) * OUT, bytes([2]) * OUT
    m.slaves[0].output = before
    m.send_processdata()
    m.slaves[0].output = written
    assert m.receive_processdata(2000) == m.expected_wkc
    assert m.slaves[0].output == written

    def exchanged():
        m.send_processdata()
        m.receive_processdata(2000)
        return seg.slaves[0].outputs(0) == written

    wait_for(exchanged)


def test_overlapping_map_cycles_with_overlap(open_master):
    m, seg = open_master("el2004", "el2004", s0=WIDE, s1=WIDE)
    assert m.config_init() == 2
    to_op(m, overlap=True)
    m.slaves[1].output = bytes(range(256)) * (OUT // 256)
    with velmora.Cycle(m, period_us=500, overlap=True) as cycle:
        wait_for(lambda: cycle.stats["cycles"] > 20)
        data = m.slaves[1].input
        stats = cycle.stats
    assert stats["wkc"] == m.expected_wkc and stats["lost"] == stats["wkc_mismatch"] == 0
    assert data[:8] == data[IN:IN + 8] and int.from_bytes(data[:8], "little") > 10
    assert seg.slaves[1].outputs(0) == bytes(range(256)) * (OUT // 256)


def test_inputs_read_at_random_moments_come_from_one_cycle(wide):
    """Both input areas of a slave carry the cycle's count: a read that
    mixed two cycles would show two counts. The count also never goes back
    and keeps up with the cycles."""
    m, seg = wide
    with velmora.Cycle(m, period_us=200) as cycle:
        previous = 0
        samples = 0
        end = time.monotonic() + 1.0
        while time.monotonic() < end:
            for s in m.slaves:
                data = s.input
                first, second = int.from_bytes(data[:8], "little"), int.from_bytes(data[IN:IN + 8], "little")
                assert first == second, f"inputs of two cycles in one image: {data.hex()}"
            assert first >= previous
            previous = first
            samples += 1
        # One more look, between two counts of the cycles, so that however
        # long this thread waits for its turn the count is bracketed.
        before = cycle.stats["cycles"]
        count = int.from_bytes(m.slaves[0].input[:8], "little")
        after = cycle.stats["cycles"]
    assert samples > 100
    assert count >= previous
    assert before - 5 <= count <= after + 5, (before, count, after)


# ---- timing and counting ----

def test_cycles_go_on_while_python_holds_the_interpreter_lock(wide):
    """One C call that keeps the interpreter lock for a few hundred ms (no
    Python thread could run meanwhile): the cycle thread does not need it."""
    m, _ = wide
    with velmora.Cycle(m, period_us=1000) as cycle:
        time.sleep(0.05)
        before = cycle.stats["cycles"]
        t0 = time.monotonic()
        sum(range(20_000_000))  # holds the interpreter lock throughout
        held = time.monotonic() - t0
        during = cycle.stats["cycles"] - before
    assert held > 0.1
    assert during >= 0.5 * held * 1000, f"{during} cycles in {held * 1000:.0f} ms"


def test_cycles_go_on_while_other_threads_spin_and_allocate(wide):
    m, _ = wide
    stop = threading.Event()

    def spin():
        x = 0
        while not stop.is_set():
            x = (x * 31 + 7) % 1000003

    def churn():
        while not stop.is_set():
            junk = [{"k": [i] * 10} for i in range(2000)]
            junk.append(junk)  # a reference cycle: work for the collector

    workers = [threading.Thread(target=f) for f in (spin, churn)]
    for w in workers:
        w.start()
    try:
        with velmora.Cycle(m, period_us=1000) as cycle:
            time.sleep(0.5)
            stats = cycle.stats
    finally:
        stop.set()
        for w in workers:
            w.join()
    assert stats["cycles"] >= 250
    assert stats["lost"] == 0 and stats["wkc_mismatch"] == 0
    assert stats["wkc"] == m.expected_wkc


@pytest.mark.parametrize("fault, lost, mismatched", [
    ("five answers dropped", 5, 0),
    ("a slave silent", 0, None),  # None: more than a few
])
def test_lost_answers_and_short_working_counters_are_counted_apart(wide, fault, lost, mismatched):
    m, seg = wide
    with velmora.Cycle(m, period_us=1000) as cycle:
        wait_for(lambda: cycle.stats["cycles"] > 20)
        cycle.reset_stats()
        wait_for(lambda: cycle.stats["cycles"] < 20)
        if fault == "five answers dropped":
            for _ in range(5):  # each in a cycle of its own (a cycle sends two frames here)
                seg.drop_next(1)
                time.sleep(0.01)
        else:
            seg.slaves[1].silent = True
        time.sleep(0.2)
        stats = cycle.stats
    assert stats["lost"] == lost
    if mismatched is None:
        assert stats["wkc_mismatch"] >= 50
        assert stats["wkc"] < stats["expected_wkc"] == m.expected_wkc
    else:
        assert stats["wkc_mismatch"] == mismatched


def test_stats_report_the_period_error_from_the_cycle_thread(wide):
    m, _ = wide
    with velmora.Cycle(m, period_us=2000) as cycle:
        time.sleep(0.05)
        # Counted between two looks at the figures, so that the time the
        # thread took to start does not count as periods gone by.
        t0, first = time.monotonic(), cycle.stats
        time.sleep(0.3)
        stats = cycle.stats
        periods = (time.monotonic() - t0) / 0.002
    errors = stats["period_error_us"]
    assert set(errors) == {"median", "p99", "p999", "max"}
    assert 0 <= errors["median"] <= errors["p99"] <= errors["p999"] <= errors["max"]
    # A 2 ms cycle woken to the microsecond: even on a loaded machine most
    # periods are far closer than a whole period.
    assert errors["median"] < 1000
    # Every period went by as a cycle, or as one skipped after a late cycle.
    counted = (stats["cycles"] + stats["overruns"]) - (first["cycles"] + first["overruns"])
    assert abs(counted - periods) <= 0.1 * periods + 2, (counted, periods)
    final = cycle.stats
    assert final["cycles"] >= stats["cycles"]
    time.sleep(0.01)
    assert cycle.stats == final, "after stop the figures stay"


# ---- callbacks ----

def test_callback_runs_every_n_cycles_in_a_python_thread_and_a_slow_one_delays_only_itself(wide):
    m, _ = wide
    calls = []

    def slow(cycle):
        calls.append((threading.current_thread().name, cycle.stats["cycles"]))
        time.sleep(0.05)  # fifty periods

    with velmora.Cycle(m, period_us=1000, callback=slow, every=10) as cycle:
        time.sleep(0.5)
        cycles = cycle.stats["cycles"]
    assert cycles >= 250, "the cycle did not wait for the callback"
    assert 3 <= len(calls) <= 12
    assert {name for name, _ in calls} == {"velmora.Cycle callback"}
    assert all(n >= 10 for _, n in calls)


@pytest.mark.filterwarnings("ignore::pytest.PytestUnhandledThreadExceptionWarning")
def test_a_callback_that_raises_is_not_called_again_and_the_cycle_goes_on(wide):
    m, _ = wide
    calls = []

    def failing(cycle):
        calls.append(1)
        raise KeyError("boom")

    with velmora.Cycle(m, period_us=500, callback=failing, every=2) as cycle:
        wait_for(lambda: cycle.callback_error is not None)
        before = cycle.stats["cycles"]
        time.sleep(0.05)
        assert cycle.stats["cycles"] > before
    assert calls == [1]
    assert isinstance(cycle.callback_error, KeyError)


def test_callback_may_stop_its_own_cycle(wide):
    m, _ = wide
    seen = []

    def stop(cycle):
        seen.append(cycle.stats["cycles"])
        cycle.stop()

    with velmora.Cycle(m, period_us=500, callback=stop, every=5) as cycle:
        wait_for(lambda: not cycle.running)
    # The first call stops it (how many cycles went by until the callback
    # thread got its turn depends on the machine's load).
    assert len(seen) == 1 and seen[0] >= 5
    assert cycle.stats["cycles"] >= seen[0]


# ---- other threads on the master ----

def test_mailbox_and_state_traffic_from_other_threads_interleaves_with_the_cycle(open_master):
    m, seg = open_master("akd", "el2004", s0={"objects": [WORD], "foe": {"files": {"fw.bin": bytes(range(256)) * 8}}},
                         s1=WIDE)
    assert m.config_init() == 2
    to_op(m)
    failures = []
    end = time.monotonic() + 0.4

    def mailbox():
        try:
            while time.monotonic() < end:
                assert m.slaves[0].sdo_read(0x2004, 0, release_gil=True) == b"ABCD"
                assert m.slaves[0].foe_read("fw.bin", 0, 4096, release_gil=True) == bytes(range(256)) * 8
        except Exception as e:  # anything is a fault
            failures.append(e)

    def states():
        try:
            while time.monotonic() < end:
                assert m.read_state() == velmora.OP_STATE
                assert m.state_check(velmora.OP_STATE, 50_000) == velmora.OP_STATE
        except Exception as e:
            failures.append(e)

    # A frame the cycle does not get back within 20 ms is not late, it is lost.
    with velmora.Cycle(m, period_us=1000, timeout_us=20_000) as cycle:
        threads = [threading.Thread(target=f) for f in (mailbox, mailbox, states)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        stats = cycle.stats
    assert failures == []
    assert stats["cycles"] > 100
    assert stats["lost"] == 0 and stats["wkc_mismatch"] == 0, "the mailbox threads took none of the cycle's frames"


@pytest.mark.parametrize("call", [
    lambda m: m.send_processdata(),
    lambda m: m.send_overlap_processdata(),
    lambda m: m.receive_processdata(2000),
    lambda m: m.config_init(),
    lambda m: m.config_map(),
    lambda m: m.config_overlap_map(),
    lambda m: m.config_dc(),
    lambda m: m.open("vnet-none"),
], ids=["send", "send_overlap", "receive", "config_init", "config_map", "config_overlap_map", "config_dc", "open"])
def test_process_data_methods_and_table_rebuilds_refuse_while_the_cycle_runs(wide, call):
    m, _ = wide
    with velmora.Cycle(m, period_us=1000):
        with pytest.raises(RuntimeError, match="a velmora.Cycle runs on this master"):
            call(m)
    m.send_processdata()
    assert m.receive_processdata(2000) == m.expected_wkc


# ---- stopping ----

@pytest.mark.parametrize("how", ["stop", "close", "close from another thread"])
def test_stop_or_close_while_running_ends_the_thread_and_sends_nothing_more(wide, how):
    m, seg = wide
    cycle = velmora.Cycle(m, period_us=200, callback=lambda c: None, every=1).start()
    wait_for(lambda: cycle.stats["cycles"] > 50)
    if how == "stop":
        cycle.stop()
    elif how == "close":
        m.close()
    else:
        t = threading.Thread(target=m.close)
        t.start()
        t.join()
    assert not cycle.running
    frames = seg.stats()["frames_in"]
    time.sleep(0.05)
    assert seg.stats()["frames_in"] == frames, "no frame after the cycle ended"
    cycles = cycle.stats["cycles"]
    cycle.stop()  # again: nothing happens
    assert cycle.stats["cycles"] == cycles
    if how != "stop":
        m.open(seg.adapter_name())
    # The master takes a new cycle afterwards.
    with velmora.Cycle(m, period_us=500) as again:
        wait_for(lambda: again.stats["cycles"] > 5)
        assert again.stats["wkc"] == m.expected_wkc
    assert cycle.stats["cycles"] == cycles, "the old cycle keeps its own figures"


def test_a_second_cycle_on_a_running_master_is_refused(wide):
    m, _ = wide
    with velmora.Cycle(m, period_us=1000) as first:
        second = velmora.Cycle(m, period_us=1000)
        with pytest.raises(RuntimeError, match="runs on this master already"):
            second.start()
        assert first.running and not second.running


# ---- refusals ----

@pytest.mark.parametrize("settings, error, message", [
    ({"period_us": 0}, ValueError, "period_us must be positive"),
    ({"period_us": float("nan")}, ValueError, "period_us must be positive"),
    ({"period_us": 9223372000000000}, ValueError, "at most 60000000"),
    ({"period_us": float("inf")}, ValueError, "at most 60000000"),
    ({"offset_ns": 2 ** 62, "dc": True}, ValueError, "within 60 s either way"),
    ({"shift_ns": -(2 ** 62)}, ValueError, "within 60 s either way"),
    ({"every": 0, "callback": print}, ValueError, "every must be at least 1"),
    ({"priority": 100}, ValueError, "SCHED_FIFO priorities are 1"),
    ({"cpu": 4096}, ValueError, "cpu 4096: not a CPU this process may run on"),
    ({"dc": True}, RuntimeError, "call config_dc first"),
])
def test_settings_the_cycle_cannot_run_with_are_refused(wide, settings, error, message):
    m, _ = wide
    with pytest.raises(error, match=message):
        velmora.Cycle(m, **settings).start()
    assert not velmora.Cycle(m).running


@pytest.mark.parametrize("timeout", [float("nan"), 1e300, -1e300, float("inf")])
def test_waiting_for_a_notice_takes_any_number_and_refuses_nan(wide, timeout):
    m, _ = wide
    # The native cycle alone, notifying every cycle, with no other thread
    # that takes its notices.
    _cycle.start(m, 1_000_000, every=1)
    try:
        if timeout != timeout:
            with pytest.raises(ValueError, match="timeout_s must be a number"):
                _cycle.wait_notice(m, timeout)
        else:
            # A notice comes within the first cycles: a huge or endless
            # timeout returns with it.
            assert _cycle.wait_notice(m, timeout) >= 1
    finally:
        _cycle.stop(m)


def test_the_overlapping_cycle_needs_the_overlapping_layout(wide):
    m, _ = wide
    with pytest.raises(RuntimeError, match="the IO map holds the layout of config_map"):
        velmora.Cycle(m, overlap=True).start()
    assert not velmora.Cycle(m).running


def test_a_master_without_process_data_or_closed_is_refused(open_master):
    m, _ = open_master("el2004")
    assert m.config_init() == 1
    with pytest.raises(RuntimeError, match="call config_map first"):
        velmora.Cycle(m).start()
    m.close()
    with pytest.raises(velmora.NetworkInterfaceNotOpenError):
        velmora.Cycle(m).start()


_REFUSED_PRIORITY = """
import os, resource, sys
import velmora
from velmora import sim
seg = sim.Segment([sim.Slave.from_image("el2004")])
m = velmora.Master()
m.open(seg.attach())
m.config_init()
m.config_map()
resource.setrlimit(resource.RLIMIT_RTPRIO, (0, 0))
if os.geteuid() == 0:
    os.setuid(65534)  # nobody: no CAP_SYS_NICE left
try:
    velmora.Cycle(m, priority=50).start()
except PermissionError as e:
    print(e)
"""


def test_sched_fifo_without_permission_says_what_is_missing():
    out = subprocess.run([sys.executable, "-c", _REFUSED_PRIORITY], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.startswith("SCHED_FIFO refused: needs root or CAP_SYS_NICE"), out.stdout


def test_sched_fifo_and_a_cpu_where_the_system_allows_them(wide):
    m, _ = wide
    cpu = sorted(os.sched_getaffinity(0))[-1]
    try:
        cycle = velmora.Cycle(m, period_us=1000, priority=10, cpu=cpu).start()
    except PermissionError as e:  # not root, or no real-time budget here
        assert str(e).startswith("SCHED_FIFO refused")
        cycle = velmora.Cycle(m, period_us=1000, cpu=cpu).start()
    try:
        wait_for(lambda: cycle.stats["cycles"] > 20)
        assert cycle.stats["wkc"] == m.expected_wkc
    finally:
        cycle.stop()


# ---- distributed clocks ----

def test_dc_cycle_brings_its_frames_to_the_chosen_offset_from_sync0(segment_factory):
    seg = segment_factory(*["el2262"] * 3)
    m = velmora.Master()
    m.open(seg.adapter_name())
    try:
        assert m.config_init() == 3
        m.config_map()
        assert m.config_dc() == 1
        errors = []
        with velmora.Cycle(m, period_us=1000, dc=True, offset_ns=-200_000,
                           callback=lambda c: errors.append(c.stats["dc_error_ns"]), every=10) as cycle:
            deadline = time.monotonic() + 10
            while len(errors) < 100 and time.monotonic() < deadline:  # 1000 cycles
                time.sleep(0.05)
        stats = cycle.stats
        assert stats["lost"] == 0
        settled = sorted(abs(e) for e in errors[len(errors) // 2:])
        assert len(settled) >= 50
        # The phase starts anywhere in the cycle (up to 500 us off); settled,
        # it is off by the wake-up jitter of the machine only, which a loaded
        # machine shows in the cycle's own period error.
        jitter_ns = 2_000 * stats["period_error_us"]["median"]
        assert settled[len(settled) // 2] < 50_000 + jitter_ns, (settled, stats["period_error_us"])
    finally:
        m.close()
