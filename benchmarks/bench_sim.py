"""Benchmarks of the virtual segment, printed as one short table.

1. In-process: frames per second the engine processes for lines of 10 and
   100 slaves (real device images), small frames (BRD of 2 bytes).
2. Served on a veth pair: round-trip time of a frame through
   `python -m velmora.sim serve` compared with a plain echo server on the
   same pair (`python -m velmora.sim echo`, the same socket loop without the
   segment). Needs root for the veth pair and raw sockets; skipped otherwise.

Run: python benchmarks/bench_sim.py [--round-trips N]
"""
from __future__ import annotations

import argparse
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from velmora.sim import Segment, Slave
from velmora.sim.frames import BRD, ETHERTYPE, Datagram, build, parse

SOL_PACKET = 263
PACKET_IGNORE_OUTGOING = 23


def line(n: int) -> Segment:
    return Segment([Slave.from_image("ek1100")] + [Slave.from_image("el2004") for _ in range(n - 1)])


def in_process(n: int, frames: int) -> float:
    seg = line(n)
    frame = build(Datagram(BRD, 0, 0x0130, b"\x00\x00"))
    runs = [frames / seg._engine.bench(frame, frames) for _ in range(7)]
    return statistics.median(runs)


def percentile(values: list[float], p: float) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(p / 100 * len(ordered)))]


def round_trips(sock: socket.socket, count: int, expect_wkc: int | None) -> list[float]:
    frame = build(Datagram(BRD, 0, 0x0000, b"\x00\x00"))
    # Wait until the server answers (it binds its socket in its own time).
    deadline = time.monotonic() + 15
    sock.settimeout(0.2)
    while True:
        sock.send(frame)
        try:
            sock.recv(2048)
            break
        except socket.timeout:
            if time.monotonic() > deadline:
                raise RuntimeError("server does not answer")
    sock.settimeout(1.0)
    for _ in range(200):  # warm-up
        sock.send(frame)
        sock.recv(2048)
    times = []
    for _ in range(count):
        start = time.perf_counter_ns()
        sock.send(frame)
        answer = sock.recv(2048)
        times.append((time.perf_counter_ns() - start) / 1000)
        if expect_wkc is not None and parse(answer)[0].wkc != expect_wkc:
            raise RuntimeError("unexpected answer")
    return times


def served_latency(count: int, slaves: int) -> tuple[list[float], list[float]] | str:
    if os.geteuid() != 0:
        return "needs root (veth pair, raw sockets)"
    a, b = f"vbm{os.getpid() % 100000}", f"vbs{os.getpid() % 100000}"
    add = subprocess.run(["ip", "link", "add", a, "type", "veth", "peer", "name", b], capture_output=True, text=True)
    if add.returncode != 0:
        return f"the kernel refused a veth pair: {add.stderr.strip()}"
    try:
        for name in (a, b):
            subprocess.run(["ip", "link", "set", name, "up"], check=True)
        with tempfile.TemporaryDirectory() as tmp:
            network = Path(tmp) / "line.toml"
            network.write_text('[[slave]]\ndevice = "ek1100"\n' + '[[slave]]\ndevice = "el2004"\n' * (slaves - 1))
            results = []
            for command, wkc in ((["echo", "--iface", b], 0), (["serve", "--iface", b, str(network)], slaves)):
                server = subprocess.Popen([sys.executable, "-m", "velmora.sim", *command, "--quiet"])
                sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETHERTYPE))
                try:
                    sock.setsockopt(SOL_PACKET, PACKET_IGNORE_OUTGOING, 1)
                    sock.bind((a, ETHERTYPE))
                    results.append(round_trips(sock, count, wkc))
                finally:
                    sock.close()
                    server.terminate()
                    server.wait(timeout=5)
            return results[0], results[1]
    finally:
        subprocess.run(["ip", "link", "del", a], capture_output=True)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--round-trips", type=int, default=5000)
    parser.add_argument("--served-slaves", type=int, default=10)
    args = parser.parse_args()

    print("in-process (BRD, 2 bytes; median of 7 runs)")
    print(f"  {'slaves':>6}  {'frames/s':>12}  {'us/frame':>9}")
    for n, frames in ((10, 200_000), (100, 40_000)):
        fps = in_process(n, frames)
        print(f"  {n:>6}  {fps:>12,.0f}  {1e6 / fps:>9.2f}")
    print("  target: >= 200,000 frames/s for 10 slaves")

    print(f"\nserved on a veth pair ({args.served_slaves} slaves; {args.round_trips} round trips, us)")
    result = served_latency(args.round_trips, args.served_slaves)
    if isinstance(result, str):
        print(f"  skipped: {result}")
        return 0
    echo, served = result
    print(f"  {'':<16}{'median':>9}{'p90':>9}{'p99':>9}")
    for name, values in (("plain echo", echo), ("served segment", served)):
        print(f"  {name:<16}{statistics.median(values):>9.1f}{percentile(values, 90):>9.1f}"
              f"{percentile(values, 99):>9.1f}")
    ratio = statistics.median(served) / statistics.median(echo)
    print(f"  ratio of medians served/echo: {ratio:.2f} (target <= 2)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
