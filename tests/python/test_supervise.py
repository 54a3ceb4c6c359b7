"""velmora.supervise: slaves that drop out of a cycling network come back."""
import time

import pytest

import velmora
from velmora.supervise import SlaveEvent, Supervisor

LINE = ("ek1100", "el2004", "di4", "el2004", "di4", "el2889", "el2262")


# An AKD whose output sync manager has the watchdog trigger enabled, as most
# drives' SII ask: its firmware leaves OP when the outputs stop coming.
WATCHED_DRIVE = {"sii": {"sync_managers": [
    dict(start=0x1800, length=1024, control=0x26, enable=1, type=1),
    dict(start=0x1C00, length=1024, control=0x22, enable=1, type=2),
    dict(start=0x1100, length=0, control=0x64, enable=1, type=3),
    dict(start=0x1140, length=0, control=0x20, enable=1, type=4),
]}}


@pytest.fixture
def cycling(open_master, bring_to_op):
    """A master with LINE and the watched drive behind it in OP, and a
    function that runs cycles with a supervisor, returning what each
    cycle's working counter was."""
    m, seg = open_master(*LINE, "akd", **{f"s{len(LINE)}": WATCHED_DRIVE})
    assert m.config_init() == len(LINE) + 1
    m.config_map()
    assert bring_to_op(m) == velmora.OP_STATE
    events = []
    supervisor = Supervisor(m, on_event=events.append, retry_s=0.01, poll_s=0.002)

    def run(seconds, during=None):
        wkcs = []
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            if during:
                during(len(wkcs))
            m.send_processdata()
            wkc = m.receive_processdata(2000)
            wkcs.append(wkc)
            supervisor.check(wkc)
            time.sleep(0.0005)
        return wkcs

    return m, seg, supervisor, events, run


def kinds(events, position=None):
    return [e.kind for e in events if position is None or e.position == position]


def test_a_power_cycled_slave_is_found_and_back_in_op_while_the_others_cycle(cycling):
    m, seg, supervisor, events, run = cycling
    full = m.expected_wkc
    # Slave 3 (an EL2004) carries outputs only: 2 of the working counter.
    wkcs = run(0.5, lambda k: k == 50 and seg.slaves[3].power_cycle())
    assert kinds(events) == ["lost", "found", "recovered"]
    assert all(e.position == 3 and e.name == m.slaves[3].name for e in events)
    assert all(isinstance(e, SlaveEvent) for e in events)
    assert [e.time for e in events] == sorted(e.time for e in events)
    assert set(wkcs) <= {full, full - 2}, "the others lost no cycle"
    assert wkcs[-1] == full and wkcs[:50] == [full] * 50
    assert seg.slaves[3].state == velmora.OP_STATE
    assert m.slaves[3].state == velmora.OP_STATE
    assert supervisor.lost == [] and supervisor.replaced == []


@pytest.mark.parametrize(
    "off, expected",
    [
        # The last slave: only it is away.
        (7, {7: ["lost", "found", "recovered"]}),
        # A slave in the middle cuts the line: the ones behind it are lost
        # too, and found at their addresses again, not restarted. The drive
        # saw no outputs meanwhile: its watchdog put it into SAFE-OP with
        # an error.
        (5, {5: ["lost", "found", "recovered"], 6: ["lost", "found", "recovered"],
             7: ["lost", "found", "error", "recovered"]}),
    ],
)
def test_a_slave_away_for_a_while_is_reported_once_and_comes_back(cycling, off, expected):
    m, seg, supervisor, events, run = cycling
    seg.slaves[off].power_off()
    run(0.2)
    assert {p: kinds(events, p) for p in expected} == {p: ["lost"] for p in expected}, \
        "retries while it is away are not events"
    assert supervisor.lost == sorted(expected)
    seg.slaves[off].power_on()
    run(0.3)
    assert {p: kinds(events, p) for p in range(len(LINE) + 1)} == \
        {p: expected.get(p, []) for p in range(len(LINE) + 1)}
    assert supervisor.lost == []
    assert str(events[0]).startswith(f"slave {min(expected)} (") and "lost" in str(events[0])


def test_two_slaves_power_cycled_together_both_come_back(cycling):
    m, seg, supervisor, events, run = cycling

    def both(k):
        if k == 20:
            seg.slaves[1].power_cycle()
            seg.slaves[5].power_cycle()

    wkcs = run(0.5, both)
    assert kinds(events, 1) == ["lost", "found", "recovered"]
    assert kinds(events, 5) == ["lost", "found", "recovered"]
    assert wkcs[-1] == m.expected_wkc


def test_all_well_costs_one_state_read_per_poll_interval(cycling, monkeypatch):
    m, seg, supervisor, events, run = cycling
    reads = []
    real = m.read_state
    monkeypatch.setattr(m, "read_state", lambda: reads.append(1) or real())
    supervisor.state_poll_s = 10.0
    run(0.1)
    assert len(reads) == 1 and events == []
    supervisor.state_poll_s = None
    reads.clear()
    run(0.1)
    assert reads == [] and events == []


def test_a_slave_whose_watchdog_expired_is_acknowledged_and_back_in_op(cycling):
    m, seg, supervisor, events, run = cycling
    time.sleep(0.25)  # no outputs for longer than the 100 ms watchdog
    run(0.3)
    assert kinds(events) == ["error", "recovered"]
    assert events[0].position == len(LINE)
    assert events[0].al_status_code == 0x001B and "watchdog" in str(events[0]).lower()
    assert events[0].state == velmora.SAFEOP_STATE | velmora.STATE_ERROR
    assert seg.slaves[len(LINE)].state == velmora.OP_STATE


def test_another_device_at_the_place_is_reported_and_left_alone(cycling):
    m, seg, supervisor, events, run = cycling
    full = m.expected_wkc
    wkcs = run(0.4, lambda k: k == 10 and seg.slaves[2].replace("el2004"))
    assert kinds(events) == ["lost", "replaced"]
    assert supervisor.replaced == [2] and supervisor.lost == []
    assert seg.slaves[2].station_address == 0, "the new device keeps no address of ours"
    assert wkcs[-1] < full
    supervisor.forget(2)
    run(0.05)
    assert kinds(events) == ["lost", "replaced"] * 2, "forgotten: supervised again"


def test_a_slow_slave_is_asked_for_op_once_and_gets_there(cycling):
    m, seg, supervisor, events, run = cycling
    drive = seg.slaves[len(LINE)]
    drive.set_state_transition_us(30_000)  # far longer than the supervisor's passes
    wkcs = run(1.0, lambda k: k == 10 and drive.power_cycle())
    assert kinds(events) == ["lost", "found", "recovered"]
    assert drive.state == velmora.OP_STATE and wkcs[-1] == m.expected_wkc
