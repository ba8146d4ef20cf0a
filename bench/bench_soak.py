"""Soak: several Python threads run mixed reads of every format at once (dense, sparse,
haplotype and metadata reads as each format serves them, random keep lists, filters and
windows, shared block readers that several threads drain and close early at random), and
each result is compared exactly (NaN-aware) with the single-threaded read of the same
request.

Usage: python bench/bench_soak.py [--threads 8] [--reads 1000] [--formats plink1,bgen]
       [--samples 200] [--variants 2000] [--seed 1]

Prints reads done, mismatches (must be 0), blocks taken from shared readers, closed
readers answering None (expected, not mismatches), open descriptors and resident memory
after a warm-up and at the end (growth above 10% fails), and wall time. Exits 1 on any
mismatch, descriptor growth or memory growth.
"""

from __future__ import annotations

import argparse
import pathlib
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "python" / "hardening"))

import hardening_support as hs  # noqa: E402
from soak import Soak  # noqa: E402


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--reads", type=int, default=1000, help="reads per thread")
    parser.add_argument("--formats", default=",".join(hs.FORMATS))
    parser.add_argument("--samples", type=int, default=200)
    parser.add_argument("--variants", type=int, default=2000)
    parser.add_argument("--requests", type=int, default=60, help="distinct requests per format")
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    formats = args.formats.split(",")

    with tempfile.TemporaryDirectory() as directory:
        sources = hs.build_sources(pathlib.Path(directory), args.samples, args.variants, args.seed)
        soak = Soak(sources, formats, args.requests, args.seed)
        failed = sum(isinstance(o, tuple) for o in soak.expected)
        print(f"formats {','.join(formats)}; {len(soak.requests)} distinct requests "
              f"({failed} of them end in an engine error, compared like results)")
        warm = soak.run(args.threads, max(1, args.reads // 10), args.seed + 1)
        soak.figures = type(warm)()
        figures = soak.run(args.threads, args.reads, args.seed + 2)

    fds = (warm.fds["end"], figures.fds["end"])
    rss = (warm.rss["end"] / 2**20, figures.rss["end"] / 2**20)
    growth = rss[1] / rss[0] - 1
    print(f"warm-up: {warm.reads} reads, {warm.mismatches} mismatches")
    print(f"reads: {figures.reads} ({args.threads} threads x {args.reads})")
    print(f"mismatches: {figures.mismatches}")
    print(f"shared blocks taken: {figures.shared_blocks}; closed readers answering None: {figures.closed_none}")
    print(f"open descriptors: start {figures.fds['start']}, after warm-up {fds[0]}, end {fds[1]}")
    print(f"RSS MiB: start {warm.rss['start'] / 2**20:.1f}, after warm-up {rss[0]:.1f}, end {rss[1]:.1f} "
          f"({growth:+.1%})")
    print(f"wall time: {figures.seconds:.2f} s ({figures.reads / figures.seconds:.0f} reads/s)")
    for problem in warm.problems + figures.problems:
        print("  ", problem)
    ok = warm.mismatches == 0 and figures.mismatches == 0 and fds[1] <= fds[0] and growth <= 0.10
    print("OK" if ok else "FAILED")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
