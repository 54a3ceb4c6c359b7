"""Every example in README.md and docs/*.md runs, so that none can go wrong
unnoticed.

Python: each fenced ```python block runs as a script in a fresh interpreter,
in a temporary directory. A block that is a fragment (it uses a master it
does not open, a `running` it does not define, an adapter name such as
"eth1") names what it needs in an HTML comment right before it, which the
rendered page does not show:

    <!-- example: master-in-op -->

The name picks a harness from HARNESSES below: code run before the block
(what the fragment uses, with `running` true for a bounded while), adapter
names replaced by the end of a veth pair on which the demo network is served
(`python -m velmora.sim serve`), and checks run after it in the same
namespace, so that the example has to end with the devices where it says.
A block without a name runs as it is written.

Shell: each fenced ```sh block of docs/*.md runs whole under `sh -eu` in a
temporary directory with this interpreter's scripts first on PATH (the
`velmora` command), and has to end with exit status 0; commands meant for
the reader's own machine (root, interfaces, placeholders) are shown as
```text or ```console instead. README.md's shell blocks mix such commands
with its own tools: there, each `velmora ... --sim ...` line runs alone.
"""
from __future__ import annotations

import os
import re
import subprocess
import sys
import textwrap
from dataclasses import dataclass
from pathlib import Path

import pytest

from velmora.sim import NETWORKS_DIR

TOP = Path(__file__).resolve().parents[2]
DOCUMENTS = [TOP / "README.md", *sorted((TOP / "docs").glob("*.md"))]

FENCE = re.compile(r"^(?P<fence>```+)(?P<info>[^\n`]*)\n(?P<code>.*?)^(?P=fence)[ \t]*$", re.M | re.S)
MARKER = re.compile(r"<!--\s*example:\s*(?P<name>[\w-]+)\s*-->\s*\Z")


@dataclass(frozen=True)
class Block:
    document: Path
    line: int
    language: str
    code: str
    harness: str | None

    @property
    def id(self) -> str:
        return f"{self.document.relative_to(TOP)}:{self.line}"


def blocks(document: Path) -> list[Block]:
    """The fenced blocks of a Markdown file, each with the harness named
    right before it."""
    text = document.read_text()
    found = []
    for match in FENCE.finditer(text):
        before = text[:match.start()].rstrip("\n")
        marker = MARKER.search(before.rsplit("\n", 1)[-1] + "\n") if before else None
        found.append(Block(document, text.count("\n", 0, match.start()) + 1,
                           (match["info"].split() or [""])[0], match["code"], marker and marker["name"]))
    return found


ALL_BLOCKS = [b for d in DOCUMENTS for b in blocks(d)]
PYTHON = [b for b in ALL_BLOCKS if b.language == "python"]
SHELL = [b for b in ALL_BLOCKS if b.language == "sh" and b.document.parent.name == "docs"]
TOML = [b for b in ALL_BLOCKS if b.language == "toml" and b.document.parent.name == "docs"]
README_COMMANDS = [
    (b, line.split("#", 1)[0].strip())
    for b in ALL_BLOCKS if b.language == "sh" and b.document.name == "README.md"
    for line in b.code.splitlines() if line.startswith("velmora ") and "--sim" in line
]


# ---- harnesses: what a fragment gets before it runs, and what must hold after ----

PRELUDE = '''
import sys, time
import velmora
from velmora import sim


class Running:
    """`while running:` in an example: true `cycles` times, or for `seconds`.
    When it turns false it reads the AL state of every slave of the
    example's `master`, and its expected working counter."""

    def __init__(self, cycles=None, seconds=10.0):
        self.left = cycles
        self.deadline = time.monotonic() + seconds
        self.states = self.expected_wkc = None

    def __bool__(self):
        more = time.monotonic() < self.deadline and (self.left is None or self.left > 0)
        if self.left is not None:
            self.left -= 1
        if not more and self.states is None:
            master = globals()["master"]
            master.read_state()
            self.states = [slave.state for slave in master.slaves]
            self.expected_wkc = master.expected_wkc
        return more
'''

# The demo network in this process, enumerated and mapped, every slave in OP.
DEMO_IN_OP = '''
segment = sim.Segment.from_file(sim.NETWORKS_DIR / "demo.toml")
master = velmora.Master()
master.open(segment.attach())
master.config_init()
master.config_map()
master.state_check(velmora.SAFEOP_STATE, 500_000)
master.state = velmora.OP_STATE
master.write_state()
while master.state_check(velmora.OP_STATE, 1000) != velmora.OP_STATE:
    master.send_processdata()
    master.receive_processdata(2000)
'''

# The served demo network answers once its server has bound its socket.
WAIT_FOR_SERVER = '''
deadline = time.monotonic() + 15
while True:
    with velmora.open({iface!r}) as probe:
        if probe.config_init() == 5:
            break
    assert time.monotonic() < deadline, "no answer from the served segment"
    time.sleep(0.2)
'''

ALL_IN_OP = "assert running.states == [velmora.OP_STATE] * 5, running.states\n"


@dataclass(frozen=True)
class Harness:
    setup: str = ""            # run after PRELUDE, before the example
    check: str = ""            # run after the example, in its namespace
    served: bool = False       # the demo network served on a veth pair
    replace: tuple = ()        # adapter names in the example replaced by the served interface
    prints: tuple = ()         # what the example's output must contain


HARNESSES = {
    # Only the imports: a fragment that continues the page's first example.
    "imports": Harness(),
    # The README's first example: it has to take every slave of the served
    # demo network to OP (the ClipX has firmware), keep the working counter
    # and read the ClipX's vendor id.
    "served-demo": Harness(
        served=True, replace=("eth1",), setup="running = Running(cycles=200)",
        check=ALL_IN_OP + "assert wkc == running.expected_wkc, (wkc, running.expected_wkc)\n",
        prints=("b'\\x1d\\x01\\x00\\x00'",)),
    # Getting started: a master on the served demo network's other end.
    "served-enumeration": Harness(served=True, replace=("veth0",), prints=("5 slaves", "b'ClipX'")),
    # A master on the demo network in this process, every slave in OP.
    "master-in-op": Harness(setup=DEMO_IN_OP + "running = Running(cycles=30)", check=ALL_IN_OP),
    # velmora.Cycle on the demo network: it has to cycle without losing a frame.
    "cycle": Harness(
        setup=DEMO_IN_OP + "running = Running(cycles=30)",
        check=ALL_IN_OP + "assert cycle.stats['cycles'] >= 100 and cycle.stats['lost'] == 0, cycle.stats\n"),
    # The supervisor on the demo network while the input terminal restarts:
    # it has to bring it back to OP.
    "supervise": Harness(
        setup=DEMO_IN_OP + textwrap.dedent('''
            segment.schedule((segment.time_ns - segment.started_ns) / 1e6 + 100, "inputs", "power_cycle")
            running = Running(seconds=1.5)
            '''),
        check=ALL_IN_OP, prints=("slave 2 (DI4): lost", "slave 2 (DI4): recovered")),
    # Distributed clocks: a coupler, an oversampling terminal and a drive
    # after config_init; the clocks have to settle and SYNC0 has to fire.
    "dc-master": Harness(
        setup=textwrap.dedent('''
            segment = sim.Segment([sim.Slave.from_image(d) for d in ("ek1100", "el2262", "akd")])
            master = velmora.Master()
            master.open(segment.attach())
            master.config_init()
            running = Running(cycles=300)
            '''),
        check=textwrap.dedent('''
            assert result.settled, result
            assert all(s.dc().sync0.count > 0 for s in segment.slaves[1:]), [s.dc() for s in segment.slaves]
            ''')),
}


def script(block: Block, iface: str | None) -> str:
    """The program that runs a Python block under its harness."""
    harness = HARNESSES[block.harness] if block.harness else None
    code = block.code
    if harness is None:
        return code
    for name in harness.replace:
        code = code.replace(f'"{name}"', repr(iface))
    setup = (WAIT_FOR_SERVER.format(iface=iface) if harness.served else "") + harness.setup
    return "\n".join([PRELUDE, setup, "# ---- the example ----", code, "# ---- checks ----", harness.check])


def run(argv, cwd, timeout=120):
    env = {**os.environ, "PATH": f"{Path(sys.executable).parent}{os.pathsep}{os.environ.get('PATH', '')}"}
    return subprocess.run(argv, cwd=cwd, env=env, capture_output=True, text=True, timeout=timeout)


def served(block: Block) -> bool:
    return block.harness in HARNESSES and HARNESSES[block.harness].served


@pytest.mark.parametrize("block", [pytest.param(b, id=b.id, marks=[pytest.mark.veth] if served(b) else [])
                                   for b in PYTHON])
def test_python_example_runs(block, tmp_path, request):
    harness = HARNESSES.get(block.harness) if block.harness else None
    assert block.harness is None or harness is not None, f"{block.id}: no harness named {block.harness!r}"
    iface = None
    if served(block):
        iface, _ = request.getfixturevalue("served_segment")(NETWORKS_DIR / "demo.toml", prefix="ve")
    path = tmp_path / "example.py"
    path.write_text(script(block, iface))
    done = run([sys.executable, str(path)], tmp_path)
    assert done.returncode == 0, f"{block.id} failed:\n{done.stdout}\n{done.stderr}"
    for text in harness.prints if harness else ():
        assert text in done.stdout, f"{block.id} did not print {text!r}:\n{done.stdout}"


@pytest.mark.parametrize("block", SHELL, ids=lambda b: b.id)
def test_shell_example_runs(block, tmp_path):
    done = run(["sh", "-euc", block.code], tmp_path)
    assert done.returncode == 0, f"{block.id} failed ({done.returncode}):\n{done.stdout}\n{done.stderr}"


@pytest.mark.parametrize("block", TOML, ids=lambda b: b.id)
def test_network_file_example_loads(block, tmp_path):
    from velmora.sim.network import parse_network

    assert len(parse_network(block.code, tmp_path)) > 0


@pytest.mark.parametrize("block, command", README_COMMANDS, ids=lambda c: c if isinstance(c, str) else c.id)
def test_readme_command_runs(block, command, tmp_path):
    done = run(["sh", "-euc", command], tmp_path)
    assert done.returncode == 0, f"{block.id}: {command} failed ({done.returncode}):\n{done.stdout}\n{done.stderr}"


def test_every_harness_is_used_and_every_named_one_exists():
    named = {b.harness for b in ALL_BLOCKS if b.harness}
    assert named <= set(HARNESSES), f"unknown harnesses: {named - set(HARNESSES)}"
    assert set(HARNESSES) <= named, f"harnesses no example uses: {set(HARNESSES) - named}"
