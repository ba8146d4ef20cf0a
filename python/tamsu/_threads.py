"""How many threads a read of this layer uses when the caller does not say."""

from __future__ import annotations

import os


def available_cores() -> int:
    """The cores this process may run on: its affinity mask where the system has one,
    else every core."""
    process_cpu_count = getattr(os, "process_cpu_count", None)
    if process_cpu_count is not None:
        count = process_cpu_count()
    elif hasattr(os, "sched_getaffinity"):
        count = len(os.sched_getaffinity(0))
    else:
        count = os.cpu_count()
    return max(1, count or 1)


def read_threads(threads: int | None) -> int:
    """The engine's "threads" for a read: ``None`` is every available core; any other
    value goes to the engine, which checks it."""
    return available_cores() if threads is None else threads
