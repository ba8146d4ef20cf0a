"""Memory of filtered and windowed reads: what a read reserves beyond what it keeps.

Usage: python bench/bench_memory.py

Cases (each in a fresh subprocess, so that peak RSS is its own):
- a region filter keeping 1% of a 20,000 x 1,000,000 .bed (values are all 2: the .bed is
  a sparse file of zero bytes, so it costs no disk and no generation time): peak RSS
  above the post-import baseline against the output plus the kept variants' packed calls;
- the same read with a maf filter that must look at every variant's calls;
- an id_in filter keeping 2 variants of a 3,000 x 30,000 plink2 dummy fileset: what stays
  resident after the read, against the output;
- a window of length 2**60 over the same fileset (must neither fail nor reserve for it);
- int8 and float32 hard-call reads of a 10,000 x 30,000 plink2 dummy .bed beside
  bed-reader's int8 read of the same file: peak RSS against the output (target <= 1.10 for
  int8: the output is written in its type, never cast from a float32 matrix).
"""

from __future__ import annotations

import json
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]
DATA = ROOT / "build" / "bench-data"
sys.path.insert(0, str(ROOT / "tests" / "python" / "hardening"))

import hardening_support as hs  # noqa: E402

MEASURE = r"""
import json, resource, sys, time
import tamsu._kiln as kiln
prefix, options = sys.argv[1], json.loads(sys.argv[2])
members = {ext: f"{prefix}.{ext}" for ext in ("bed", "bim", "fam")}
def peak():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
def resident():
    with open("/proc/self/statm") as handle:
        return int(handle.read().split()[1]) * resource.getpagesize()
base_peak, base_resident = peak(), resident()
start = time.perf_counter()
result = kiln.read_dense("plink1", members, options)
seconds = time.perf_counter() - start
print(json.dumps({"seconds": seconds, "shape": result["shape"],
                  "peak_extra": peak() - base_peak,
                  "resident_extra": resident() - base_resident,
                  "values_bytes": result["values"].nbytes}))
"""


PEER = r"""
import json, resource, sys, time
from bed_reader import open_bed
prefix = sys.argv[1]
def peak():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
with open_bed(prefix + ".bed", num_threads=1) as bed:
    bed.iid; bed.sid
    base_peak = peak()
    start = time.perf_counter()
    values = bed.read(dtype="int8", num_threads=1)
    seconds = time.perf_counter() - start
print(json.dumps({"seconds": seconds, "shape": list(values.shape), "peak_extra": peak() - base_peak,
                  "values_bytes": values.nbytes}))
"""


def sparse_bed(samples: int, variants: int) -> pathlib.Path:
    prefix = DATA / f"sparse_{samples}x{variants}"
    if not pathlib.Path(f"{prefix}.bed").exists():
        DATA.mkdir(parents=True, exist_ok=True)
        hs.write_zero_bed(prefix, samples, variants)
    return prefix


def dummy_fileset(samples: int, variants: int) -> pathlib.Path:
    prefix = DATA / f"bench_{samples}x{variants}"
    if not pathlib.Path(f"{prefix}.bed").exists():
        DATA.mkdir(parents=True, exist_ok=True)
        subprocess.run(["plink2", "--dummy", str(samples), str(variants), "0.01", "acgt",
                        "--seed", "1", "--make-bed", "--out", str(prefix)],
                       check=True, stdout=subprocess.DEVNULL)
    return prefix


def measure(prefix: pathlib.Path, options: dict, script: str = MEASURE) -> dict:
    out = subprocess.run([sys.executable, "-c", script, str(prefix), json.dumps(options)],
                         check=True, capture_output=True, text=True)
    return json.loads(out.stdout)


def mib(n: float) -> str:
    return f"{n / 2**20:9.1f} MiB"


def main() -> None:
    hardcall = {"dosage": "hardcall", "missing": "nan"}
    samples, variants = 20_000, 1_000_000
    prefix = sparse_bed(samples, variants)
    kept = variants // 100
    packed = kept * ((samples + 31) // 32) * 8
    print(f"{samples} x {variants} .bed, keeping {kept} variants (1%)")
    cases = {
        "region 1%": {"op": "predicate", "name": "region", "params": {"value": f"1:1-{kept}"}},
    }
    for name, variant_filter in cases.items():
        r = measure(prefix, {**hardcall, "variants": variant_filter})
        bound = 1.1 * (r["values_bytes"] + packed)
        print(f"  {name:12s} {r['seconds']:7.2f} s  shape {tuple(r['shape'])}  output {mib(r['values_bytes'])}"
              f"  peak +{mib(r['peak_extra'])}  ({r['peak_extra'] / (r['values_bytes'] + packed):.3f} x"
              f" output+packed; target <= 1.10)  {'ok' if r['peak_extra'] <= bound else 'OVER'}")
    # A genotype filter visits every variant's calls; all values are 2, so "mac <= 0"
    # keeps everything it sees: window it to 1%.
    r = measure(prefix, {**hardcall, "variants": {"op": "predicate", "name": "mac", "params": {"max": 0}},
                         "variant_window": {"start": 0, "len": kept}})
    print(f"  {'mac window':12s} {r['seconds']:7.2f} s  shape {tuple(r['shape'])}  output {mib(r['values_bytes'])}"
          f"  peak +{mib(r['peak_extra'])}  ({r['peak_extra'] / (r['values_bytes'] + packed):.3f} x output+packed)")

    prefix = dummy_fileset(3_000, 30_000)
    ids = [line.split()[1] for line in pathlib.Path(f"{prefix}.bim").read_text().splitlines()[100:102]]
    r = measure(prefix, {**hardcall, "variants": {"op": "predicate", "name": "id_in", "params": {"values": ids}}})
    print(f"3000 x 30000, id_in keeping 2: {r['seconds']:.3f} s, output {r['values_bytes']} bytes,"
          f" resident after the read +{r['resident_extra'] / 1024:.0f} KiB, peak +{r['peak_extra'] / 1024:.0f} KiB")
    r = measure(prefix, {**hardcall, "variant_window": {"start": 0, "len": 2**60}})
    print(f"3000 x 30000, window length 2**60: {r['seconds']:.3f} s, shape {tuple(r['shape'])},"
          f" peak +{r['peak_extra'] / r['values_bytes']:.3f} x output")

    typed_reads(hardcall)


def typed_reads(hardcall: dict) -> None:
    prefix = dummy_fileset(10_000, 30_000)
    print("10000 x 30000 .bed, whole hard-call read (peak above baseline / output; int8 target <= 1.10)")
    rows = [("tamsu int8", measure(prefix, {**hardcall, "dtype": "int8"})),
            ("tamsu float32", measure(prefix, hardcall))]
    try:
        rows.append(("bed-reader int8", measure(prefix, {}, PEER)))
    except subprocess.CalledProcessError as error:
        print(f"  bed-reader unavailable: {error.stderr.strip().splitlines()[-1]}")
    for name, r in rows:
        ratio = r["peak_extra"] / r["values_bytes"]
        print(f"  {name:16s} {r['seconds']:6.2f} s  output {mib(r['values_bytes'])}"
              f"  peak +{mib(r['peak_extra'])}  {ratio:.3f} x output")


if __name__ == "__main__":
    main()
