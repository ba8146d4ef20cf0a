"""A read whose output cannot fit in memory raises MemoryError promptly, closes its
files and leaves the interpreter usable.

The fileset is 100,000 samples by 2,000,000 variants: a 50 GB .bed that is a hole
after its header and its first variants (written as all heterozygous, so that a sparse
read has entries to store too), read in a child process whose address space is capped.
"""

from __future__ import annotations

import json
import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest

SAMPLES = 100_000
VARIANTS = 2_000_000
WRITTEN = 8_000  # heterozygous variants at the start: 200 MB, more than a sparse read under the cap holds
LIMIT = 3 << 30  # address space allowed above what the child maps at the start
TIMEOUT = 60

CHILD = """
import json, os, resource, sys, time
import tamsu._kiln as kiln
members, small, call = json.loads(sys.argv[1]), json.loads(sys.argv[2]), sys.argv[3]
fds = len(os.listdir("/proc/self/fd"))
# The cap is headroom above what the process already maps, so that it also holds
# under the sanitizers, whose runtime reserves terabytes of shadow address space.
with open("/proc/self/status") as status:
    mapped = next(int(line.split()[1]) for line in status if line.startswith("VmSize:")) * 1024
resource.setrlimit(resource.RLIMIT_AS, (mapped + {limit}, mapped + {limit}))
options = {{"dosage": "hardcall", "missing": "nan"}}
def outcome(read):
    try:
        read()
        return None
    except BaseException as error:
        return type(error).__name__ + ": " + str(error)

start = time.monotonic()
closed = None
if call == "dense":
    raised = outcome(lambda: kiln.read_dense("plink1", members, options))
elif call == "sparse":
    raised = outcome(lambda: kiln.read_sparse("plink1", members, options))
else:
    reader = kiln._BlockReader("plink1", members, "geno", call == "sparse_blocks", options, 10**12)
    raised = outcome(reader.next_block)
    closed = outcome(reader.close)
seconds = time.monotonic() - start
leaked = len(os.listdir("/proc/self/fd")) - fds
shape = kiln.read_dense("plink1", small, options)["shape"]
print(json.dumps({{"raised": raised, "closed": closed, "seconds": seconds, "leaked": leaked, "small": shape}}))
""".format(limit=LIMIT)


@pytest.fixture(scope="module")
def huge(tmp_path_factory):
    directory = tmp_path_factory.mktemp("huge")
    per_variant = (SAMPLES + 3) // 4
    with open(directory / "big.bed", "wb") as bed:
        bed.write(b"\x6c\x1b\x01")
        row = b"\xaa" * per_variant
        for _ in range(WRITTEN):
            bed.write(row)
    os.truncate(directory / "big.bed", 3 + per_variant * VARIANTS)
    (directory / "big.fam").write_text("".join(f"f s{i} 0 0 0 -9\n" for i in range(SAMPLES)))
    index = np.arange(VARIANTS).astype(str)
    lines = np.char.add(np.char.add("1\tv", index), np.char.add("\t0\t", index))
    (directory / "big.bim").write_text("\t1\tA\tG\n".join(lines.tolist()).replace("\t0\t0\t", "\t0\t1\t", 1)
                                       + "\t1\tA\tG\n")
    yield {e: str(directory / f"big.{e}") for e in ("bed", "bim", "fam")}
    for e in ("bed", "bim", "fam"):
        os.remove(directory / f"big.{e}")


@pytest.fixture(scope="module")
def small(tmp_path_factory):
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
    import hardening_support as hs

    return hs.build_sources(tmp_path_factory.mktemp("small"))["plink1"].members


def run_capped(huge, small, call):
    try:
        done = subprocess.run([sys.executable, "-c", CHILD, json.dumps(huge), json.dumps(small), call],
                              capture_output=True, text=True, timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        pytest.fail(f"{call} read still running after {TIMEOUT} s under a {LIMIT >> 30} GiB cap")
    assert done.returncode == 0, done.stderr[-3000:]
    return json.loads(done.stdout.splitlines()[-1])


@pytest.mark.parametrize("call", ["dense", "sparse", "blocks", "sparse_blocks"])
def test_output_that_cannot_fit_raises_memory_error(huge, small, call):
    report = run_capped(huge, small, call)
    assert report["raised"] is not None and report["raised"].startswith("MemoryError"), report
    # A dense output is sized before reading; a sparse one grows until the cap stops it
    # (about 10 s here: some 4,000 variants of 100,000 entries each, never the 50 GB).
    assert report["seconds"] < (40 if call.startswith("sparse") else 5), report
    assert report["small"] == [6, 24]
    if call in ("dense", "sparse"):
        assert report["leaked"] == 0, report


@pytest.mark.parametrize("call", ["blocks", "sparse_blocks"])
def test_block_reader_closes_after_memory_error(huge, small, call):
    report = run_capped(huge, small, call)
    assert report["raised"].startswith("MemoryError"), report
    assert report["closed"] is None and report["leaked"] == 0, report
