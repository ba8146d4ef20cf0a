"""An address-space cap for tests of reads that must not reserve what they cannot use."""

import contextlib
import resource


@contextlib.contextmanager
def address_space_bounded_if_overcommitting():
    """Where the kernel grants any mapping (overcommit mode 1), bounds this process's
    address space for the duration, so an impossible allocation still fails."""
    with open("/proc/sys/vm/overcommit_memory") as handle:
        always = handle.read().strip() == "1"
    if not always:
        yield
        return
    with open("/proc/self/status") as handle:
        size_kb = next(int(line.split()[1]) for line in handle if line.startswith("VmSize:"))
    old = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (size_kb * 1024 + (4 << 30), old[1]))
    try:
        yield
    finally:
        resource.setrlimit(resource.RLIMIT_AS, old)
