"""Fixtures shared by the Python tests: virtual segments and masters on them."""
import os
import subprocess
import sys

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
def sigint_after():
    """Sends SIGINT to this process after `seconds`, from another process
    (as Ctrl-C comes: a thread of this process could not run while a call
    holds the interpreter lock). A signal still to come when the test ends
    is called off, so that it cannot hit the test run."""
    killers = []

    def schedule(seconds):
        killers.append(subprocess.Popen(["sh", "-c", f"sleep {seconds}; kill -INT {os.getpid()}"]))

    yield schedule
    for killer in killers:
        if killer.poll() is None:
            killer.kill()
        killer.wait()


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


@pytest.fixture
def served_segment():
    """Serves a network file with `python -m velmora.sim serve` on one end of
    a fresh veth pair (skips when the kernel refuses one): call it with the
    file's path; it returns (the master's end, the server process). The
    server binds its socket in its own time: poll until it answers."""
    made = []

    def serve(network, prefix="vt"):
        master_end = f"{prefix}m{os.getpid() % 100000}{len(made)}"
        segment_end = f"{prefix}s{os.getpid() % 100000}{len(made)}"
        add = subprocess.run(["ip", "link", "add", master_end, "type", "veth", "peer", "name", segment_end],
                             capture_output=True, text=True)
        if add.returncode != 0:
            pytest.skip(f"the kernel refused a veth pair: {add.stderr.strip()}")
        made.append([master_end, None])
        for name in (master_end, segment_end):
            subprocess.run(["ip", "link", "set", name, "up"], check=True)
        server = subprocess.Popen([sys.executable, "-m", "velmora.sim", "serve", "--iface", segment_end, str(network)],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        made[-1][1] = server
        # The served segment stands for hardware, which the machine's other
        # work does not hold up: a real-time priority where the system
        # allows it (the server waits in poll(), it never spins).
        try:
            os.sched_setscheduler(server.pid, os.SCHED_FIFO, os.sched_param(20))
        except (PermissionError, ProcessLookupError, AttributeError):
            pass
        return master_end, server

    yield serve
    for master_end, server in made:
        if server is not None:
            server.terminate()
            try:
                server.wait(timeout=5)
            except subprocess.TimeoutExpired:
                server.kill()
                server.wait()
        subprocess.run(["ip", "link", "del", master_end], capture_output=True)


@pytest.fixture
def bring_to_op():
    """A function that, after config_map, waits for SAFE-OP and then asks for
    OP while cycling, as devices with firmware need; it returns the state
    reached."""
    return _bring_to_op


def _bring_to_op(master, safe_op_timeout_us=500_000, receive_us=2000):
    master.state_check(velmora.SAFEOP_STATE, safe_op_timeout_us)
    master.state = velmora.OP_STATE
    master.write_state()
    for _ in range(200):
        master.send_processdata()
        master.receive_processdata(receive_us)
        if master.state_check(velmora.OP_STATE, 5000) == velmora.OP_STATE:
            break
    return master.state_check(velmora.OP_STATE, 50_000)
