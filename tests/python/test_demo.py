"""python -m velmora.demo runs to its end on the built-in demo network: the
terminal it power-cycles comes back, and the drive moves a revolution and
back in CSP and ends disabled."""
import re
import subprocess
import sys


def test_the_demo_recovers_the_terminal_and_moves_the_drive_there_and_back():
    done = subprocess.run([sys.executable, "-m", "velmora.demo", "--seconds", "2"], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
    out = done.stdout
    assert "config_init: 5 slaves" in out
    assert re.search(r"^  4: CIA402 +axis ", out, re.M)
    drive = out[out.index("CiA 402 drive at position 4"):out.index("CoE objects of the measurement device")]
    ends = {}
    for goal, position in re.findall(r"^  to +(-?\d+) .*position +(-?\d+) ", drive, re.M):
        ends[int(goal)] = int(position)  # the last line of each move
    assert list(ends) == [1 << 20, 0]
    assert all(abs(position - goal) <= 100 for goal, position in ends.items()), ends
    assert drive.splitlines()[1].startswith("  OPERATION_ENABLED")
    assert drive.rstrip().endswith("SWITCH_ON_DISABLED")
    assert "drive            moved a revolution and back" in out
