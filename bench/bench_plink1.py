"""PLINK 1 dense reads and filter passes against bed-reader, pgenlib and plink2.

Usage: python bench/bench_plink1.py [--large] [--repeat N]

Each measurement runs in a fresh subprocess so that peak RSS is its own. Figures:
seconds (best of N), genotypes per second, and peak RSS above the post-import baseline
relative to the float32 output size.
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
DATA = ROOT / "build" / "bench-data"

SIZES = {"small": (5_000, 20_000), "large": (20_000, 50_000)}

MEASURE = r"""
import json, resource, sys, time
import numpy as np
method, prefix, samples, variants = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
members = {ext: f"{prefix}.{ext}" for ext in ("bed", "bim", "fam")}
def rss_bytes():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
if method == "tamsu-stream":
    import tamsu._kiln as kiln
    def run():
        reader = kiln._BlockReader("plink1", members, "geno", False,
                                   {"dosage": "hardcall", "missing": "nan"}, 1000)
        columns = 0
        while (block := reader.next_block()) is not None:
            columns += block["shape"][1]
        assert columns == variants
elif method.startswith("tamsu"):
    import tamsu._kiln as kiln
    options = {"dosage": "hardcall", "missing": "nan"}
    if method == "tamsu-filter":
        options["variants"] = {"op": "predicate", "name": "maf", "params": {"min": 0.5}}
    run = lambda: kiln.read_dense("plink1", members, options)["values"]
elif method.startswith("bed-reader"):
    from bed_reader import open_bed
    threads = 1 if method == "bed-reader-1" else None
    bed = open_bed(members["bed"], iid_count=samples, sid_count=variants)
    run = lambda: bed.read(dtype="float32", order="C", num_threads=threads)
elif method == "pgenlib":
    import pgenlib
    reader = pgenlib.PgenReader(members["bed"].encode(), raw_sample_ct=samples)
    def run():
        out = np.empty((variants, samples), dtype=np.float32)
        reader.read_dosages_range(0, variants, out)
        return out
elif method == "touch":
    # First-touch cost: allocate and write an array of the output's size.
    run = lambda: np.ones(samples * variants, dtype=np.float32)
baseline = rss_bytes()
start = time.perf_counter()
out = run()
seconds = time.perf_counter() - start
print(json.dumps({"seconds": seconds, "peak_extra": rss_bytes() - baseline}))
"""


def ensure_fileset(samples: int, variants: int) -> pathlib.Path:
    prefix = DATA / f"bench_{samples}x{variants}"
    if not prefix.with_suffix(".bed").exists():
        DATA.mkdir(parents=True, exist_ok=True)
        subprocess.run(
            ["plink2", "--dummy", str(samples), str(variants), "0.01", "acgt", "--seed", "1",
             "--make-bed", "--out", str(prefix)],
            check=True, stdout=subprocess.DEVNULL,
        )
    return prefix


def measure(method: str, prefix: pathlib.Path, samples: int, variants: int) -> dict:
    out = subprocess.run(
        [sys.executable, "-c", MEASURE, method, str(prefix), str(samples), str(variants)],
        check=True, capture_output=True, text=True,
    )
    return json.loads(out.stdout)


def time_plink2_filter(prefix: pathlib.Path) -> float:
    start = time.perf_counter()
    subprocess.run(
        ["plink2", "--bfile", str(prefix), "--maf", "0.5", "--threads", "1", "--write-snplist",
         "--out", str(prefix) + ".maf"],
        check=False, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
    )
    return time.perf_counter() - start


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--large", action="store_true", help="also run the large fileset")
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    sizes = ["small", "large"] if args.large else ["small"]
    methods = ["touch", "tamsu", "bed-reader-1", "bed-reader", "pgenlib"]
    for size in sizes:
        samples, variants = SIZES[size]
        prefix = ensure_fileset(samples, variants)
        genotypes = samples * variants
        output_bytes = genotypes * 4
        print(f"\n{size}: {samples} samples x {variants} variants, output {output_bytes / 2**30:.2f} GiB")
        best = {}
        for method in methods:
            runs = [measure(method, prefix, samples, variants) for _ in range(args.repeat)]
            seconds = min(r["seconds"] for r in runs)
            peak = max(r["peak_extra"] for r in runs)
            best[method] = seconds
            print(f"  {method:14s} {seconds:8.3f} s  {genotypes / seconds / 1e9:6.2f} G genotypes/s"
                  f"  peak RSS +{peak / output_bytes:5.2f} x output")
        print(f"  tamsu speed-up: {best['bed-reader-1'] / best['tamsu']:.2f}x bed-reader (1 thread), "
              f"{best['bed-reader'] / best['tamsu']:.2f}x bed-reader (all threads)")
        stream_runs = [measure("tamsu-stream", prefix, samples, variants) for _ in range(args.repeat)]
        block_bytes = samples * 1000 * 4
        print(f"  stream (block size 1000): {min(r['seconds'] for r in stream_runs):.3f} s "
              f"({min(r['seconds'] for r in stream_runs) / best['tamsu']:.2f} x whole read), "
              f"peak RSS +{max(r['peak_extra'] for r in stream_runs) / block_bytes:.2f} x one block")
        filter_runs = [measure("tamsu-filter", prefix, samples, variants)["seconds"] for _ in range(args.repeat)]
        plink2_runs = [time_plink2_filter(prefix) for _ in range(args.repeat)]
        print(f"  filter pass (maf >= 0.5): tamsu {min(filter_runs):.3f} s, "
              f"plink2 --threads 1 {min(plink2_runs):.3f} s (whole process)")


if __name__ == "__main__":
    os.environ.setdefault("OMP_NUM_THREADS", "1")
    main()
