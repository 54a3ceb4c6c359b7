"""The velmora demo: python -m velmora.demo

Shows the master's basic life cycle without hardware: the adapters of this
machine, a master opened and closed on a virtual EtherCAT segment.
"""
import sys

import velmora
from velmora import velmora as vm


def main(argv=None):
    print(f"velmora {getattr(velmora, '__version__', '')} - EtherCAT master for Python")
    adapters = vm.find_adapters()
    print(f"\n{len(adapters)} adapters on this machine:")
    for a in adapters:
        desc = a.desc.decode("utf-8", "replace")
        print(f"  {a.name:<20} {desc}")

    t = vm.settings.timeouts
    print(f"\nprocess-wide timeouts (us): ret={t.ret} safe={t.safe} eeprom={t.eeprom} "
          f"tx_mailbox={t.tx_mailbox} rx_mailbox={t.rx_mailbox} state={t.state}")

    segment = None
    try:
        from velmora import sim
    except ImportError:
        sim = None
    if sim is not None:
        segment = sim.demo_segment()
        name = segment.attach()
        print(f"\nvirtual segment attached as adapter {name!r}")
    else:
        name = "velmora-demo-missing"

    master = vm.Master()
    print(f"master created: context_initialized={master.context_initialized}, "
          f"sdo timeouts {master.sdo_read_timeout}/{master.sdo_write_timeout} us")
    try:
        with vm.open(name) as m:
            print(f"opened {name!r}: context_initialized={m.context_initialized}")
            master = m
        print(f"closed {name!r}: context_initialized={master.context_initialized}")
    except ConnectionError as e:
        print(f"open failed: {e}")
        return 1
    finally:
        if segment is not None:
            segment.detach()
    return 0


if __name__ == "__main__":
    sys.exit(main())
