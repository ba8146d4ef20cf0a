"""BCF reads against htslib, bcftools and cyvcf2 on the same files, in the same run.

Usage: python bench/bench_bcf.py [--samples N] [--variants N] [--repeat N]

Files: plink2 --dummy genotypes exported as BCF with GT only and with DS for every
sample (vcf-dosage=DS-force), under build/bench-data/bcf/. Every measurement runs in a
fresh subprocess (warm cache) and reports the best of --repeat runs: wall seconds, CPU
seconds (user + sys of the measuring process or of the tool it runs, every thread),
genotypes per second, and peak RSS above the post-import baseline. The machine's load
(uptime) is printed before and after, since wall times on a shared machine are noisy.

A method named with "-2" runs on two threads, otherwise on one: tamsu with its "threads"
read option (at 2, one htslib worker inflates BGZF blocks ahead of the parse), the htslib
loops with hts_set_threads(fp, 1), bcftools view with --threads 1 (one worker), cyvcf2
with threads=2. bcftools query has no thread option; bgzip -dc is the one-thread inflate
floor, and every tamsu read is also given as a share of its wall time on the same file.
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]
DATA = ROOT / "build" / "bench-data" / "bcf"

# The htslib peers: a bcf_read loop, and the accessor loop into a float32 matrix.
HTSLIB_PEERS = r"""
#include <htslib/vcf.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
int main(int argc, char** argv) {
  htsFile* fp = hts_open(argv[2], "r");
  int threads = argc > 3 ? atoi(argv[3]) : 1;
  if (threads > 1 && hts_set_threads(fp, threads - 1) != 0) return 1;
  bcf_hdr_t* h = bcf_hdr_read(fp);
  bcf1_t* r = bcf_init();
  int n = bcf_hdr_nsamples(h), mode = atoi(argv[1]), ret;
  size_t cap = 1024, rows = 0;
  float* out = mode ? malloc(cap * n * sizeof(float)) : NULL;
  int32_t* gt = NULL; float* ds = NULL; int ngt = 0, nds = 0;
  while ((ret = bcf_read(fp, h, r)) == 0) {
    if (!mode) continue;
    if (rows == cap) { cap *= 2; out = realloc(out, cap * n * sizeof(float)); }
    float* row = out + rows++ * n;
    if (mode == 1) {
      int k = bcf_get_genotypes(h, r, &gt, &ngt) / n;
      for (int s = 0; s < n; ++s) {
        int32_t* g = gt + s * k;
        row[s] = (bcf_gt_is_missing(g[0]) || bcf_gt_is_missing(g[1]))
                     ? NAN : (float)(bcf_gt_allele(g[0]) + bcf_gt_allele(g[1]));
      }
    } else {
      bcf_get_format_float(h, r, "DS", &ds, &nds);
      for (int s = 0; s < n; ++s) row[s] = bcf_float_is_missing(ds[s]) ? NAN : ds[s];
    }
  }
  printf("%zu\n", rows);
  return ret == -1 ? 0 : 1;
}
"""

MEASURE = r"""
import json, os, resource, subprocess, sys, time
method, path, samples, variants = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
tool = sys.argv[5] if len(sys.argv) > 5 else ""
threads = 1
if method.endswith("-2"):
    method, threads = method[:-2], 2
import numpy as np
def rss():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
def cpu(who):
    r = resource.getrusage(who)
    return r.ru_utime + r.ru_stime
who = resource.RUSAGE_SELF
if method.startswith("tamsu"):
    import tamsu._kiln as kiln
    members = {"bcf": path}
    dosage = "dosage" if method.endswith("-ds") else "hardcall"
    options = {"dosage": dosage, "missing": "nan", "threads": threads}
    if method.startswith("tamsu-maf"):
        options["variants"] = {"op": "predicate", "name": "maf", "params": {"min": 0.6}}
    if method.startswith("tamsu-blocks"):
        def run():
            reader = kiln._BlockReader("bcf", members, "geno", False, options, 1000)
            kept = 0
            while (block := reader.next_block()) is not None:
                kept += block["shape"][1]
            assert kept == variants
    else:
        def run():
            out = kiln.read_dense("bcf", members, options)
            assert out["shape"][1] == (0 if method.startswith("tamsu-maf") else variants)
            return out
elif method.startswith("cyvcf2"):
    from cyvcf2 import VCF
    def run():
        if "-gt" in method:
            vcf = VCF(path, gts012=True, threads=threads)
            out = np.empty((variants, samples), np.float32)
            for i, v in enumerate(vcf):
                t = v.gt_types
                out[i] = np.where(t == 3, np.nan, t)
        else:
            vcf = VCF(path, threads=threads)
            out = np.empty((variants, samples), np.float32)
            for i, v in enumerate(vcf):
                out[i] = v.format("DS")[:, 0]
            out[out < -1e30] = np.nan
        return out
else:
    who = resource.RUSAGE_CHILDREN
    commands = {
        "bgzip-dc": ["bgzip", "-dc", path],
        "htslib-read": [tool, "0", path, str(threads)],
        "htslib-get": [tool, "1" if os.path.basename(path).startswith("gt") else "2", path, str(threads)],
        "bcftools-query": ["bcftools", "query", "-f",
                           "[%GT\t]\n" if os.path.basename(path).startswith("gt") else "[%DS\t]\n", path],
        "bcftools-maf": ["bcftools", "view", "--threads", str(threads - 1), "-q", "0.6:minor", "-Ou",
                         "-o", "/dev/null", path],
    }
    command = commands[method]
    def run():
        subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
baseline = rss()
cpu_before = cpu(who)
start = time.perf_counter()
out = run()
seconds = time.perf_counter() - start
print(json.dumps({"seconds": seconds, "cpu": cpu(who) - cpu_before,
                  "peak_extra": (rss() - baseline) if who == resource.RUSAGE_SELF else None}))
"""


def shifted_pfile(samples: int, variants: int, dosage_freq: float) -> pathlib.Path:
    """plink2 --dummy genotypes (1% missing calls) with POS moved off 0, which BCF reads
    as a missing position."""
    prefix = DATA / f"d_{samples}x{variants}_dosage{round(dosage_freq * 100)}"
    if not prefix.with_suffix(".pvar").exists():
        subprocess.run(["plink2", "--dummy", str(samples), str(variants), "0.01", "acgt",
                        f"dosage-freq={dosage_freq}", "--seed", "1", "--out", str(prefix), "--silent"],
                       check=True, stdout=subprocess.DEVNULL)
        pvar = prefix.with_suffix(".pvar")
        lines = pvar.read_text().splitlines()
        pvar.write_text("\n".join(
            line if line.startswith("#") else "\t".join([line.split("\t")[0], str(i), *line.split("\t")[2:]])
            for i, line in enumerate(lines)) + "\n")
    return prefix


def ensure_files(samples: int, variants: int) -> dict[str, pathlib.Path]:
    """GT only from hard-call genotypes; DS for every sample from genotypes of which 30%
    carry fractional dosages (whose GT is then missing)."""
    DATA.mkdir(parents=True, exist_ok=True)
    files = {"gt": DATA / f"gt_{samples}x{variants}.bcf", "ds": DATA / f"ds_{samples}x{variants}.bcf"}
    for name, dosage_freq, modifiers in (("gt", 0.0, []), ("ds", 0.3, ["vcf-dosage=DS-force"])):
        if not files[name].exists():
            prefix = shifted_pfile(samples, variants, dosage_freq)
            subprocess.run(["plink2", "--pfile", str(prefix), "--export", "bcf", *modifiers,
                            "--out", str(files[name].with_suffix("")), "--silent"],
                           check=True, stdout=subprocess.DEVNULL)
    tool = DATA / "htslib_peers"
    source = DATA / "htslib_peers.c"
    if not tool.exists() or not source.exists() or source.read_text() != HTSLIB_PEERS:
        source.write_text(HTSLIB_PEERS)
        subprocess.run(["gcc", "-O2", "-o", str(tool), str(source), "-lhts", "-lm"], check=True)
    files["tool"] = tool
    return files


def measure(method: str, path: pathlib.Path, samples: int, variants: int, tool: pathlib.Path,
            repeat: int) -> dict:
    """The fastest run (its wall time and peak memory) and the least CPU time of all runs."""
    runs = []
    for _ in range(repeat):
        out = subprocess.run([sys.executable, "-c", MEASURE, method, str(path), str(samples), str(variants),
                              str(tool)], check=True, capture_output=True, text=True)
        runs.append(json.loads(out.stdout.strip().splitlines()[-1]))
    best = min(runs, key=lambda r: r["seconds"])
    return {**best, "cpu": min(r["cpu"] for r in runs)}


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--samples", type=int, default=2000)
    parser.add_argument("--variants", type=int, default=20000)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    files = ensure_files(args.samples, args.variants)
    genotypes = args.samples * args.variants
    output_bytes = genotypes * 4
    print("load before:", subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip())
    for field in ("gt", "ds"):
        path = files[field]
        print(f"\n{field.upper()}: {path.name}, {path.stat().st_size / 1e6:.1f} MB, "
              f"{args.samples} samples x {args.variants} variants")
        suffix = "-ds" if field == "ds" else ""
        both = ["htslib-read", "htslib-get", f"tamsu{suffix}", f"tamsu-blocks{suffix}",
                *(["cyvcf2-gt", "tamsu-maf", "bcftools-maf"] if field == "gt" else ["cyvcf2-ds"])]
        methods = ["bgzip-dc", "bcftools-query"] + [m + two for m in both for two in ("", "-2")]
        print(f"{'method':<20}{'thr':>4}{'wall s':>9}{'cpu s':>9}{'M geno/s':>10}{'peak/out':>10}")
        results = {}
        for method in methods:
            result = results[method] = measure(method, path, args.samples, args.variants, files["tool"],
                                               args.repeat)
            rate = genotypes / result["seconds"] / 1e6
            peak = "" if result["peak_extra"] is None else f"{result['peak_extra'] / output_bytes:10.2f}"
            threads = 2 if method.endswith("-2") else 1
            print(f"{method:<20}{threads:4d}{result['seconds']:9.3f}{result['cpu']:9.3f}{rate:10.1f}{peak}")
        for method in both:
            one, two = results[method], results[method + "-2"]
            print(f"{method} 2 threads / 1: {one['seconds'] / two['seconds']:.2f}x speed-up on wall, "
                  f"{two['cpu'] / one['cpu']:.2f}x the cpu")
        floor = results["bgzip-dc"]["seconds"]
        what = "dosages" if field == "ds" else "hard calls"
        for method in (f"tamsu{suffix}", f"tamsu-blocks{suffix}"):
            print(f"{method} ({what}) as a share of bgzip -dc ({floor:.3f} s): "
                  f"threads=1 {results[method]['seconds'] / floor:.2f}, "
                  f"threads=2 {results[method + '-2']['seconds'] / floor:.2f}")
    print("\nload after:", subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip())


if __name__ == "__main__":
    # The measuring processes import numpy: without this, its OpenBLAS pool's idle workers
    # add their own CPU time to every figure.
    os.environ.setdefault("OMP_NUM_THREADS", "1")
    main()
