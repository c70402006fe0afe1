"""Code co-occurrence networks for whole studies: coded discourse logs in,
labelled unit networks out. The compiled engine is the module ``_libquorl``.

>>> import libquorl
>>> nets = libquorl.accumulate("data/sample_discourse.csv",      # doctest: +SKIP
...                            units="speaker", conversation="conversation",
...                            codes=["Question", "Claim", "Evidence"], window=4)
>>> nets.connections                                             # doctest: +SKIP
"""

from importlib.metadata import PackageNotFoundError, version

try:
    __version__ = version("libquorl")
except PackageNotFoundError:  # run from a source tree that was never installed
    __version__ = "unknown"

from .compare import difference, mean_network, normalize, permutation_test
from .ground import exponential
from .labels import pair_labels
from .results import Networks
from .study import accumulate

__all__ = ["accumulate", "exponential", "Networks", "pair_labels",
           "normalize", "mean_network", "difference", "permutation_test"]
