"""PLINK 2 reads against pgenlib and plink2 on the same files.

Usage: python bench/bench_plink2.py [--large] [--repeat N]

Each measurement runs in a fresh subprocess: wall time, CPU time (user + system of that
process) and peak RSS above the post-import baseline relative to the output size; the
best of N runs. The "floor" rows allocate the same float32 output and write it once: no
reader that returns that array spends less CPU time than the kernel's zeroing of its
fresh pages plus one pass of stores. Filesets are written under build/bench-data/ by plink2 (hard calls,
dosages) and by pgenlib's writer (phased hard calls, which plink2's --dummy cannot make).
The machine may be shared: the load average is printed with the figures.

Every tamsu read runs at threads=1 and threads=2 (the "threads" read option, the caller's
thread included), and plink2's --maf pass at --threads 1 and 2; pgenlib's reads have no
thread setting and run on one. CPU time counts every thread of the process.

CPU time is split into user and system time. On a virtual machine whose host takes back
freed guest memory (free page reporting), the first touch of fresh pages costs system
time that varies between processes by up to 10x for the same page faults, whichever
reader touches them. `--warm` makes every measuring process first fill and free a
buffer of the largest output's size, so that the timed read gets pages the guest kernel
has just freed: the figures then show what the readers themselves cost. Peak RSS is
measured from the kernel's high-water mark, reset after the warm-up.
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import subprocess
import sys
import time

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[1]
DATA = ROOT / "build" / "bench-data"

SIZES = {"small": (5_000, 20_000), "large": (20_000, 50_000)}

MEASURE = r"""
import json, resource, sys, time
import numpy as np
method, prefix, samples, variants = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
members = {"pgen": prefix + ".pgen", "pvar": prefix + ".pvar", "psam": prefix + ".psam"}
warm = int(sys.argv[5]) if len(sys.argv) > 5 else 0
threads = int(sys.argv[6]) if len(sys.argv) > 6 else 1
def rss_bytes():
    # The high-water mark, which writing "5" to clear_refs resets.
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
def usage():
    own = resource.getrusage(resource.RUSAGE_SELF)
    return {"user": own.ru_utime, "sys": own.ru_stime, "faults": own.ru_minflt}
if method.startswith("tamsu"):
    import tamsu._kiln as kiln
    hard = {"dosage": "hardcall", "missing": "nan", "threads": threads}
    if method == "tamsu-hardcall":
        run = lambda: kiln.read_dense("plink2", members, hard)["values"]
    elif method == "tamsu-plink1":
        bed = {ext: f"{prefix}.{ext}" for ext in ("bed", "bim", "fam")}
        run = lambda: kiln.read_dense("plink1", bed, hard)["values"]
    elif method == "tamsu-dosage":
        dosage = {**hard, "dosage": "dosage"}
        run = lambda: kiln.read_dense("plink2", members, dosage)["values"]
    elif method == "tamsu-haplotypes":
        run = lambda: kiln.read_haplotypes_dense("plink2", members, hard)["values"]
    elif method == "tamsu-maf":
        maf = {**hard, "variants": {"op": "predicate", "name": "maf", "params": {"min": 0.5}}}
        run = lambda: kiln.read_dense("plink2", members, maf)["values"]
elif method.startswith("floor"):
    # What any reader of this output pays: a fresh float32 buffer (numpy asks for huge
    # pages) written once. The kernel zeroes every page on first touch.
    shape = {"floor-hardcall": (samples, variants), "floor-dosage": (variants, samples),
             "floor-haplotypes": (variants, 2 * samples)}[method]
    def run():
        out = np.empty(shape, dtype=np.float32)
        out.fill(1.0)
        return out
else:
    import pgenlib
    reader = pgenlib.PgenReader(members["pgen"].encode())
    if method == "pgenlib-read_range":
        def run():
            out = np.empty((samples, variants), dtype=np.int8)
            reader.read_range(0, variants, out, sample_maj=True)
            return out
    elif method == "pgenlib-read_dosages_range":
        def run():
            out = np.empty((variants, samples), dtype=np.float32)
            reader.read_dosages_range(0, variants, out)
            return out
    elif method == "pgenlib-read_alleles_range":
        def run():
            out = np.empty((variants, 2 * samples), dtype=np.int32)
            reader.read_alleles_range(0, variants, out)
            return out
if warm:
    np.ones(warm // 4, np.float32)
    with open("/proc/self/clear_refs", "w") as refs:
        refs.write("5")
baseline = rss_bytes()
before = usage()
start = time.perf_counter()
out = run()
seconds = time.perf_counter() - start
after = usage()
figures = {key: after[key] - before[key] for key in after}
figures["cpu"] = figures["user"] + figures["sys"]
print(json.dumps({"seconds": seconds, **figures, "peak_extra": rss_bytes() - baseline}))
"""


def run_quiet(*args: str) -> None:
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def write_text_members(prefix: pathlib.Path, samples: int, variants: int) -> None:
    prefix.with_suffix(".psam").write_text("#IID\n" + "".join(f"s{i}\n" for i in range(samples)))
    with open(prefix.with_suffix(".pvar"), "w") as handle:
        handle.write("#CHROM\tPOS\tID\tREF\tALT\n")
        handle.writelines(f"1\t{i + 1}\tv{i}\tA\tG\n" for i in range(variants))


def ensure_filesets(samples: int, variants: int) -> dict[str, pathlib.Path]:
    DATA.mkdir(parents=True, exist_ok=True)
    sets = {
        "hardcall": DATA / f"p2hard_{samples}x{variants}",
        "dosage": DATA / f"p2dose_{samples}x{variants}",
        "phased": DATA / f"p2phased_{samples}x{variants}",
    }
    if not sets["hardcall"].with_suffix(".pgen").exists():
        run_quiet("plink2", "--dummy", str(samples), str(variants), "0.01", "acgt", "--seed", "1",
                  "--make-pgen", "--out", str(sets["hardcall"]))
        # The same genotypes as a PLINK 1 fileset, for the comparison with our .bed read.
        run_quiet("plink2", "--pfile", str(sets["hardcall"]), "--make-bed", "--out",
                  str(sets["hardcall"]))
    if not sets["dosage"].with_suffix(".pgen").exists():
        run_quiet("plink2", "--dummy", str(samples), str(variants), "0.01", "acgt",
                  "dosage-freq=0.1", "--seed", "1", "--make-pgen", "--out", str(sets["dosage"]))
    if not sets["phased"].with_suffix(".pgen").exists():
        import pgenlib

        rng = np.random.default_rng(1)
        writer = pgenlib.PgenWriter(str(sets["phased"].with_suffix(".pgen")).encode(), samples,
                                    variants, False, hardcall_phase_present=True)
        for first in range(0, variants, 1000):
            count = min(1000, variants - first)
            freq = rng.uniform(0.01, 0.5, size=(count, 1))
            alleles = (rng.random((count, 2 * samples)) < freq).astype(np.int32)
            writer.append_alleles_batch(alleles, all_phased=True)
        writer.close()
        write_text_members(sets["phased"], samples, variants)
    return sets


def measure(method: str, prefix: pathlib.Path, samples: int, variants: int, warm: int,
            threads: int) -> dict:
    out = subprocess.run(
        [sys.executable, "-c", MEASURE, method, str(prefix), str(samples), str(variants), str(warm),
         str(threads)],
        check=True, capture_output=True, text=True,
    )
    return json.loads(out.stdout)


def best_of(method: str, prefix: pathlib.Path, samples: int, variants: int, repeat: int,
            warm: int, threads: int = 1) -> dict:
    runs = [measure(method, prefix, samples, variants, warm, threads) for _ in range(repeat)]
    best = {key: min(r[key] for r in runs) for key in ("seconds", "cpu", "user", "sys", "faults")}
    return {**best, "peak_extra": max(r["peak_extra"] for r in runs)}


def time_plink2_maf(prefix: pathlib.Path, threads: int) -> dict:
    before = os.times()
    start = time.perf_counter()
    subprocess.run(
        ["plink2", "--pfile", str(prefix), "--maf", "0.5", "--threads", str(threads), "--write-snplist",
         "--out", str(prefix) + ".maf"],
        check=False, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
    )
    seconds = time.perf_counter() - start
    after = os.times()
    user = after.children_user - before.children_user
    system = after.children_system - before.children_system
    return {"seconds": seconds, "cpu": user + system, "user": user, "sys": system, "peak_extra": 0}


def report(name: str, figures: dict, genotypes: int, output_bytes: int | None) -> None:
    line = (f"  {name:34s} wall {figures['seconds']:7.3f} s  cpu {figures['cpu']:7.3f} s"
            f" ({figures['user']:.3f} user {figures['sys']:.3f} sys)"
            f"  {genotypes / figures['cpu'] / 1e9:6.2f} G genotypes/cpu-s")
    if output_bytes:
        line += f"  peak RSS +{figures['peak_extra'] / output_bytes:5.2f} x output"
    if "faults" in figures:
        line += f"  {figures['faults']} faults"
    print(line)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--large", action="store_true", help="also run 20,000 x 50,000")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--warm", action="store_true",
                        help="fill and free a buffer of the largest output's size before each timed read")
    args = parser.parse_args()
    print(f"load average: {os.getloadavg()}{', warm pages' if args.warm else ''}")
    for size in (["small", "large"] if args.large else ["small"]):
        samples, variants = SIZES[size]
        sets = ensure_filesets(samples, variants)
        genotypes = samples * variants
        f32 = genotypes * 4
        print(f"\n{size}: {samples} samples x {variants} variants (float32 output {f32 / 2**20:.0f} MiB)")
        cases = [
            ("hard calls", [("tamsu-hardcall", sets["hardcall"], f32),
                            ("tamsu-plink1", sets["hardcall"], f32),
                            ("pgenlib-read_range", sets["hardcall"], genotypes),
                            ("floor-hardcall", sets["hardcall"], f32)]),
            ("dosages", [("tamsu-dosage", sets["dosage"], f32),
                         ("pgenlib-read_dosages_range", sets["dosage"], f32),
                         ("floor-dosage", sets["dosage"], f32)]),
            ("haplotypes", [("tamsu-haplotypes", sets["phased"], 2 * f32),
                            ("pgenlib-read_alleles_range", sets["phased"], 2 * f32),
                            ("floor-haplotypes", sets["phased"], 2 * f32)]),
            ("maf >= 0.5 (drops nearly all)", [("tamsu-maf", sets["hardcall"], None)]),
        ]
        for title, methods in cases:
            print(f" {title}")
            figures = {}
            for method, prefix, output_bytes in methods:
                warm = 2 * f32 if args.warm else 0
                for threads in (1, 2) if method.startswith("tamsu") else (1,):
                    label = f"{method} threads={threads}" if method.startswith("tamsu") else method
                    figures[label] = best_of(method, prefix, samples, variants, args.repeat, warm, threads)
                    report(label, figures[label], genotypes, output_bytes)
            if title.startswith("maf"):
                for threads in (1, 2):
                    label = f"plink2 --maf 0.5 --threads {threads}"
                    figures[label] = min((time_plink2_maf(sets["hardcall"], threads) for _ in range(args.repeat)),
                                         key=lambda f: f["seconds"])
                    report(label, figures[label], genotypes, None)
            for ours in (m for m in figures if m.startswith("tamsu") and m.endswith("threads=1")):
                two = ours.replace("threads=1", "threads=2")
                print(f"  -> {ours.split()[0]} threads=2 / threads=1: "
                      f"{figures[ours]['seconds'] / figures[two]['seconds']:.2f}x speed-up on wall, "
                      f"{figures[two]['cpu'] / figures[ours]['cpu']:.2f}x the cpu")
            if title.startswith("maf"):
                one, two = "plink2 --maf 0.5 --threads 1", "plink2 --maf 0.5 --threads 2"
                print(f"  -> plink2 --threads 2 / --threads 1: "
                      f"{figures[one]['seconds'] / figures[two]['seconds']:.2f}x speed-up on wall, "
                      f"{figures[two]['cpu'] / figures[one]['cpu']:.2f}x the cpu")
                for threads in (1, 2):
                    mine, peer = f"tamsu-maf threads={threads}", f"plink2 --maf 0.5 --threads {threads}"
                    print(f"  -> {mine} / {peer}: {figures[peer]['cpu'] / figures[mine]['cpu']:.2f}x on cpu, "
                          f"{figures[peer]['seconds'] / figures[mine]['seconds']:.2f}x on wall")
            ours = [m for m in figures if m.startswith("tamsu")][0]
            for peer in (m for m in figures if not m.startswith(("tamsu", "floor", "plink2"))):
                for threads in (1, 2):
                    mine = ours.replace("threads=1", f"threads={threads}")
                    print(f"  -> {mine} / {peer}: {figures[peer]['cpu'] / figures[mine]['cpu']:.2f}x "
                          f"on cpu, {figures[peer]['user'] / max(figures[mine]['user'], 1e-9):.2f}x on user, "
                          f"{figures[peer]['seconds'] / figures[mine]['seconds']:.2f}x on wall")
    print(f"load average: {os.getloadavg()}")


if __name__ == "__main__":
    os.environ.setdefault("OMP_NUM_THREADS", "1")
    main()
