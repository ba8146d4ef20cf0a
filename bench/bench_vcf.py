"""Text VCF reads against bgzip, zcat, bcftools, cyvcf2 and plink2, on the same files.

Usage: python bench/bench_vcf.py [--samples N] [--variants M] [--repeat R]

Two BGZF files are made with plink2 (--dummy ... dosage-freq=0.3, positions moved to
1 + 1000 x index, so that a region of 1% of the variants spans many index bins as in
real data): GT:DS (vcf-dosage=DS-force) and GT only, each with a tabix and a CSI index.
Every measurement runs in a fresh subprocess; figures are the best of R runs: wall
seconds, CPU seconds (user + sys of the measuring process and its children), genotypes
per second, and for the in-process readers the peak RSS above the post-import baseline
relative to the float32 output. The machine may be shared: compare within one run.

CPU time is split into user and system time. On a virtual machine whose host takes back
freed guest memory (free page reporting), the first touch of fresh pages costs system
time that varies between processes by up to 10x for the same page faults, whichever
reader touches them. `--warm` makes every measuring process first fill and free a
buffer of the output's size, so that the timed read gets pages the guest kernel has just
freed: the figures then show what the readers themselves cost. Peak RSS is measured
from the kernel's high-water mark, reset after the warm-up.

Threads: tamsu runs at threads=1 and threads=2 (the "threads" read option, the caller's
thread included: at 2 one htslib worker inflates BGZF blocks ahead of the parse), cyvcf2
at threads=1 and 2, plink2 at --threads 1 and 2. bcftools query has no thread option and
bgzip -dc runs on one thread: it is the floor of one-thread inflate, and the hard-call
reads are also given as a share of its wall time (a share of 1.0 reads as fast as the
file inflates on one thread).
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]
DATA = ROOT / "build" / "bench-data"

MEASURE = r"""
import json, resource, subprocess, sys, time
import numpy as np
method, path, samples, variants = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
extra = sys.argv[5] if len(sys.argv) > 5 else ""
threads = int(sys.argv[7]) if len(sys.argv) > 7 else 1

def usage():
    own = resource.getrusage(resource.RUSAGE_SELF)
    children = resource.getrusage(resource.RUSAGE_CHILDREN)
    return {"user": own.ru_utime + children.ru_utime, "sys": own.ru_stime + children.ru_stime,
            "faults": own.ru_minflt + children.ru_minflt}

def rss_bytes():
    # The high-water mark, which writing "5" to clear_refs resets.
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024

def shell(command):
    return lambda: subprocess.run(command, shell=True, check=True, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)

members = {"vcf": path}
if method == "bgzip":
    run = shell(f"bgzip -dc '{path}' > /dev/null")
elif method == "zcat":
    run = shell(f"zcat '{path}' > /dev/null")
elif method == "bcftools":
    run = shell(f"bcftools query -f '[%{extra}\\t]\\n' '{path}' > /dev/null")
elif method == "plink2":
    dosage = " dosage=DS" if extra == "DS" else ""
    run = shell(f"plink2 --vcf '{path}'{dosage} --make-pgen --threads {threads} --out '{path}.p2' --silent")
elif method == "cyvcf2":
    from cyvcf2 import VCF
    def run():
        reader = VCF(path, gts012=True, threads=threads)
        out = np.empty((variants, samples), np.float32)
        for v, variant in enumerate(reader):
            if extra == "DS":
                out[v] = variant.format("DS")[:, 0]
            else:
                calls = variant.gt_types
                out[v] = calls
                out[v][calls == 3] = np.nan
        return out
elif method == "tamsu":
    import tamsu._kiln as kiln
    options = {"dosage": "dosage" if extra == "DS" else "hardcall", "missing": "nan", "threads": threads}
    run = lambda: kiln.read_dense("vcf", members, options)["values"]
elif method == "tamsu-stream":
    import tamsu._kiln as kiln
    options = {"dosage": "dosage" if extra == "DS" else "hardcall", "missing": "nan", "threads": threads}
    def run():
        reader = kiln._BlockReader("vcf", members, "geno", False, options, 1000)
        kept = 0
        while (block := reader.next_block()) is not None:
            kept += block["shape"][1]
        assert kept == variants
elif method == "tamsu-region":
    import tamsu._kiln as kiln
    options = {"dosage": "hardcall", "missing": "nan", "threads": threads,
               "variants": {"op": "predicate", "name": "region", "params": {"value": extra}}}
    run = lambda: kiln.read_dense("vcf", members, options)["values"]
warm = int(sys.argv[6]) if len(sys.argv) > 6 else 0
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


def sh(command: str) -> None:
    subprocess.run(command, shell=True, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def ensure_files(samples: int, variants: int) -> dict[str, pathlib.Path]:
    """GT:DS and GT-only BGZF files, tabix indexed, and CSI-indexed copies."""
    DATA.mkdir(parents=True, exist_ok=True)
    base = DATA / f"vcf_{samples}x{variants}"
    files = {"GT:DS": pathlib.Path(f"{base}_gtds.vcf.gz"), "GT": pathlib.Path(f"{base}_gt.vcf.gz")}
    if all(path.exists() for path in files.values()):
        return files
    sh(f"plink2 --dummy {samples} {variants} 0.02 acgt dosage-freq=0.3 --seed 1 --out '{base}' --silent")
    shift = "awk 'BEGIN{OFS=\"\\t\"} /^#/ {print; next} {$2 = $2 * 1000 + 1; print}'"
    for name, mode in (("gtds", "vcf-dosage=DS-force"), ("gt", "")):
        sh(f"plink2 --pfile '{base}' --export vcf {mode} --out '{base}_{name}' --silent")
        target = f"{base}_{name}.vcf.gz"
        sh(f"{shift} '{base}_{name}.vcf' | bgzip -c > '{target}' && tabix -f -p vcf '{target}'")
        csi = f"{base}_{name}.csi.vcf.gz"
        sh(f"cp '{target}' '{csi}' && tabix -f -C -p vcf '{csi}'")
        os.remove(f"{base}_{name}.vcf")
    return files


def measure(method: str, path: pathlib.Path, samples: int, variants: int, extra: str, repeat: int,
            warm: int = 0, threads: int = 1) -> dict:
    runs = []
    for _ in range(repeat):
        out = subprocess.run(
            [sys.executable, "-c", MEASURE, method, str(path), str(samples), str(variants), extra, str(warm),
             str(threads)],
            check=True, capture_output=True, text=True,
        )
        runs.append(json.loads(out.stdout))
    best = {key: min(r[key] for r in runs) for key in ("seconds", "cpu", "user", "sys", "faults")}
    return {**best, "peak_extra": max(r["peak_extra"] for r in runs)}


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--samples", type=int, default=2000)
    parser.add_argument("--variants", type=int, default=20000)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--warm", action="store_true",
                        help="fill and free an output-sized buffer before each timed read")
    args = parser.parse_args()
    samples, variants = args.samples, args.variants
    files = ensure_files(samples, variants)
    genotypes = samples * variants
    output = genotypes * 4
    warm = output if args.warm else 0
    print(f"{samples} samples x {variants} variants, output {output / 2**20:.0f} MiB"
          f"{', warm pages' if warm else ''}; "
          f"load: {os.getloadavg()[0]:.2f} {os.getloadavg()[1]:.2f} {os.getloadavg()[2]:.2f}")

    def report(label: str, figures: dict, in_process: bool = False) -> None:
        rate = genotypes / figures["seconds"] / 1e6
        line = (f"  {label:34s} {figures['seconds']:7.3f} s wall {figures['cpu']:7.3f} s cpu "
                f"({figures['user']:.3f} user {figures['sys']:.3f} sys) {rate:8.1f} M gt/s")
        if in_process:
            line += f"  peak RSS +{figures['peak_extra'] / output:5.2f} x output"
        print(line)

    results = {}
    for kind, path in files.items():
        size = path.stat().st_size / 2**20
        print(f"\n{kind}: {path.name} ({size:.0f} MiB BGZF)")
        fields = ["GT"] if kind == "GT" else ["GT", "DS"]
        run = lambda method, extra="", threads=1: measure(method, path, samples, variants, extra,  # noqa: E731
                                                          args.repeat, warm, threads)
        base = {"bgzip": run("bgzip"), "zcat": run("zcat")}
        report("bgzip -dc (floor)", base["bgzip"])
        report("zcat", base["zcat"])
        for field in fields:
            peers = {"bcftools": run("bcftools", field)}
            for threads in (1, 2):
                for method in ("cyvcf2", "plink2", "tamsu", "tamsu-stream"):
                    peers[(method, threads)] = run(method, field, threads)
            what = "dosages" if field == "DS" else "hard calls"
            report(f"bcftools query [%{field}] (1 thread)", peers["bcftools"])
            for threads in (1, 2):
                report(f"cyvcf2 {'format(DS)' if field == 'DS' else 'gt_types'} threads={threads}",
                       peers[("cyvcf2", threads)], True)
            for threads in (1, 2):
                report(f"plink2 --make-pgen --threads {threads}{' (DS)' if field == 'DS' else ''}",
                       peers[("plink2", threads)])
            for threads in (1, 2):
                report(f"tamsu dense {what} threads={threads}", peers[("tamsu", threads)], True)
            for threads in (1, 2):
                report(f"tamsu stream {what} threads={threads}", peers[("tamsu-stream", threads)], True)
            results[(kind, field)] = {**peers, **base}
        for index, indexed in (("tbi", path), ("csi", pathlib.Path(str(path).replace(".vcf.gz", ".csi.vcf.gz")))):
            first = variants // 3
            region = f"1:{first * 1000 + 1}-{(first + variants // 100 - 1) * 1000 + 1}"
            for threads in (1, 2):
                figures = measure("tamsu-region", indexed, samples, variants, region, args.repeat, warm, threads)
                results[(kind, index, threads)] = figures
                whole = results[(kind, "GT")][("tamsu", threads)]
                print(f"  tamsu region {region} ({index}) threads={threads}: {figures['seconds']:.3f} s wall "
                      f"{figures['cpu']:.3f} s cpu, "
                      f"{figures['seconds'] / whole['seconds'] * 100:.1f}% of the whole read")

    print("\ntargets (this run):")
    for (kind, field), label, factor in ((("GT", "GT"), "hard calls, GT-only", 6), (("GT:DS", "GT"), "hard calls, GT:DS", None),
                                         (("GT:DS", "DS"), "dosages, GT:DS", 5)):
        r = results[(kind, field)]
        for threads in (1, 2):
            ours, cyvcf2 = r[("tamsu", threads)], r[("cyvcf2", threads)]
            tamsu = ours["seconds"]
            rate = genotypes / tamsu / 1e6
            parts = [f"{rate:.0f} M gt/s", f"{cyvcf2['seconds'] / tamsu:.1f}x cyvcf2 threads={threads}",
                     f"{cyvcf2['cpu'] / ours['cpu']:.1f}x by cpu",
                     f"{tamsu / r['bgzip']['seconds']:.2f}x bgzip -dc (cpu {ours['cpu'] / r['bgzip']['cpu']:.2f}x)",
                     f"peak RSS {ours['peak_extra'] / output:.2f}x output",
                     f"stream {r[('tamsu-stream', threads)]['seconds'] / tamsu:.2f}x whole"]
            want = f" (want >= {factor}x cyvcf2)" if factor else ""
            print(f"  {label}, threads={threads}: " + ", ".join(parts) + want)
        one, two = r[("tamsu", 1)], r[("tamsu", 2)]
        print(f"  {label}, threads=2 / threads=1: {one['seconds'] / two['seconds']:.2f}x speed-up on wall, "
              f"{two['cpu'] / one['cpu']:.2f}x the cpu")

    print("\nhard-call reads as a share of bgzip -dc (one-thread inflate) of the same file, wall:")
    for kind in files:
        r = results[(kind, "GT")]
        shares = ", ".join(f"threads={t} {r[('tamsu', t)]['seconds'] / r['bgzip']['seconds']:.2f}" for t in (1, 2))
        print(f"  {kind}: bgzip -dc {r['bgzip']['seconds']:.3f} s; tamsu {shares}")


if __name__ == "__main__":
    # The measuring processes import numpy: without this, its OpenBLAS pool's idle workers
    # add their own CPU time to every figure.
    os.environ.setdefault("OMP_NUM_THREADS", "1")
    main()
