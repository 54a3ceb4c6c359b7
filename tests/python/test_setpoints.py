"""Setpoint channels of the native cycle: values the cycle thread writes
into the IO map every cycle (held, streamed from a queue, or sampled from a
jerk-limited move), checked at the slave that receives them."""
import array
import struct
import time

import pytest

import velmora
from velmora.velmora import _cycle

from test_cycle import to_op, wait_for, WIDE


@pytest.fixture
def line(open_master):
    """A master in OP with one terminal of 512 output bytes."""
    m, seg = open_master("el2004", s0=WIDE)
    assert m.config_init() == 1
    to_op(m)
    return m, seg


def at_slave(seg, offset, fmt="<i"):
    return struct.unpack_from(fmt, seg.slaves[0].outputs(0), offset)[0]


def test_a_held_value_and_a_stream_reach_the_slave_and_the_stream_ends_on_its_last_value(line):
    m, seg = line
    base = _cycle.image_offsets(m, 0).outputs
    assert base >= 0
    held = _cycle.channel_open(m, base + 8, 2, -1234)
    streamed = _cycle.channel_open(m, base + 16, 4, 0)
    with velmora.Cycle(m, period_us=500):
        wait_for(lambda: at_slave(seg, 8, "<h") == -1234)
        assert _cycle.channel_push(m, streamed, array.array("i", range(1, 201))) == 200
        wait_for(lambda: _cycle.channel_info(m, streamed).underruns > 10)
        info = _cycle.channel_info(m, streamed)
        assert (info.mode, info.value, info.queued) == ("stream", 200, 0)
        assert at_slave(seg, 16) == 200
        _cycle.channel_hold(m, held, 77)
        wait_for(lambda: at_slave(seg, 8, "<h") == 77)
        assert _cycle.channel_info(m, held).written > 0


@pytest.mark.parametrize("values, expected", [
    (array.array("i", [1, -2, 3]), [1, -2, 3]),
    (array.array("h", [-5, 6]), [-5, 6]),
    (array.array("q", [2**40, -2**40]), [2**31 - 1, -2**31]),  # clamped to 32 bits
    (array.array("d", [1.4, -2.6, 1e20]), [1, -3, 2**31 - 1]),  # rounded, clamped
    (memoryview(array.array("I", [7, 8])), [7, 8]),
    (bytearray(b"\x01\xff"), [1, 255]),
], ids=["i32", "i16", "i64", "double", "memoryview", "bytes"])
def test_setpoints_come_from_any_buffer_of_numbers(line, values, expected):
    m, _ = line
    base = _cycle.image_offsets(m, 0).outputs
    ch = _cycle.channel_open(m, base, 4)
    assert _cycle.channel_push(m, ch, values) == len(expected)
    assert _cycle.channel_info(m, ch).queued == len(expected)
    with velmora.Cycle(m, period_us=500):
        wait_for(lambda: _cycle.channel_info(m, ch).queued == 0)
    assert _cycle.channel_info(m, ch).value == expected[-1]


@pytest.mark.parametrize("values, error", [
    ([1, 2, 3], TypeError),
    (array.array("d", [1.0, float("nan")]), ValueError),
    (memoryview(bytes(8)).cast("B", (2, 4)), ValueError),
])
def test_what_is_not_a_buffer_of_numbers_is_refused_before_anything_is_queued(line, values, error):
    m, _ = line
    ch = _cycle.channel_open(m, _cycle.image_offsets(m, 0).outputs, 4)
    with pytest.raises(error):
        _cycle.channel_push(m, ch, values)
    assert _cycle.channel_info(m, ch).queued == 0


def test_a_coordinated_move_ends_at_its_targets_in_the_same_cycle(line):
    m, seg = line
    base = _cycle.image_offsets(m, 0).outputs
    x = _cycle.channel_open(m, base, 4, 0)
    y = _cycle.channel_open(m, base + 4, 4, 5000)
    with velmora.Cycle(m, period_us=500):
        t0 = time.monotonic()
        move = _cycle.move(m, [x, y], [200_000, -3000], [1e6, 1e6], [1e7, 1e7], [1e9, 1e9])
        assert _cycle.move_state(m, move) == "running"
        while _cycle.move_state(m, move) == "running":
            _cycle.wait_moves(m, 0.01)
            assert time.monotonic() - t0 < 5
        assert _cycle.move_state(m, move) == "done"
        # The moves ended together: both channels report it as their last move
        # and hold their targets.
        for ch, target in ((x, 200_000), (y, -3000)):
            info = _cycle.channel_info(m, ch)
            assert (info.mode, info.value, info.move) == ("hold", target, move)
            assert info.move_cycle == info.move_cycles > 0
        wait_for(lambda: (at_slave(seg, 0), at_slave(seg, 4)) == (200_000, -3000))


def test_a_move_ends_cancelled_when_the_cycle_stops_and_needs_a_cycle_to_start(line):
    m, _ = line
    ch = _cycle.channel_open(m, _cycle.image_offsets(m, 0).outputs, 4, 0)
    with pytest.raises(RuntimeError, match="start a velmora.Cycle"):
        _cycle.move(m, [ch], [1000], [1], [1], [1])
    cycle = velmora.Cycle(m, period_us=500).start()
    move = _cycle.move(m, [ch], [10**9], [1e3], [1e3], [1e3])  # hours long
    wait_for(lambda: _cycle.channel_info(m, ch).mode == "profile")
    cycle.stop()
    assert _cycle.move_state(m, move) == "cancelled"
    assert _cycle.channel_info(m, ch).mode == "hold"


@pytest.mark.parametrize("call, error, message", [
    (lambda m, ch: _cycle.channel_open(m, 4095, 2), ValueError, "does not lie in the IO map"),
    (lambda m, ch: _cycle.channel_open(m, -1, 2), ValueError, "does not lie in the IO map"),
    (lambda m, ch: _cycle.channel_open(m, 0, 3), ValueError, "1, 2 or 4 bytes"),
    (lambda m, ch: _cycle.channel_open(m, 0, 2, 40000), ValueError, "does not fit"),
    (lambda m, ch: _cycle.channel_hold(m, ch + 1, 0), ValueError, "no open setpoint channel"),
    (lambda m, ch: _cycle.move(m, [ch, ch], [1, 1], [1, 1], [1, 1], [1, 1]), ValueError, "named twice"),
    (lambda m, ch: _cycle.move(m, [ch], [1], [0], [1], [1]), ValueError, "positive finite"),
    (lambda m, ch: _cycle.move(m, [ch], [2**31], [1], [1], [1]), ValueError, "does not fit"),
    (lambda m, ch: _cycle.move(m, [ch], [1, 2], [1], [1], [1]), ValueError, "one target"),
])
def test_channels_and_moves_it_cannot_run_are_refused_with_the_reason(line, call, error, message):
    m, _ = line
    ch = _cycle.channel_open(m, 0, 4)
    with velmora.Cycle(m, period_us=1000):
        with pytest.raises(error, match=message):
            call(m, ch)


def test_a_new_mapping_closes_the_channels_and_all_sixteen_may_be_open(line):
    m, _ = line
    channels = [_cycle.channel_open(m, 4 * k, 4) for k in range(16)]
    assert sorted(channels) == list(range(16))
    with pytest.raises(RuntimeError, match="all 16"):
        _cycle.channel_open(m, 0, 4)
    m.config_map()
    with pytest.raises(ValueError, match="no open setpoint channel"):
        _cycle.channel_info(m, channels[0])
    assert _cycle.channel_open(m, 0, 4) == 0
