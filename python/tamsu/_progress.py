"""Progress bars on standard error for reads and block streams (tqdm, an optional
dependency).

A whole read shows its progress through the engine: while it runs, the engine calls
back a few times a second with the records it has visited so far. A block stream
advances its bar by the variants each block examined.
"""

from __future__ import annotations

import sys
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from typing import Any

from tamsu import _optional

# Seconds a read runs before its automatic bar appears: short reads show none.
AUTO_DELAY = 1.0

Progress = Any  # True, False, None (automatic) or a tqdm bar to advance


def wanted(progress: Progress) -> bool:
    """Whether ``progress`` asks for a bar: None asks when standard error is a
    terminal and tqdm is installed."""
    if progress is None:
        return sys.stderr.isatty() and _optional.has_module("tqdm")
    return progress is not False


def open_bar(progress: Progress, total: Callable[[], int | None], delay: float = 0.0) -> tuple[Any, bool]:
    """The bar to advance (None for none) and whether the caller owns (and closes) it.
    ``total`` gives the variants of the source (None when unknown), asked only when a
    bar is made."""
    if not wanted(progress):
        return None, False
    if progress is True or progress is None:
        tqdm = _optional.import_optional("tqdm", "progress=True")
        return tqdm.tqdm(total=total(), unit="variant", dynamic_ncols=True, delay=delay), True
    if getattr(progress, "total", None) is None:
        progress.total = total()
    return progress, False


@contextmanager
def read_progress(progress: Progress, total: Callable[[], int | None]) -> Iterator[Callable[[int], None] | None]:
    """The engine's progress callback for one whole read (None without a bar). A read
    that ends well fills the bar: records it never visited (outside a region or window)
    count as done. Without a total the bar counts records and their rate."""
    bar, owned = open_bar(progress, total, AUTO_DELAY if progress is None else 0.0)
    if bar is None:
        yield None
        return
    start = bar.n

    def advance(records: int) -> None:
        bar.update(start + records - bar.n)

    try:
        yield advance
        if bar.total is not None and bar.n < bar.total:
            bar.update(bar.total - bar.n)
    finally:
        if owned:
            bar.close()
