"""PLINK 1 dense reads and filter passes against bed-reader, pgenlib and plink2.

Usage: python bench/bench_plink1.py [--large] [--repeat N]

Each measurement runs in a fresh subprocess so that peak RSS is its own. Figures:
wall seconds and CPU seconds (user + sys of that process, all its threads; of the child
for plink2), each the best of N, genotypes per second from the wall time, and peak RSS
above the post-import baseline relative to the float32 output size, and minor page faults
(a fresh output on huge pages faults once per 2 MiB, on small pages once per 4 KiB).

Every reader runs at 1 and at 2 threads: tamsu with its "threads" read option, bed-reader
with num_threads, plink2 with --threads (pgenlib has no thread setting). A whole read
without a filter is divided among tamsu's threads; the stream and the filter pass are not
and show what the option costs there. The "touch" rows are the first-touch floor: a
fresh array of the output's size written (memset) by 1 or 2 threads, each its own
contiguous part, as the page faults of a new output are paid by whoever writes it first. The machine may
be shared: compare figures of one run.
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import resource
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
threads = int(sys.argv[5])
members = {ext: f"{prefix}.{ext}" for ext in ("bed", "bim", "fam")}
def rss_bytes():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
def usage():
    own = resource.getrusage(resource.RUSAGE_SELF)
    return own.ru_utime + own.ru_stime, own.ru_minflt
if method == "tamsu-stream":
    import tamsu._kiln as kiln
    def run():
        reader = kiln._BlockReader("plink1", members, "geno", False,
                                   {"dosage": "hardcall", "missing": "nan", "threads": threads}, 1000)
        columns = 0
        while (block := reader.next_block()) is not None:
            columns += block["shape"][1]
        assert columns == variants
elif method.startswith("tamsu"):
    import tamsu._kiln as kiln
    options = {"dosage": "hardcall", "missing": "nan", "threads": threads}
    if method == "tamsu-filter":
        options["variants"] = {"op": "predicate", "name": "maf", "params": {"min": 0.5}}
    run = lambda: kiln.read_dense("plink1", members, options)["values"]
elif method == "bed-reader":
    from bed_reader import open_bed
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
    # First-touch cost: allocate an array of the output's size and write it, each thread
    # its own contiguous part (ctypes lets go of the GIL for the memset).
    import ctypes, threading
    memset = ctypes.CDLL(None).memset
    memset.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_size_t]
    def run():
        out = np.empty(samples * variants, dtype=np.float32)
        bounds = [out.nbytes * k // threads for k in range(threads + 1)]
        parts = [(out.ctypes.data + bounds[k], 1, bounds[k + 1] - bounds[k]) for k in range(threads)]
        workers = [threading.Thread(target=memset, args=part) for part in parts[1:]]
        for worker in workers:
            worker.start()
        memset(*parts[0])
        for worker in workers:
            worker.join()
        return out
baseline = rss_bytes()
cpu_start, faults_start = usage()
start = time.perf_counter()
out = run()
seconds = time.perf_counter() - start
cpu, faults = usage()
print(json.dumps({"seconds": seconds, "cpu": cpu - cpu_start, "faults": faults - faults_start,
                  "peak_extra": rss_bytes() - baseline}))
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


def measure(method: str, prefix: pathlib.Path, samples: int, variants: int, threads: int) -> dict:
    out = subprocess.run(
        [sys.executable, "-c", MEASURE, method, str(prefix), str(samples), str(variants), str(threads)],
        check=True, capture_output=True, text=True,
    )
    return json.loads(out.stdout)


def time_plink2_filter(prefix: pathlib.Path, threads: int) -> dict:
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    subprocess.run(
        ["plink2", "--bfile", str(prefix), "--maf", "0.5", "--threads", str(threads), "--write-snplist",
         "--out", str(prefix) + ".maf"],
        check=False, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
    )
    seconds = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return {"seconds": seconds, "cpu": cpu, "faults": after.ru_minflt - before.ru_minflt, "peak_extra": 0}


def best_of(runs: list[dict]) -> dict:
    """The least wall time, CPU time and page faults of the runs; the largest peak."""
    return {"seconds": min(r["seconds"] for r in runs), "cpu": min(r["cpu"] for r in runs),
            "faults": min(r["faults"] for r in runs), "peak_extra": max(r["peak_extra"] for r in runs)}


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--large", action="store_true", help="also run the large fileset")
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    sizes = ["small", "large"] if args.large else ["small"]
    methods = ["touch", "tamsu", "bed-reader", "pgenlib"]
    print(f"load average: {os.getloadavg()}")
    for size in sizes:
        samples, variants = SIZES[size]
        prefix = ensure_fileset(samples, variants)
        genotypes = samples * variants
        output_bytes = genotypes * 4
        print(f"\n{size}: {samples} samples x {variants} variants, output {output_bytes / 2**30:.2f} GiB")
        print(f"  {'method':14s} {'thr':>3s} {'wall':>10s} {'cpu':>10s} {'faults':>8s}")
        best = {}
        for method in methods:
            for threads in (1,) if method == "pgenlib" else (1, 2):
                runs = [measure(method, prefix, samples, variants, threads) for _ in range(args.repeat)]
                figures = best[(method, threads)] = best_of(runs)
                print(f"  {method:14s} {threads:3d} {figures['seconds']:8.3f} s {figures['cpu']:8.3f} s"
                      f" {figures['faults']:8d}"
                      f"  {genotypes / figures['seconds'] / 1e9:6.2f} G genotypes/s"
                      f"  peak RSS +{figures['peak_extra'] / output_bytes:5.2f} x output")
        wall = {key: figures["seconds"] for key, figures in best.items()}
        cpu = {key: figures["cpu"] for key, figures in best.items()}
        for threads in (1, 2):
            print(f"  tamsu at {threads} thread{'s' if threads > 1 else ''}: "
                  f"{wall[('bed-reader', threads)] / wall[('tamsu', threads)]:.2f}x bed-reader at {threads} on wall, "
                  f"{cpu[('bed-reader', threads)] / cpu[('tamsu', threads)]:.2f}x on cpu; "
                  f"{wall[('tamsu', threads)] / wall[('touch', threads)]:.2f}x the {threads}-thread first-touch floor")
        for method in ("tamsu", "bed-reader", "touch"):
            print(f"  {method} 2 threads / 1 thread: {wall[(method, 1)] / wall[(method, 2)]:.2f}x speed-up on wall, "
                  f"{cpu[(method, 2)] / cpu[(method, 1)]:.2f}x the cpu")
        block_bytes = samples * 1000 * 4
        for threads in (1, 2):
            stream = best_of([measure("tamsu-stream", prefix, samples, variants, threads)
                              for _ in range(args.repeat)])
            print(f"  stream (block size 1000), {threads} thr: {stream['seconds']:.3f} s wall "
                  f"{stream['cpu']:.3f} s cpu ({stream['seconds'] / wall[('tamsu', threads)]:.2f} x whole read), "
                  f"peak RSS +{stream['peak_extra'] / block_bytes:.2f} x one block")
        for threads in (1, 2):
            ours = best_of([measure("tamsu-filter", prefix, samples, variants, threads)
                            for _ in range(args.repeat)])
            plink2 = best_of([time_plink2_filter(prefix, threads) for _ in range(args.repeat)])
            print(f"  filter pass (maf >= 0.5), {threads} thr: tamsu {ours['seconds']:.3f} s wall "
                  f"{ours['cpu']:.3f} s cpu, plink2 --threads {threads} {plink2['seconds']:.3f} s wall "
                  f"{plink2['cpu']:.3f} s cpu (whole process)")
    print(f"load average: {os.getloadavg()}")


if __name__ == "__main__":
    os.environ.setdefault("OMP_NUM_THREADS", "1")
    main()
