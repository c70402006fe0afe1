"""Code co-occurrence networks for whole studies: coded discourse logs in,
labelled unit networks out. The compiled engine is the module ``_libquorl``."""

from .labels import pair_labels

__all__ = ["pair_labels"]
