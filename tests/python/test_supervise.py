"""velmora.supervise: slaves that drop out of a cycling network come back."""
import time

import pytest

import velmora
from velmora.supervise import SlaveEvent, Supervisor

LINE = ("ek1100", "el2004", "di4", "el2004", "di4", "el2889")


@pytest.fixture
def cycling(open_master):
    """A master with LINE in OP and a function that runs cycles with a
    supervisor, returning what each cycle's working counter was."""
    m, seg = open_master(*LINE)
    assert m.config_init() == len(LINE)
    m.config_map()
    m.state = velmora.OP_STATE
    m.write_state()
    for _ in range(20):
        m.send_processdata()
        m.receive_processdata(2000)
        if m.state_check(velmora.OP_STATE, 5000) == velmora.OP_STATE:
            break
    assert m.state_check(velmora.OP_STATE, 50000) == velmora.OP_STATE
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
        (5, {5: ["lost", "found", "recovered"]}),
        # A slave in the middle cuts the line: the one behind it is lost
        # too, and found at its address again, not restarted.
        (4, {4: ["lost", "found", "recovered"], 5: ["lost", "found", "recovered"]}),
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
    assert {p: kinds(events, p) for p in range(len(LINE))} == {p: expected.get(p, []) for p in range(len(LINE))}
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


def test_nothing_happens_while_the_working_counter_is_complete(cycling, monkeypatch):
    m, seg, supervisor, events, run = cycling
    monkeypatch.setattr(m, "read_state", lambda: pytest.fail("no state reads while all is well"))
    run(0.05)
    assert events == []
