"""The module the engine's exception classes name as their home.

The classes report ``__module__ == "tamsu_py"``; pickle looks a class up by that name,
so this module makes them importable under it. An engine error raised in a worker
process (multiprocessing, ``concurrent.futures.ProcessPoolExecutor``, joblib) then
reaches the parent as the same class with the same message, and ``except tamsu.ERRORS``
still catches it.
"""

from tamsu import ERRORS as _ERRORS

_ENGINE_CLASSES = {cls.__name__: cls for cls in _ERRORS if cls.__module__ == __name__}
globals().update(_ENGINE_CLASSES)
__all__ = list(_ENGINE_CLASSES)
