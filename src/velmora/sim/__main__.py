"""Command line of velmora.sim.

    python -m velmora.sim serve --iface veth1 NETWORK_FILE
    python -m velmora.sim echo --iface veth1
    python -m velmora.sim describe NETWORK_FILE
    python -m velmora.sim devices
"""
from __future__ import annotations

import argparse
import signal
import sys

from . import Segment, known_devices
from ..velmora import _sim


def _describe(segment: Segment) -> str:
    lines = []
    for position, slave in enumerate(segment.wire_order()):
        info = slave.info()
        lines.append(
            f"{position:3d}  {info['name']:<16} vendor 0x{info['vendor_id']:08X} "
            f"product 0x{info['product_code']:08X} revision 0x{info['revision']:08X}"
        )
    return "\n".join(lines)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m velmora.sim", description="Virtual EtherCAT segments.")
    commands = parser.add_subparsers(dest="command", required=True)
    serve = commands.add_parser("serve", help="answer EtherCAT frames arriving on a network interface")
    serve.add_argument("--iface", required=True, help="interface to serve, e.g. one end of a veth pair")
    serve.add_argument("network", help="network file (TOML)")
    serve.add_argument("--quiet", action="store_true", help="print nothing when ready")
    echo = commands.add_parser("echo", help="send every EtherCAT frame back unchanged (latency baseline)")
    echo.add_argument("--iface", required=True)
    echo.add_argument("--quiet", action="store_true")
    describe = commands.add_parser("describe", help="list the slaves of a network file in wire order")
    describe.add_argument("network")
    commands.add_parser("devices", help="list the device images shipped with velmora.sim")
    args = parser.parse_args(argv)

    # SIGTERM ends serving like Ctrl-C does.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    try:
        if args.command == "serve":
            segment = Segment.from_file(args.network)
            if not args.quiet:
                print(f"serving {len(segment)} slaves on {args.iface}", flush=True)
                print(_describe(segment), flush=True)
            segment.serve(args.iface)
        elif args.command == "echo":
            if not args.quiet:
                print(f"echoing EtherCAT frames on {args.iface}", flush=True)
            _sim.serve_echo(args.iface)
        elif args.command == "describe":
            print(_describe(Segment.from_file(args.network)))
        elif args.command == "devices":
            print("\n".join(known_devices()))
    except KeyboardInterrupt:
        pass
    except (OSError, RuntimeError, ValueError) as error:
        print(f"velmora.sim: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
