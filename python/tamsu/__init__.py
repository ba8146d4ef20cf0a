"""tamsu: statistical genetics in Python, with a native genotype reading engine.

The engine lives in the extension module :mod:`tamsu._kiln`.
"""

from tamsu import _kiln

__all__ = ["_kiln", "backend_name"]


def backend_name() -> str:
    """Return the name of the native reading backend."""
    return _kiln.backend_name()
