"""Random sequences of calls on the public API against a virtual segment: a
Hypothesis rule-based state machine.

Each sequence builds a segment (the demo network, a drive with mailbox
objects and FoE files, and in some sequences a terminal whose 2304 output
bytes are more than half of the IO map), opens a master on it and then, in
an order Hypothesis chooses, opens and closes it, enumerates, maps (both
layouts), configures the clocks, requests and checks states, exchanges
process data both ways, starts and stops ``velmora.Cycle`` with random
settings, writes and reads process data images of random sizes, talks to
the mailboxes (SDO, FoE, EEPROM), power-cycles slaves and pulls cables, and
runs short bursts of such calls from a second thread beside the main one.

After every step it checks what must hold whatever came before:

- every call returned within the timeouts it was given (a call that hangs
  stops the whole run with every thread's traceback, from a watchdog);
- every error was one the API documents, and the one the situation calls
  for (``NetworkInterfaceNotOpenError`` exactly when the master is closed,
  ``RuntimeError`` from process data calls only while a cycle runs or for
  the other layout's call, ...);
- the master's own fields (SDO timeouts, flags, the slaves found, the
  expected working counter) and the process-wide timeouts changed only
  through a call that sets them;
- every slave's input and output image lies in the IO map, with the lengths
  the last mapping gave it, and an image written reads back as written.

Sanitizer reports come from running this test in the test command's
AddressSanitizer run. ``VELMORA_STATEFUL_EXAMPLES`` (and
``VELMORA_STATEFUL_STEPS``) make it a long run with fresh random sequences:
see the README's section on fuzzing.
"""
import collections
import faulthandler
import math
import os
import subprocess
import sys
import threading
import time

import pytest

hypothesis = pytest.importorskip("hypothesis")
from hypothesis import HealthCheck, settings  # noqa: E402
from hypothesis import strategies as st  # noqa: E402
from hypothesis.stateful import (  # noqa: E402
    RuleBasedStateMachine,
    initialize,
    invariant,
    rule,
    run_state_machine_as_test,
)

import velmora  # noqa: E402
from velmora import sim  # noqa: E402
from velmora import velmora as vm  # noqa: E402
from velmora.velmora import _cycle  # noqa: E402

pytestmark = [
    pytest.mark.stateful,
    # Callbacks that raise are part of the sequences; emergencies without a
    # callback come as exceptions with their deprecation warning.
    pytest.mark.filterwarnings("ignore::pytest.PytestUnhandledThreadExceptionWarning"),
    pytest.mark.filterwarnings("ignore::FutureWarning"),
]

# ---- how long and how hard ----
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")
LONG = "VELMORA_STATEFUL_EXAMPLES" in os.environ
EXAMPLES = int(os.environ.get("VELMORA_STATEFUL_EXAMPLES") or (60 if SANITIZED else 120))
STEPS = int(os.environ.get("VELMORA_STATEFUL_STEPS") or 30)
# Every timeout a call is given here is 100 ms or less; a call of many
# exchanges (enumeration, mapping) takes a few dozen of them. A step that
# takes longer than this hangs; one four times as long stops the run.
STEP_LIMIT_S = 30.0 if SANITIZED else 10.0
WATCHDOG_S = 4 * STEP_LIMIT_S

# The process-wide timeouts during the sequences (us): short, so that a
# slave that is off or cut away costs little.
TIMEOUTS = {"ret": 2000, "safe": 20_000, "eeprom": 20_000, "tx_mailbox": 20_000, "rx_mailbox": 50_000,
            "state": 20_000}

# ---- the segment ----
WORD = {"index": 0x2004, "name": "Word", "type": "u32", "access": "rw", "value": 0x44434241}
BLOB = {"index": 0x2000, "name": "Blob", "type": "octets", "size": 4000, "access": "rw"}
FIRMWARE = bytes(range(256)) * 4
WIDE_OUT, WIDE_IN = 2304, 64
WIDE = {
    # Another revision than the demo's EL2004, so that its own PDOs are read.
    "sii": {
        "revision": 0x00120000,
        "sync_managers": [
            dict(start=0x1000, length=WIDE_OUT, control=0x04, enable=1, type=3),
            dict(start=0x1A00, length=WIDE_IN, control=0x00, enable=1, type=4),
        ],
        "pdos": [
            dict(index=0x1600 + j, inputs=False, sm=0, fixed=True,
                 entries=[[0x7000 + j, k, 64] for k in range(1, WIDE_OUT // 16 + 1)])
            for j in range(2)
        ] + [dict(index=0x1A00, inputs=True, sm=1, fixed=True,
                  entries=[[0x6000, k, 64] for k in range(1, WIDE_IN // 8 + 1)])],
    },
    "inputs": {"mode": "counter"},
}


def build_segment(wide):
    seg = sim.Segment.from_file(sim.NETWORKS_DIR / "demo.toml")
    seg.add(sim.Slave.from_image("akd", name="drive", objects=[WORD, BLOB],
                                 foe={"files": {"fw.bin": FIRMWARE}, "max_size": 8192}))
    if wide:
        seg.add(sim.Slave.from_image("el2004", name="wide", **WIDE))
    return seg


# ---- errors ----
MAILBOX = (vm.SdoError, vm.MailboxError, vm.PacketError, vm.WkcError, vm.Emergency)
DOCUMENTED = (
    vm.SdoError, vm.SdoInfoError, vm.MailboxError, vm.PacketError, vm.FoeError, vm.ConfigMapError,
    vm.EepromError, vm.WkcError, vm.Emergency, vm.NetworkInterfaceNotOpenError,
    ValueError, TypeError, OverflowError, RuntimeError, PermissionError,
)
NOT_OPEN = vm.NetworkInterfaceNotOpenError


# ---- the calls ----
STATES = [vm.INIT_STATE, vm.PREOP_STATE, vm.BOOT_STATE, vm.SAFEOP_STATE, vm.OP_STATE,
          vm.SAFEOP_STATE | vm.STATE_ACK, vm.NONE_STATE]
RELEASE = st.sampled_from([None, True, False])
# Positions 3, 4 and 5 are the ClipX, the demo's CiA 402 drive and the drive
# with the extra objects and files, with mailboxes; beyond the slaves found
# the call is left out.
POSITION = st.one_of(st.sampled_from([3, 4, 5, 5]), st.integers(0, 8))
SHORT_US = st.sampled_from([0, 500, 2000, 20_000, 100_000])
# The drive's and the ClipX's objects (0x2000 is the drive's blob and the
# ClipX's scale), PDO assignments and a missing one.
OBJECTS = st.sampled_from([(0x2004, 0), (0x2000, 0), (0x2000, 0), (0x1018, 1), (0x1018, 0), (0x1000, 0),
                           (0x6000, 1), (0x7000, 1), (0x1C12, 0), (0x1C13, 1), (0x1600, 1), (0x5555, 3)])
RARELY = st.sampled_from([False, False, False, True])
SDO_SIZE = st.sampled_from([0, 1, 2, 4, 255, 256, 4000, 8192])
FOE_NAMES = st.sampled_from(["fw.bin", "new.bin", "x", ""])
FOE_SIZES = st.sampled_from([0, 1, 100, 1012, 1013, 3000, 4096])

# Calls that may run from any thread, as (name, arguments). Drawn in the main
# thread before a burst starts.
CALLS = st.one_of(
    st.tuples(st.just("sdo_read"), POSITION, OBJECTS, SDO_SIZE, RARELY, RELEASE),
    st.tuples(st.just("sdo_write"), POSITION, OBJECTS, SDO_SIZE, RARELY, RELEASE),
    st.tuples(st.just("foe_read"), POSITION, FOE_NAMES, FOE_SIZES, SHORT_US, RELEASE),
    st.tuples(st.just("foe_write"), POSITION, FOE_NAMES, FOE_SIZES, SHORT_US, RELEASE),
    st.tuples(st.just("eeprom_read"), POSITION, st.sampled_from([0, 4, 8, 0x40, 0x3FF, 0xFFFF, 0x10000]),
              st.sampled_from([1000, 20_000])),
    st.tuples(st.just("mbx_receive"), POSITION),
    st.tuples(st.just("read_state")),
    st.tuples(st.just("write_state"), st.sampled_from(STATES), st.one_of(st.none(), POSITION)),
    st.tuples(st.just("state_check"), st.sampled_from(STATES), SHORT_US, st.one_of(st.none(), POSITION)),
    st.tuples(st.just("write_output"), POSITION, st.integers(0, 80), st.integers(0, 255)),
    st.tuples(st.just("read_images"), POSITION),
    st.tuples(st.just("exchange"), st.booleans(), SHORT_US, RELEASE),
    st.tuples(st.just("dc_time")),
    st.tuples(st.just("dc_sync"), POSITION, st.booleans(), st.sampled_from([0, 125_000, 1_000_000, 2**32 - 1])),
    st.tuples(st.just("recover"), POSITION, st.sampled_from([0, 500, 5000])),
    st.tuples(st.just("reconfig"), POSITION, st.sampled_from([0, 500, 5000])),
)
# Calls that rebuild the master's tables or its link; in a burst beside the others.
REBUILDS = st.one_of(
    st.tuples(st.just("config_init"), st.booleans(), RELEASE),
    st.tuples(st.just("config_map"), st.booleans()),
    st.tuples(st.just("config_map"), st.booleans()),
    st.tuples(st.just("config_dc")),
    st.tuples(st.just("close")),
    st.tuples(st.just("reopen")),
    st.tuples(st.just("config_init"), st.booleans(), RELEASE),
    st.tuples(st.just("config_map"), st.booleans()),
)
BURST = st.lists(st.one_of(CALLS, CALLS, CALLS, CALLS, CALLS, REBUILDS), min_size=1, max_size=5)

OUTCOMES = collections.Counter()
TRACE = open(os.environ["VELMORA_STATEFUL_TRACE"], "w") if os.environ.get("VELMORA_STATEFUL_TRACE") else None
FIGURES = {"sequences": 0, "steps": 0, "calls": 0, "errors": 0, "bursts": 0, "threads": 0, "cycles": 0}


class Api(RuleBasedStateMachine):
    """The master and its segment, with what the sequence so far has set.

    No rule has a precondition: whether the master is open or a cycle runs
    after a burst of two threads depends on their timing, and Hypothesis
    needs the rules it may choose to follow from the steps alone. A rule
    that does not apply does nothing."""

    def __init__(self):
        super().__init__()
        self.seg = None
        self.m = None
        self.cycle = None
        self.saved_timeouts = {k: getattr(velmora.settings.timeouts, k) for k in TIMEOUTS}
        for k, v in TIMEOUTS.items():
            setattr(velmora.settings.timeouts, k, v)
        FIGURES["sequences"] += 1
        if TRACE is not None:
            print("---- sequence", FIGURES["sequences"], file=TRACE, flush=True)

    # ---- set-up and tear-down ----

    @initialize(wide=st.booleans(), prepare=st.sampled_from(["open", "config_init", "map", "map", "overlap", "op"]))
    def start(self, wide, prepare):
        self.arm('start', wide, prepare)
        self.wide = wide
        self.seg = build_segment(wide)
        self.adapter = self.seg.attach()
        self.m = velmora.Master()
        self.m.open(self.adapter)
        self.m.sdo_read_timeout = 50_000
        self.m.sdo_write_timeout = 50_000
        self.is_open = True
        self.layout = None  # "separate" or "overlap" as mapped, "unknown" after a mapping that failed
        self.stale = []  # slave objects of earlier enumerations
        if prepare != "open":
            assert self.m.config_init() == len(self.seg)
        if prepare in ("map", "overlap", "op"):
            self.call(("config_map", prepare == "overlap"))
        self.resync()
        if prepare == "op":
            self.to_op(manual=False)

    def teardown(self):
        try:
            if self.cycle is not None:
                self.cycle.stop()
            if self.m is not None:
                self.m.close()
            if self.seg is not None:
                self.seg.detach()
            # A cycle's callback thread ends within its wait for a notice
            # (0.5 s) after the cycle stopped: none outlives its sequence.
            for t in threading.enumerate():
                if t.name == "velmora.Cycle callback":
                    t.join(5)
                    assert not t.is_alive(), "a cycle's callback thread outlives its cycle"
        finally:
            for k, v in self.saved_timeouts.items():
                setattr(velmora.settings.timeouts, k, v)
            faulthandler.cancel_dump_traceback_later()
            self.m = self.seg = self.cycle = None
            self.stale = []

    def arm(self, *step):
        """One step begins: a step that outlasts the watchdog stops the run
        with every thread's traceback (and the steps of the sequence so far,
        when VELMORA_STATEFUL_TRACE names a file to write them to)."""
        faulthandler.dump_traceback_later(WATCHDOG_S, exit=True)
        FIGURES["steps"] += 1
        if TRACE is not None:
            print(f"{time.monotonic():.3f}", repr(step), file=TRACE, flush=True)

    # ---- what the master shows ----

    def read_fields(self):
        m = self.m
        return {
            "sdo_read_timeout": m.sdo_read_timeout,
            "sdo_write_timeout": m.sdo_write_timeout,
            "always_release_gil": m.always_release_gil,
            "manual_state_change": m.manual_state_change,
            "context_initialized": m.context_initialized,
            "expected_wkc": m.expected_wkc,
            "slaves": None if m.slaves is None else len(m.slaves),
        }

    def read_images_now(self):
        """Each slave's (output, input, outputs placed) image: the lengths,
        or "outside" where the getter says that an image does not lie in
        the IO map (after a mapping that failed); and whether the outputs
        have their place in the IO map (written back as they are)."""
        images = []
        for s in self.m.slaves or []:
            image = []
            for name in ("output", "input"):
                try:
                    image.append(len(getattr(s, name)))
                except ValueError as e:
                    assert "do not fit" in str(e), e
                    image.append("outside")
            try:
                out = s.output
                s.output = out
                image.append(True)
            except ValueError as e:
                assert "not mapped yet" in str(e) or "do not fit" in str(e), e
                image.append(False)
            images.append(tuple(image))
        return images

    def resync(self):
        """After a call that may set them: what the master shows now is what
        the next steps must keep."""
        self.is_open = bool(self.m.context_initialized)
        self.fields = self.read_fields()
        self.images = self.read_images_now()

    @property
    def cycle_may_run(self):
        return self.cycle is not None

    # ---- one call, checked ----

    def call(self, op, strict=True):
        """Runs one call; checks its time and, when `strict` (no other thread
        in the master meanwhile), that an error is the one the situation
        calls for, else that it is a documented one. Returns the result, or
        the exception."""
        name, *args = op
        fn = getattr(self, "op_" + name)
        FIGURES["calls"] += 1
        expected_errors, must_fail = self.expect(name, args) if strict else (DOCUMENTED, None)
        t0 = time.monotonic()
        try:
            result = fn(*args, strict=strict)
        except DOCUMENTED as e:
            FIGURES["errors"] += 1
            OUTCOMES[(name, type(e).__name__)] += 1
            assert isinstance(e, expected_errors), f"{name}{tuple(args)} raised {e!r}"
            result = e
        else:
            OUTCOMES[(name, "ok" if result is not SKIPPED else "skipped")] += 1
            assert must_fail is None or result is SKIPPED, f"{name}{tuple(args)} returned {result!r}, not {must_fail}"
        elapsed = time.monotonic() - t0
        assert elapsed < STEP_LIMIT_S, f"{name}{tuple(args)} took {elapsed:.1f} s"
        return result

    def expect(self, name, args):
        """The errors a call may raise now, and the one it must raise (or None)."""
        offline = {"write_output", "read_images", "dc_time", "reopen", "close"}
        if not self.is_open and name not in offline:
            return NOT_OPEN, NOT_OPEN
        allowed = {
            "sdo_read": MAILBOX, "sdo_write": MAILBOX, "mbx_receive": MAILBOX,
            "foe_read": MAILBOX + (vm.FoeError,), "foe_write": MAILBOX + (vm.FoeError,),
            "eeprom_read": (vm.EepromError,),
            "write_output": (ValueError,), "read_images": (ValueError,),
            "config_map": (ValueError, vm.ConfigMapError),
        }.get(name, ())
        if name in {"exchange", "config_init", "config_map", "config_dc", "reopen"} and self.cycle_may_run:
            allowed += (RuntimeError,)
        if name == "exchange" and self.layout is not None:
            # Process data sent with the other layout's call is refused.
            if self.layout == "unknown":
                allowed += (RuntimeError,)
            elif args[0] != (self.layout == "overlap"):
                if not self.cycle_may_run:
                    return RuntimeError, RuntimeError
                allowed += (RuntimeError,)
        if name == "config_map" and self.m.slaves is None:
            allowed += (TypeError,)  # no slaves to map before config_init
        return allowed, None

    def slave(self, pos):
        """The slave at `pos`; beyond the slaves found, one of an earlier
        enumeration that found more (its record is the master's, zeroed)."""
        slaves = self.m.slaves or []
        if pos < len(slaves):
            return slaves[pos]
        stale = self.stale[pos - len(slaves):]
        return stale[0] if stale else None

    # The calls. Each returns SKIPPED when the sequence has no such slave.

    def op_sdo_read(self, pos, obj, size, ca, release, strict):
        s = self.slave(pos)
        if s is None:
            return SKIPPED
        data = s.sdo_read(obj[0], obj[1], size, ca, release_gil=release)
        assert isinstance(data, bytes) and len(data) <= max(size, 256)
        return data

    def op_sdo_write(self, pos, obj, size, ca, release, strict):
        s = self.slave(pos)
        if s is None:
            return SKIPPED
        return s.sdo_write(obj[0], obj[1], bytes((i * 7 + size) & 0xFF for i in range(size)), ca,
                       release_gil=release)

    def op_foe_read(self, pos, name, size, timeout, release, strict):
        s = self.slave(pos)
        if s is None:
            return SKIPPED
        data = s.foe_read(name, 0, size, max(timeout, 1000), release_gil=release)
        assert isinstance(data, bytes) and len(data) <= size
        return data

    def op_foe_write(self, pos, name, size, timeout, release, strict):
        s = self.slave(pos)
        if s is None:
            return SKIPPED
        result = s.foe_write(name, 0, bytes(i & 0xFF for i in range(size)), max(timeout, 1000),
                         release_gil=release)
        assert isinstance(result, int)
        if result <= 0 and strict:
            assert isinstance(s.foe_error, vm.FoeError)
        return result

    def op_eeprom_read(self, pos, word, timeout, strict):
        s = self.slave(pos)
        if s is None:
            return SKIPPED
        data = s.eeprom_read(word, timeout)
        assert isinstance(data, bytes) and len(data) == 4
        return data

    def op_mbx_receive(self, pos, strict):
        s = self.slave(pos)
        if s is None:
            return SKIPPED
        return s.mbx_receive()

    def op_read_state(self, strict):
        return self.m.read_state()

    def op_write_state(self, state, pos, strict):
        if pos is None:
            self.m.state = state
            return self.m.write_state()
        s = self.slave(pos)
        if s is None:
            return SKIPPED
        s.state = state
        return s.write_state()

    def op_state_check(self, state, timeout, pos, strict):
        if pos is None:
            return self.m.state_check(state, timeout)
        s = self.slave(pos)
        if s is None:
            return SKIPPED
        return s.state_check(state, timeout)

    def op_write_output(self, pos, extra, fill, strict):
        s = self.slave(pos)
        if s is None:
            return SKIPPED
        image = self.images[pos] if strict and pos < len(self.images) else None
        length = image[0] if image and image[0] != "outside" and image[2] else 0
        # Up to the slave's image, or past it into what follows in the IO
        # map; or more than the IO map holds.
        n = length + extra - 40 if extra < 80 else 5000
        n = max(n, 0)
        data = bytes((fill + i) & 0xFF for i in range(n))
        try:
            s.output = data
        except ValueError:
            assert not (strict and isinstance(length, int) and n <= length), f"{n} bytes refused, the image has {length}"
            raise
        if strict:
            back = s.output
            assert back[:n] == data[:len(back)], "an output image reads back as written"
        return None

    def op_read_images(self, pos, strict):
        s = self.slave(pos)
        if s is None:
            return SKIPPED
        out, inp = s.output, s.input
        assert isinstance(out, bytes) and isinstance(inp, bytes)
        if strict and pos < len(self.images):
            assert (len(out), len(inp)) == self.images[pos][:2], "the image lengths of the last mapping"
        return None

    def op_exchange(self, overlap, timeout, release, strict):
        m = self.m
        sent = m.send_overlap_processdata(release_gil=bool(release)) if overlap else m.send_processdata(
            release_gil=release)
        wkc = m.receive_processdata(timeout, release_gil=release)
        assert isinstance(sent, int) and isinstance(wkc, int)
        if strict:
            assert wkc <= m.expected_wkc or m.expected_wkc == 0 or wkc == -1, (wkc, m.expected_wkc)
        return wkc

    def op_dc_time(self, strict):
        assert isinstance(self.m.dc_time, int)
        return None

    def op_dc_sync(self, pos, act, cycle_ns, strict):
        s = self.slave(pos)
        if s is None:
            return SKIPPED
        return s.dc_sync(act, cycle_ns, cycle_ns // 4)

    def op_recover(self, pos, timeout, strict):
        s = self.slave(pos)
        if s is None:
            return SKIPPED
        return s.recover(timeout)

    def op_reconfig(self, pos, timeout, strict):
        s = self.slave(pos)
        if s is None:
            return SKIPPED
        return s.reconfig(timeout)

    def op_config_init(self, usetable, release, strict):
        old = list(self.m.slaves or [])
        found = self.m.config_init(usetable, release_gil=release)
        if strict:
            assert len(self.m.slaves) == max(found, 0), (found, len(self.m.slaves))
            assert found <= len(self.seg)
        self.stale = (self.stale + old)[-8:]
        self.layout = None
        return found

    def op_config_map(self, overlap, strict):
        self.layout = "unknown"
        size = self.m.config_overlap_map() if overlap else self.m.config_map()
        self.layout = "overlap" if overlap else "separate"
        assert 0 <= size <= 4096
        if strict:
            images = self.read_images_now()
            assert all(isinstance(n, int) and n <= size for image in images for n in image[:2]), (images, size)
            # Images lie side by side (a few slaves of less than a byte
            # share one); in the overlapping layout outputs and inputs of a
            # slave share their place.
            used = sum(max(image[:2]) if overlap else sum(image[:2]) for image in images)
            assert used <= size + len(images), (images, size)
            assert self.m.expected_wkc <= 3 * len(images)
        return size

    def op_config_dc(self, strict):
        return self.m.config_dc()

    def op_close(self, strict):
        self.m.close()
        if strict:
            assert not self.m.context_initialized
        return None

    def op_reopen(self, strict):
        self.m.open(self.adapter)
        if strict:
            assert self.m.context_initialized
        return None

    # ---- rules: one call at a time ----

    @rule(op=CALLS)
    def one_call(self, op):
        self.arm('one_call', op)
        self.call(op)

    @rule(op=REBUILDS)
    def rebuild(self, op):
        self.arm('rebuild', op)
        result = self.call(op)
        if op[0] == "close" and self.cycle is not None:
            assert not self.cycle.running, "close stops the cycle"
            self.cycle = None
        self.resync()
        if op[0] == "config_map" and not isinstance(result, BaseException) and self.cycle is None:
            self.check_images_apart()

    def check_images_apart(self):
        """Each slave's output image written whole with bytes of its own
        reads back so: no two images share a byte."""
        slaves = self.m.slaves or []
        for k, s in enumerate(slaves):
            n, _, placed = self.images[k]
            if isinstance(n, int) and n and placed:
                s.output = bytes([k + 1]) * n
        for k, s in enumerate(slaves):
            n, _, placed = self.images[k]
            if isinstance(n, int) and n and placed:
                assert s.output == bytes([k + 1]) * n, f"slave {k}'s outputs overlap another's: {self.images}"

    @rule(manual=st.booleans())
    def to_op(self, manual):
        """Through SAFE-OP to OP as applications do (so that the calls after
        it meet slaves that exchange process data), or only as far as the
        slaves get within a few exchanges."""
        self.arm('to_op', manual)
        if not self.is_open:
            return
        m = self.m
        if manual:
            m.state = vm.SAFEOP_STATE
            m.write_state()
        m.state_check(vm.SAFEOP_STATE, 20_000)
        m.state = vm.OP_STATE
        m.write_state()
        for _ in range(5):
            if self.cycle is None:
                self.call(("exchange", self.layout == "overlap", 2000, None))
            if m.state_check(vm.OP_STATE, 2000) == vm.OP_STATE:
                break

    @rule()
    def open_again(self):
        self.arm('open_again')
        if self.is_open:
            return
        self.call(("reopen",))
        self.resync()

    @rule(overlap=st.booleans())
    def open_and_map(self, overlap):
        """Open, enumerate and map again, as an application restarts."""
        self.arm('open_and_map', overlap)
        if self.cycle is not None:
            self.cycle.stop()
            self.cycle = None
        for op in (("reopen",), ("config_init", False, None), ("config_map", overlap and not self.wide)):
            self.call(op)
            self.resync()

    @rule(field=st.sampled_from(["sdo_read_timeout", "sdo_write_timeout", "always_release_gil",
                                 "manual_state_change"]),
          value=st.sampled_from([0, 1, 1000, 20_000, 100_000, -1, 2**31, "x"]))
    def set_field(self, field, value):
        """A field set to a value it takes, or refused without a change."""
        self.arm('set_field', field, value)
        before = getattr(self.m, field)
        try:
            setattr(self.m, field, value)
        except (TypeError, OverflowError):
            assert getattr(self.m, field) == before
        else:
            if field == "always_release_gil":
                assert getattr(self.m, field) == value
            elif field in ("sdo_read_timeout", "sdo_write_timeout") and value > 100_000:
                setattr(self.m, field, 100_000)  # keeps the sequence short
        self.fields = self.read_fields()

    # ---- rules: the cycle thread ----

    @rule(period=st.sampled_from([50, 100, 250, 1000, 5000] * 3 + [0.5, 60_000_000, 60_000_001, 1e12, 2**62, math.inf,
                                                                    math.nan, -1]),
          overlap=st.sampled_from(["as mapped", "as mapped", "the other"]),
          timeout=st.sampled_from([None, 0, 100, 2000]),
          callback=st.sampled_from([None, None, "count", "raise", "stop", "mailbox"]),
          every=st.sampled_from([1, 1, 1, 3, 0]),
          priority=st.sampled_from([None] * 6 + [10, 100]),
          cpu=st.sampled_from([None] * 6 + [0, 1, 4096]),
          dc=RARELY, map_first=st.sampled_from([None, False, True]))
    def start_cycle(self, period, overlap, timeout, callback, every, priority, cpu, dc, map_first):
        """A cycle with random settings (mapped first, either way, when
        map_first is not None), or its refusal."""
        self.arm('start_cycle', period, overlap, timeout, callback, every, priority, cpu, dc, map_first)
        if map_first is not None and self.cycle is None and self.is_open:
            # (The wide terminal's images do not fit an overlapping map.)
            self.call(("config_map", map_first and not self.wide))
            self.resync()
        overlap = (self.layout == "overlap") == (overlap == "as mapped")
        calls = []

        def count(c):
            calls.append(c.wkc)

        def boom(c):
            raise KeyError("a callback that fails")

        def stop(c):
            c.stop()

        def talk(c):
            s = self.slave(4)
            if s is not None:
                try:
                    s.sdo_read(0x2004, 0, release_gil=True)
                except DOCUMENTED:
                    pass

        fn = {"count": count, "raise": boom, "stop": stop, "mailbox": talk}.get(callback)
        every = max(every, 1) if fn else every
        valid = 0 < period <= 60_000_000 and every >= 1  # else refused before anything else
        running = self.cycle is not None and self.cycle.running
        # A cycle that stops itself from its callback may stop meanwhile.
        unsure = running and self.cycle.callback is not None and self.cycle.callback.__name__ == "stop"
        t0 = time.monotonic()
        try:
            cycle = velmora.Cycle(self.m, period_us=period, overlap=overlap, priority=priority, cpu=cpu, dc=dc,
                                  timeout_us=timeout, callback=fn, every=every)
            cycle.start()
        except DOCUMENTED as e:
            OUTCOMES[("Cycle", type(e).__name__)] += 1
            if not valid:
                assert isinstance(e, (ValueError, OverflowError)), repr(e)
            elif not self.is_open:
                assert isinstance(e, NOT_OPEN), repr(e)
            elif running and not unsure:
                assert isinstance(e, RuntimeError) and "already" in str(e), repr(e)
            else:
                # No process data, dc=True without a DC slave, the other
                # layout; a priority or CPU the system refuses.
                assert isinstance(e, (RuntimeError, ValueError, PermissionError)), repr(e)
                assert not isinstance(e, ValueError) or cpu == 4096 or priority == 100, repr(e)
            assert unsure or _cycle.running(self.m) == running
            return
        finally:
            assert time.monotonic() - t0 < STEP_LIMIT_S
        assert valid and self.is_open and (unsure or not running), (period, every, self.is_open, running)
        assert self.layout == "unknown" or overlap == (self.layout == "overlap"), "a cycle of the other layout"
        FIGURES["cycles"] += 1
        FIGURES["threads"] += 2 if fn else 1  # the cycle's, and its callback's
        OUTCOMES[("Cycle", "ok")] += 1
        self.cycle = cycle

    @rule(wait=st.sampled_from([0, 0.002, 0.02]))
    def stop_cycle(self, wait):
        self.arm('stop_cycle', wait)
        if self.cycle is None:
            return
        time.sleep(wait)
        stats = self.cycle.stats
        assert stats["cycles"] >= 0 and stats["lost"] <= stats["cycles"] + 1
        t0 = time.monotonic()
        self.cycle.stop()
        assert time.monotonic() - t0 < STEP_LIMIT_S
        assert not self.cycle.running and not _cycle.running(self.m)
        self.cycle = None

    @rule(timeout=st.sampled_from([0.0, 0.001, 0.01, math.nan, -0.0]))
    def wait_notice(self, timeout):
        self.arm('wait_notice', timeout)
        t0 = time.monotonic()
        try:
            n = _cycle.wait_notice(self.m, timeout)
        except ValueError:
            assert math.isnan(timeout)
        else:
            assert not math.isnan(timeout), "wait_notice(nan) is refused"
            assert isinstance(n, int) and n >= 0
        assert time.monotonic() - t0 < 1.0 + (timeout if timeout == timeout else 0)

    # ---- rules: the segment misbehaves ----

    @rule(index=st.integers(0, 6), action=st.sampled_from(["power_cycle", "power_off", "power_on", "pull_cable",
                                                           "plug_cable", "drop", "emergency"]),
          port=st.integers(0, 3))
    def plant(self, index, action, port):
        self.arm('plant', index, action, port)
        if index >= len(self.seg):
            return
        s = self.seg.slaves[index]
        if action in ("pull_cable", "plug_cable"):
            try:
                getattr(s, action)(port)
            except ValueError as e:
                assert "no cable" in str(e)
        elif action == "drop":
            self.seg.drop_next(port + 1)
        elif action == "emergency":
            s.emergency(0x8130 + port, 0x11, bytes([port]) * 5)
        else:
            getattr(s, action)()

    # ---- rules: two threads ----

    @rule(theirs=BURST, ours=BURST, switch=st.sampled_from([None, 1e-5]))
    def burst(self, theirs, ours, switch):
        """A second thread runs a few calls while this one runs others; both
        end, with documented errors only."""
        self.arm('burst', theirs, ours, switch)
        FIGURES["bursts"] += 1
        FIGURES["threads"] += 1
        failures = []

        def run(ops):
            for op in ops:
                try:
                    self.call(op, strict=False)
                except BaseException as e:  # anything the call did not document is a fault
                    failures.append((op, e))
                    return

        saved = sys.getswitchinterval()
        if switch:
            sys.setswitchinterval(switch)
        other = threading.Thread(target=run, args=(theirs,), name="burst")
        try:
            other.start()
            run(ours)
            other.join(STEP_LIMIT_S * len(theirs))
            assert not other.is_alive(), "a call of the second thread hangs"
        finally:
            sys.setswitchinterval(saved)
        if failures:
            op, e = failures[0]
            raise AssertionError(f"{op} in a burst: {e!r}") from e
        if self.cycle is not None and not self.m.context_initialized:
            self.cycle = None  # closed meanwhile: the cycle stopped
        if any(op[0] in ("config_init", "config_map") for op in theirs + ours):
            self.layout = "unknown"  # whichever came last
        self.resync()

    # ---- what holds after every step ----

    @invariant()
    def master_fields_unchanged(self):
        if self.m is None:
            return
        assert self.read_fields() == self.fields
        assert {k: getattr(velmora.settings.timeouts, k) for k in TIMEOUTS} == TIMEOUTS

    @invariant()
    def images_in_the_io_map(self):
        if self.m is None:
            return
        assert self.read_images_now() == self.images
        assert all(image[2] or image[0] in (0, "outside") for image in self.images), self.images

    @invariant()
    def cycle_as_started(self):
        if self.m is None:
            return
        if self.cycle is None:
            assert not _cycle.running(self.m)
        assert threading.active_count() < 20, "threads left behind"


SKIPPED = object()


def test_random_call_sequences_keep_the_master_consistent():
    run_state_machine_as_test(Api, settings=settings(
        max_examples=EXAMPLES,
        stateful_step_count=STEPS,
        deadline=None,
        derandomize=not LONG,
        database=None,
        suppress_health_check=list(HealthCheck),
        print_blob=True,
    ))
    if os.environ.get("VELMORA_STATEFUL_OUTCOMES"):
        for k, v in sorted(OUTCOMES.items()):
            print(k, v)
    print("stateful API run:", ", ".join(f"{k} {v}" for k, v in FIGURES.items()))


# ---- what the sequences found: each test failed before its fix ----

@pytest.fixture
def demo_and_drive():
    """The sequences' segment without the wide terminal, enumerated, with
    their short timeouts."""
    saved = {k: getattr(velmora.settings.timeouts, k) for k in TIMEOUTS}
    for k, v in TIMEOUTS.items():
        setattr(velmora.settings.timeouts, k, v)
    seg = build_segment(wide=False)
    m = velmora.Master()
    m.open(seg.attach())
    try:
        m.sdo_read_timeout = m.sdo_write_timeout = 50_000
        assert m.config_init() == 6
        yield m, seg
    finally:
        m.close()
        seg.detach()
        for k, v in saved.items():
            setattr(velmora.settings.timeouts, k, v)


@pytest.mark.parametrize("fault", ["power_cycle", "power_off", "init"])
@pytest.mark.parametrize("layout", ["config_map", "config_overlap_map"])
def test_a_slave_the_mapping_cannot_read_keeps_no_image_outside_the_io_map(demo_and_drive, fault, layout):
    m, seg = demo_and_drive
    assert getattr(m, layout)() > 0
    assert (len(m.slaves[3].output), len(m.slaves[3].input)) == (2, 6)  # the ClipX
    if fault == "init":
        m.slaves[3].state = vm.INIT_STATE
        m.slaves[3].write_state()
        assert m.slaves[3].state_check(vm.INIT_STATE, 50_000) == vm.INIT_STATE
    else:
        getattr(seg.slave("measurement"), fault)()
    size = getattr(m, layout)()
    for s in m.slaves:
        if s.output:
            s.output = s.output  # every image with a length has its place in the IO map
    if layout == "config_map":
        assert sum(len(s.output) + len(s.input) for s in m.slaves) == size
    m.send_processdata() if layout == "config_map" else m.send_overlap_processdata()
    assert m.receive_processdata(20_000) <= m.expected_wkc


@pytest.mark.parametrize("call", [
    lambda s: s.sdo_read(0x1018, 1),
    lambda s: s.sdo_write(0x2000, 0, b"\x00\x00\x80\x3f"),
    lambda s: s.foe_read("fw.bin", 0, 100, 20_000),
    lambda s: s.foe_write("fw.bin", 0, b"x", 20_000),
], ids=["sdo_read", "sdo_write", "foe_read", "foe_write"])
def test_a_mailbox_call_to_a_recovered_slave_leaves_no_error_for_the_next_call(demo_and_drive, call):
    """A restarted ClipX gets its address back from recover() but stays in
    INIT, its mailbox not set up: a call to it may fail, with its own error;
    the drive's next SDO read is not the worse for it."""
    m, seg = demo_and_drive
    seg.slave("measurement").power_cycle()
    assert m.slaves[3].recover(0) > 0
    try:
        call(m.slaves[3])
    except (vm.MailboxError, vm.SdoError, vm.PacketError, vm.WkcError, vm.FoeError):
        pass
    assert m.slaves[5].sdo_read(0x2004, 0) == b"ABCD"


_WAITING_AT_EXIT = """
import threading, time
import velmora
from velmora import sim
from velmora.velmora import _cycle

class SlowToGo:
    def __del__(self):
        time.sleep(0.3)  # the interpreter finalizes meanwhile

seg = sim.Segment.from_file(sim.NETWORKS_DIR / "demo.toml")
m = velmora.Master()
m.open(seg.attach())
threading.Thread(target=_cycle.wait_notice, args=(m, 0.1), daemon=True).start()
slow = SlowToGo()
"""


def test_a_thread_waiting_for_cycle_notices_when_the_interpreter_exits_ends_quietly():
    run = subprocess.run([sys.executable, "-c", _WAITING_AT_EXIT], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, (run.returncode, run.stderr[-2000:])


_EMPTY_OUTPUT = """
import velmora
from velmora import sim
seg = sim.Segment.from_file(sim.NETWORKS_DIR / "demo.toml")
m = velmora.Master()
m.open(seg.attach())
m.config_init()
m.slaves[0].output = b""  # the coupler: no outputs, and none mapped yet
m.config_map()
m.slaves[0].output = b""
"""


def test_an_empty_output_for_a_slave_without_outputs_is_accepted_without_undefined_behaviour():
    """In a process of its own: under the test command's sanitizer run, the
    undefined-behaviour sanitizer stops the process at the first report."""
    run = subprocess.run([sys.executable, "-c", _EMPTY_OUTPUT], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0 and "runtime error" not in run.stderr, run.stderr[-2000:]


def memory_maps():
    with open("/proc/self/maps") as maps:
        return sum(1 for _ in maps)


def test_closed_masters_an_application_keeps_hold_few_memory_maps():
    seg = sim.Segment.from_file(sim.NETWORKS_DIR / "demo.toml")
    adapter = seg.attach()
    kept = []
    try:
        before = memory_maps()
        for _ in range(20):
            m = velmora.Master()
            m.open(adapter)
            assert m.config_init() == 5
            m.close()
            kept.append(m)
        assert memory_maps() - before < 20 * 20, "memory maps per closed master"
    finally:
        seg.detach()


def test_two_threads_enumerating_at_once_leave_each_slave_once(open_master):
    """Each round the second call starts while the first one enumerates (it
    releases the interpreter lock meanwhile)."""
    m, _ = open_master("ek1100", "el2004", "el2889")
    found = []
    for _ in range(5):
        go = threading.Barrier(2)

        def enumerate_slaves():
            go.wait()
            m.config_init(release_gil=True)

        threads = [threading.Thread(target=enumerate_slaves) for _ in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(30)
        found.append([s.name for s in m.slaves])
    assert found == [["EK1100", "EL2004", "EL2889"]] * 5


def test_images_and_states_read_while_another_thread_enumerates_and_maps_are_whole(open_master):
    """The thread sanitizer's finding: slave.output, slave.input and
    master.state read the records config_init rewrites. Read under the
    cycle lock, each image is the length of a mapping (or empty), never a
    mix of the record before and after."""
    m, _ = open_master("ek1100", "el2004", "el2889")
    assert m.config_init() == 3
    m.config_map()
    stop = threading.Event()
    seen, failures = set(), []

    def read():
        while not stop.is_set():
            try:
                for s in list(m.slaves or []):
                    seen.add((len(s.output), len(s.input)))
                m.state = vm.PREOP_STATE
                assert m.state == vm.PREOP_STATE or m.state is not None
            except (ValueError, AttributeError, IndexError) as e:
                if "do not fit" in str(e):
                    failures.append(e)
            except BaseException as e:  # anything else is a fault
                failures.append(e)

    reader = threading.Thread(target=read)
    reader.start()
    try:
        for _ in range(30):
            m.config_init(release_gil=True)
            m.config_map()
    finally:
        stop.set()
        reader.join()
    assert not failures, failures[:3]
    assert seen <= {(0, 0), (1, 0), (2, 0)}, seen
