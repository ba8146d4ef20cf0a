"""How far a divided whole read scales beyond the cores of this machine, on paper.

A read divided in shares has three parts: opening a session (the sample table, the
header), which every thread does at once; passing over the records before a share,
which the last share does for (T-1)/T of the file; and decoding, which divides. The
script measures each on one thread and prints the speed-up Amdahl's law gives at 2, 16
and 64 threads, beside the measured 2-thread speed-up:

    t(T) = open + pass * (T - 1) / T + decode / T

Usage: python bench/bench_scaling.py [--samples N] [--variants M] [--repeat R]
"""

from __future__ import annotations

import argparse
import pathlib
import subprocess
import tempfile
import time

import tamsu._kiln as kiln


def run(*args: str) -> None:
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_sources(directory: pathlib.Path, samples: int, variants: int) -> dict[str, tuple[str, dict, dict]]:
    base = directory / "d"
    run("plink2", "--dummy", str(samples), str(variants), "0.02", "dosage-freq=0.5", "acgt", "--seed", "7",
        "--make-pgen", "--out", str(base))
    run("plink2", "--pfile", str(base), "--make-bed", "--out", str(directory / "p1"))
    run("plink2", "--pfile", str(base), "--export", "bgen-1.2", "bits=8", "--out", str(directory / "b"))
    hard = {"dosage": "hardcall", "missing": "nan", "return_samples": True, "return_variants": True}
    dose = {**hard, "dosage": "dosage"}
    return {
        "plink1 hard calls": ("plink1", {e: str(directory / f"p1.{e}") for e in ("bed", "bim", "fam")}, hard),
        "plink2 hard calls": ("plink2", {e: f"{base}.{e}" for e in ("pgen", "pvar", "psam")}, hard),
        "plink2 dosages": ("plink2", {e: f"{base}.{e}" for e in ("pgen", "pvar", "psam")}, dose),
        "bgen dosages": ("bgen", {"bgen": str(directory / "b.bgen")}, dose),
    }


def best(repeat: int, read) -> float:
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        read()
        times.append(time.perf_counter() - start)
    return min(times)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--samples", type=int, default=2000)
    parser.add_argument("--variants", type=int, default=40000)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        sources = make_sources(pathlib.Path(folder), args.samples, args.variants)
        print(f"{args.samples} samples x {args.variants} variants, best of {args.repeat}; seconds")
        print(f"{'read':20} {'open':>7} {'pass':>7} {'decode':>7} {'1 thr':>7} {'2 thr':>7} "
              f"{'x2 meas':>8} {'x2 law':>7} {'x16 law':>8} {'x64 law':>8}")
        for label, (fmt, members, options) in sources.items():
            n = args.variants

            def read(**extra):
                return lambda: kiln.read_dense(fmt, members, {**options, **extra})

            opened = best(args.repeat, read(variant_window={"start": 0, "len": 0}))
            last = best(args.repeat, read(variant_window={"start": n - 1, "len": 1}))
            one = best(args.repeat, read(threads=1))
            two = best(args.repeat, read(threads=2))
            passing = max(0.0, last - opened)
            decode = max(0.0, one - opened - passing / n)

            def law(threads: int) -> float:
                return one / (opened + passing * (threads - 1) / threads + decode / threads)

            print(f"{label:20} {opened:7.3f} {passing:7.3f} {decode:7.3f} {one:7.3f} {two:7.3f} "
                  f"{one / two:8.2f} {law(2):7.2f} {law(16):8.2f} {law(64):8.2f}")


if __name__ == "__main__":
    main()
