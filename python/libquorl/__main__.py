"""``python -m libquorl``: the ``libquorl`` command."""

import sys

from .cli import main

sys.exit(main())
