"""velmora: an EtherCAT master for Python.

The master lives in the compiled module velmora.velmora; everything it
defines is available from this package too. velmora.sim provides virtual
EtherCAT segments for running and testing applications without hardware.
velmora.Cycle runs the cyclic process data exchange in a native thread.
"""
__version__ = "0.1.0"

from .velmora import *  # noqa: F401,F403
from .velmora import (  # noqa: F401  names starting with an underscore or not in __all__
    CdefMaster as CdefMaster,
    CdefSettings as CdefSettings,
    CdefTimeouts as CdefTimeouts,
    Master as Master,
    NetworkInterfaceNotOpenError as NetworkInterfaceNotOpenError,
    SiiOffset as SiiOffset,
    ec_datatype as ec_datatype,
    find_adapters as find_adapters,
    open as open,
    settings as settings,
)

from .cycle import Cycle as Cycle  # noqa: E402,F401
