"""Conversion to Zarr against bio2zarr: `python -m tamsu convert` on a .bed and a .vcf.gz
against bio2zarr's plink2zarr and vcf2zarr on the same files.

Usage: python bench/bench_zarr.py [--samples N] [--variants M] [--repeat N]

Every converter writes Zarr format 2 with the same chunks (10,000 variants by 10,000
samples unless asked otherwise) on all cores, with its default compressor, from a fresh
process. Figures: wall and CPU seconds (best of N), and the store's size: in all, of the
arrays both converters write, and of call_genotype. The stores do not hold the same
arrays: tamsu's also holds call_dosage (float32) and its mask, bio2zarr's
call_genotype_phased, variant_length, region_index and others.
Needs `pip install -r requirements-bench.txt` (bio2zarr, cyvcf2) and zarr.
"""

from __future__ import annotations

import argparse
import os
import pathlib
import resource
import shutil
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
DATA = ROOT / "build" / "bench-data"


def sh(command: list[str]) -> None:
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def ensure_files(samples: int, variants: int) -> dict[str, pathlib.Path]:
    """A plink2 --dummy .bed (its positions spread, as --dummy leaves them 0, which VCF
    has no room for) and its VCF export, bgzipped and tabix-indexed."""
    DATA.mkdir(parents=True, exist_ok=True)
    prefix = DATA / f"zarr_{samples}x{variants}"
    bed, vcf = prefix.with_suffix(".bed"), pathlib.Path(f"{prefix}.vcf.gz")
    if not bed.exists():
        sh(["plink2", "--dummy", str(samples), str(variants), "0.01", "acgt", "--seed", "1",
            "--make-bed", "--out", str(prefix)])
        bim = prefix.with_suffix(".bim")
        rows = [line.split("\t") for line in bim.read_text().splitlines()]
        bim.write_text("".join("\t".join([*row[:3], str(10 * i + 1), *row[4:]]) + "\n" for i, row in enumerate(rows)))
    if not pathlib.Path(f"{vcf}.tbi").exists():
        sh(["plink2", "--bfile", str(prefix), "--export", "vcf", "bgz", "--out", str(prefix)])
        sh(["tabix", "-f", "-p", "vcf", str(vcf)])
    return {"bed": bed, "vcf": vcf}


def commands(kind: str, path: pathlib.Path, out: pathlib.Path, chunks: tuple[int, int]) -> dict[str, list[str]]:
    variants, samples = (str(n) for n in chunks)
    cores = str(os.cpu_count() or 1)
    tamsu = [sys.executable, "-m", "tamsu", "convert", str(path), str(out), "--no-progress",
             "--chunk-variants", variants, "--chunk-samples", samples]
    if kind == "bed":
        peer = ["plink2zarr", "convert", str(path.with_suffix("")), str(out), "-Q", "-p", cores,
                "-l", variants, "-w", samples, "--zarr-format", "2"]
        return {"tamsu convert": tamsu, "bio2zarr plink2zarr": peer}
    peer = ["vcf2zarr", "convert", str(path), str(out), "-Q", "-p", cores,
            "-l", variants, "-w", samples, "--zarr-format", "2"]
    return {"tamsu convert": tamsu, "bio2zarr vcf2zarr": peer}


def folder_bytes(path: pathlib.Path) -> int:
    return sum(f.stat().st_size for f in path.rglob("*") if f.is_file())


def measure(command: list[str], out: pathlib.Path, repeat: int) -> tuple[dict[str, float], dict[str, int]]:
    """Best wall and CPU seconds, and the bytes of each array of the store."""
    best: dict[str, float] = {}
    for _ in range(repeat):
        shutil.rmtree(out, ignore_errors=True)
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        start = time.perf_counter()
        subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
        seconds = time.perf_counter() - start
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
        run = {"seconds": seconds, "cpu": cpu}
        best = {key: min(best.get(key, value), value) for key, value in run.items()}
    arrays = {entry.name: folder_bytes(entry) for entry in out.iterdir() if entry.is_dir()}
    return best, arrays


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--samples", type=int, default=2000)
    parser.add_argument("--variants", type=int, default=20000)
    parser.add_argument("--chunk-variants", type=int, default=10_000)
    parser.add_argument("--chunk-samples", type=int, default=10_000)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    files = ensure_files(args.samples, args.variants)
    load = " ".join(f"{n:.2f}" for n in os.getloadavg())
    print(f"{args.samples} samples x {args.variants} variants, chunks {args.chunk_variants} x "
          f"{args.chunk_samples}, {os.cpu_count()} cores; load: {load}")
    out = DATA / "bench.zarr"
    mib = 2**20
    for kind, path in files.items():
        print(f"\n{path.name} ({path.stat().st_size / mib:.1f} MiB)")
        results = {label: measure(command, out, args.repeat)
                   for label, command in commands(kind, path, out, (args.chunk_variants, args.chunk_samples)).items()}
        shared = set.intersection(*(set(arrays) for _, arrays in results.values()))
        for label, (figures, arrays) in results.items():
            total, common = sum(arrays.values()) / mib, sum(arrays[name] for name in shared) / mib
            print(f"  {label:22s} {figures['seconds']:7.2f} s wall {figures['cpu']:7.2f} s cpu  store {total:6.2f} MiB"
                  f" (arrays both write {common:6.2f} MiB, call_genotype {arrays['call_genotype'] / mib:5.2f} MiB)")
        print(f"  arrays both write: {', '.join(sorted(shared))}")
        shutil.rmtree(out, ignore_errors=True)


if __name__ == "__main__":
    main()
