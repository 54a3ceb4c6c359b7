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
