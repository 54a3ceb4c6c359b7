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

    from velmora import sim

    segment = sim.Segment.from_file(sim.NETWORKS_DIR / "line.toml")
    name = segment.attach()
    print(f"\nvirtual segment of {len(segment)} slaves attached as adapter {name!r}")

    try:
        with vm.open(name) as master:
            print(f"opened {name!r}: context_initialized={master.context_initialized}")
            found = master.config_init()
            print(f"config_init found {found} slaves:")
            for pos, slave in enumerate(master.slaves):
                print(f"  {pos}: {slave.name:<8} vendor 0x{slave.man:08x} product 0x{slave.id:08x} "
                      f"revision 0x{slave.rev:08x}")
            state = master.state_check(vm.PREOP_STATE, 500000)
            print(f"network state: {state} (PRE-OP is {vm.PREOP_STATE})")
            master.state = vm.INIT_STATE
            master.write_state()
            print(f"back to INIT: {master.state_check(vm.INIT_STATE, 500000) == vm.INIT_STATE}")
        print(f"closed {name!r}: context_initialized={master.context_initialized}")
    except ConnectionError as e:
        print(f"open failed: {e}")
        return 1
    finally:
        segment.detach()
    return 0


if __name__ == "__main__":
    sys.exit(main())
