"""python -m velmora: the velmora command (see velmora.cli)."""
import sys

from .cli import main

sys.exit(main())
