"""What a BGEN file without .bgi costs `to_dask`: the one scan of its record headers
(`_kiln.bgen_records`, probability blocks skipped by their stored length), against
writing its .bgi (`python -m tamsu index`) and a full dosage read of every sample.

Usage: python bench/bench_bgen_scan.py [--repeat N] [--samples S] [--variants V]

The file (zlib, unphased 8-bit blocks, no index) is generated once under
build/bench-data/ by bench_bgen.py's writer. Prints the best wall time of N of each
(the file in the page cache) and the bytes it read (rchar of /proc/self/io), what a
cold file would cost.
"""

from __future__ import annotations

import argparse
import pathlib
import shutil
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from bench_bgen import DATA, write_bgen  # noqa: E402

import tamsu  # noqa: E402
from tamsu import _bgi, _kiln  # noqa: E402


def bytes_read() -> int:
    with open("/proc/self/io") as io:
        return int(next(line for line in io if line.startswith("rchar:")).split()[1])


def best(repeat: int, run) -> tuple[float, int]:
    times = []
    for _ in range(repeat):
        before = bytes_read()
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
        read = bytes_read() - before
    return min(times), read


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--samples", type=int, default=5_000)
    parser.add_argument("--variants", type=int, default=10_000)
    args = parser.parse_args()
    DATA.mkdir(parents=True, exist_ok=True)
    path = DATA / f"bgen_{args.samples}x{args.variants}_u8_zlib_noindex.bgen"
    if not path.exists():
        write_bgen(path, args.samples, args.variants, 1, False)
    copy = DATA / "scan_copy" / path.name
    copy.parent.mkdir(exist_ok=True)
    shutil.copyfile(path, copy)
    members = {"bgen": str(path)}
    size = path.stat().st_size
    print(f"{path.name}: {size / 2**20:.1f} MiB, {args.variants} variants x {args.samples} samples")
    figures = {
        "scan (bgen_records)": lambda: _kiln.bgen_records(members),
        "to_dask graph (metadata + scan)": lambda: tamsu.open(path).to_dask(),
        "index (write .bgi)": lambda: _bgi.write_index(str(copy)),
        "full dosage read": lambda: _kiln.read_dense("bgen", members, {"dosage": "dosage", "missing": "nan"}),
    }
    for label, run in figures.items():
        seconds, read = best(args.repeat, run)
        print(f"{label:34s} {seconds:8.3f} s  {read / 2**20:9.1f} MiB read")


if __name__ == "__main__":
    main()
