"""Fixtures shared by the Python tests: virtual segments and masters on them."""
import pytest

import velmora
from velmora import sim


def make_segment(*devices, **overrides):
    """A line of real device images; `overrides` maps "s<position>" to Slave options."""
    slaves = [sim.Slave.from_image(d, **overrides.get(f"s{i}", {})) for i, d in enumerate(devices)]
    return sim.Segment(slaves)


@pytest.fixture
def segment_factory():
    made = []

    def factory(*devices, **overrides):
        seg = make_segment(*devices, **overrides)
        seg.attach()
        made.append(seg)
        return seg

    yield factory
    for seg in made:
        seg.detach()


@pytest.fixture
def open_master(segment_factory):
    """A master opened on a fresh segment of the given devices."""
    masters = []

    def factory(*devices, **overrides):
        seg = segment_factory(*devices, **overrides)
        m = velmora.Master()
        m.open(seg.adapter_name())
        masters.append(m)
        return m, seg

    yield factory
    for m in masters:
        m.close()


@pytest.fixture
def mailbox_slave(open_master):
    """One mailbox device on a fresh master after config_init (PRE-OP):
    returns (master, its slave object, the emulated slave). Options are
    velmora.sim.Slave options, e.g. objects=[...] or mailbox={...}."""

    def factory(device="akd", **options):
        m, seg = open_master(device, s0=options)
        assert m.config_init() == 1
        if seg.slaves[0].state != velmora.PREOP_STATE:
            # Firmware takes its time; a too-small mailbox keeps it in INIT.
            m.slaves[0].state_check(velmora.PREOP_STATE, 100000)
        return m, m.slaves[0], seg.slaves[0]

    return factory
