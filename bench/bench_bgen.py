"""BGEN reads against the PyPI readers (bgen-reader, cbgen, bgen), plink2 and the bare
decompression floors, on the same files in the same run.

Usage: python bench/bench_bgen.py [--repeat N] [--samples S] [--variants V]

Files (generated once under build/bench-data/ by a small numpy writer, because plink2's
dummy data always holds missing dosages): S x V unphased 8-bit blocks, no missing data,
30% soft calls, zlib (bgen-1.2) and zstd (bgen-1.3) forms with a .bgi index, and a
phased 16-bit zlib file of S x V/2.

Each measurement runs in a fresh subprocess: seconds of wall time and CPU time
(user + sys of that process, every thread; of the child for plink2), best of N,
genotypes per second from the wall time, and peak RSS above the post-import baseline
relative to the float32 output.

Threads: a method named with "-2" runs on two threads, otherwise on one: tamsu with its
"threads" read option (a whole read without a filter is divided among them in shares of
variants), bgen-reader with num_threads, plink2 with --threads. cbgen, bgen and the
decompression floors run on one thread.

Peers need `pip install bgen-reader==4.0.9 cbgen==1.0.6 bgen==1.10.3`.
"""

from __future__ import annotations

import argparse
import ctypes
import ctypes.util
import json
import os
import pathlib
import resource
import sqlite3
import struct
import subprocess
import sys
import time
import zlib

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[1]
DATA = ROOT / "build" / "bench-data"

# ------------------------------------------------------------------ the files


def zstd_compressor():
    lib = ctypes.CDLL(ctypes.util.find_library("zstd"))
    lib.ZSTD_compressBound.restype = ctypes.c_size_t
    lib.ZSTD_compress.restype = ctypes.c_size_t
    lib.ZSTD_compress.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_char_p, ctypes.c_size_t, ctypes.c_int]

    def compress(raw: bytes) -> bytes:
        out = ctypes.create_string_buffer(lib.ZSTD_compressBound(len(raw)))
        size = lib.ZSTD_compress(out, len(out), raw, len(raw), 3)
        return out.raw[:size]

    return compress


def unphased_pairs(rng, samples: int, count: int) -> np.ndarray:
    """count x samples x 2 bytes: 70% hard calls, 30% soft calls."""
    freq = rng.uniform(0.05, 0.5, size=(count, 1))
    genotype = (rng.random((count, samples)) < freq).astype(int) + (rng.random((count, samples)) < freq)
    pairs = np.zeros((count, samples, 2), np.uint8)
    pairs[..., 0] = np.where(genotype == 0, 255, 0)
    pairs[..., 1] = np.where(genotype == 1, 255, 0)
    soft = rng.random((count, samples)) < 0.3
    x0 = rng.integers(0, 256, (count, samples))
    x1 = (rng.random((count, samples)) * (256 - x0)).astype(int)
    pairs[soft, 0] = x0[soft]
    pairs[soft, 1] = x1[soft]
    return pairs


def phased_pairs(rng, samples: int, count: int) -> np.ndarray:
    """count x samples x 2 16-bit haplotype values, 30% of them soft."""
    freq = rng.uniform(0.05, 0.5, size=(count, 1, 1))
    hard = np.where(rng.random((count, samples, 2)) < freq, 0, 65535)
    soft = rng.integers(0, 65536, (count, samples, 2))
    return np.where(rng.random((count, samples, 2)) < 0.3, soft, hard).astype("<u2")


def write_bgen(path: pathlib.Path, samples: int, variants: int, compression: int, phased: bool) -> None:
    compress = zlib.compress if compression == 1 else zstd_compressor()
    ids = b"".join(struct.pack("<H", len(s)) + s for s in (f"s{i}".encode() for i in range(samples)))
    header = struct.pack("<III", 20, variants, samples) + b"bgen"
    header += struct.pack("<I", compression | (2 << 2) | 0x80000000)
    header += struct.pack("<II", len(ids) + 8, samples) + ids
    block_head = struct.pack("<IHBB", samples, 2, 2, 2) + b"\x02" * samples
    block_head += bytes([1, 16] if phased else [0, 8])
    rng = np.random.default_rng(7 if phased else 1)
    with open(path, "wb") as out:
        out.write(struct.pack("<I", len(header)) + header)
        for first in range(0, variants, 500):
            count = min(500, variants - first)
            chunk = phased_pairs(rng, samples, count) if phased else unphased_pairs(rng, samples, count)
            for k in range(count):
                i = first + k
                name = f"v{i}".encode()
                raw = block_head + chunk[k].tobytes()
                packed = compress(raw)
                out.write(struct.pack("<H", len(name)) + name + struct.pack("<H", len(name)) + name)
                out.write(struct.pack("<H", 1) + b"1" + struct.pack("<IH", i + 1, 2))
                out.write(struct.pack("<I", 1) + b"A" + struct.pack("<I", 1) + b"G")
                out.write(struct.pack("<II", len(packed) + 4, len(raw)) + packed)


def block_ranges(path: pathlib.Path):
    """(offset, size, payload offset, compressed length) of every variant."""
    data = path.read_bytes()
    first, _, count, _ = struct.unpack_from("<IIII", data)
    at = first + 4
    for _ in range(count):
        start = at
        for _ in range(3):
            at += 2 + struct.unpack_from("<H", data, at)[0]
        at += 6
        for _ in range(2):
            at += 4 + struct.unpack_from("<I", data, at)[0]
        stored = struct.unpack_from("<I", data, at)[0]
        yield start, at + 4 + stored - start, at + 8, stored - 4
        at += 4 + stored


def write_index(path: pathlib.Path) -> None:
    index = pathlib.Path(f"{path}.bgi")
    index.unlink(missing_ok=True)
    with sqlite3.connect(index) as db:
        db.execute(
            "CREATE TABLE Variant (chromosome TEXT NOT NULL, position INT NOT NULL, rsid TEXT NOT NULL, "
            "number_of_alleles INT NOT NULL, allele1 TEXT NOT NULL, allele2 TEXT NULL, "
            "file_start_position INT NOT NULL, size_in_bytes INT NOT NULL, "
            "PRIMARY KEY (chromosome, position, rsid, allele1, allele2, file_start_position)) WITHOUT ROWID")
        db.executemany("INSERT INTO Variant VALUES ('1', ?, ?, 2, 'A', 'G', ?, ?)",
                       [(i + 1, f"v{i}", off, size) for i, (off, size, _, _) in enumerate(block_ranges(path))])
    db.close()


def ensure_files(samples: int, variants: int) -> dict[str, pathlib.Path]:
    DATA.mkdir(parents=True, exist_ok=True)
    files = {
        "zlib": DATA / f"bgen_{samples}x{variants}_u8_zlib.bgen",
        "zstd": DATA / f"bgen_{samples}x{variants}_u8_zstd.bgen",
        "phased": DATA / f"bgen_{samples}x{variants // 2}_p16_zlib.bgen",
    }
    for kind, path in files.items():
        if not path.exists():
            print(f"writing {path.name}", file=sys.stderr)
            width = variants // 2 if kind == "phased" else variants
            write_bgen(path, samples, width, 2 if kind == "zstd" else 1, kind == "phased")
            if kind != "phased":
                write_index(path)
            if kind == "zlib":
                # bgen-reader and cbgen keep their own index files: made here, not timed.
                subprocess.run([sys.executable, "-c", PREPARE_PEERS, str(path)], check=True)
    return files


PREPARE_PEERS = r"""
import sys
path = sys.argv[1]
try:
    from bgen_reader import open_bgen
    open_bgen(path, verbose=False).read(0)
except ImportError:
    pass
try:
    from cbgen import bgen_file
    with bgen_file(path) as bgen:
        bgen.create_metafile(path + ".cbgen.metafile", verbose=False)
except ImportError:
    pass
"""

# ------------------------------------------------------------------ measurements

MEASURE = r"""
import ctypes, ctypes.util, json, resource, struct, sys, time, zlib
import numpy as np
method, path, samples, variants = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
ranges = json.load(open(sys.argv[5])) if len(sys.argv) > 5 else None
threads = 1
if method.endswith("-2"):
    method, threads = method[:-2], 2

def cpu():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime

if method.startswith("tamsu"):
    import tamsu._kiln as kiln
    members = {"bgen": path}
    dosage = {"dosage": "dosage", "threads": threads}
    if method == "tamsu":
        run = lambda: kiln.read_dense("bgen", members, dosage)["values"]
    elif method == "tamsu-region":
        options = {**dosage, "variants": {"op": "predicate", "name": "region",
                   "params": {"value": f"1:1-{variants // 100}"}}}
        run = lambda: kiln.read_dense("bgen", members, options)["values"]
    elif method == "tamsu-haplo":
        run = lambda: kiln.read_haplotypes_dense("bgen", members, dosage)["values"]
    elif method == "tamsu-stream":
        def run():
            reader = kiln._BlockReader("bgen", members, "geno", False, dosage, 1000)
            while reader.next_block() is not None:
                pass
elif method == "bgen-reader":
    from bgen_reader import open_bgen
    bgen = open_bgen(path, verbose=False)
    run = lambda: bgen.read(dtype="float32", num_threads=threads)
elif method == "cbgen":
    from cbgen import bgen_file, bgen_metafile
    bgen = bgen_file(path)
    with bgen_metafile(path + ".cbgen.metafile") as mf:
        offsets = np.concatenate([mf.read_partition(i).variants.offset for i in range(mf.npartitions)])
    def run():
        out = np.empty((samples, variants), np.float32)
        for i, offset in enumerate(offsets):
            p = bgen.read_probability(int(offset), precision=32)
            out[:, i] = p[:, 1] + 2 * p[:, 2]
        return out
elif method == "bgen":
    from bgen import BgenReader
    def run():
        out = np.empty((samples, variants), np.float32)
        for i, var in enumerate(BgenReader(path, delay_parsing=True)):
            out[:, i] = var.alt_dosage
        return out
elif method in ("libdeflate", "zlib", "zstd"):
    data = open(path, "rb").read()
    view = memoryview(data)
    raw, ranges = int(ranges[0]), ranges[1]
    if method == "libdeflate":
        lib = ctypes.CDLL(ctypes.util.find_library("deflate"))
        lib.libdeflate_alloc_decompressor.restype = ctypes.c_void_p
        lib.libdeflate_zlib_decompress.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t,
                                                   ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p]
        d = lib.libdeflate_alloc_decompressor()
        out = ctypes.create_string_buffer(raw)
        def run():
            for start, length in ranges:
                lib.libdeflate_zlib_decompress(d, data[start:start + length], length, out, raw, None)
    elif method == "zlib":
        def run():
            for start, length in ranges:
                zlib.decompress(view[start:start + length])
    else:
        lib = ctypes.CDLL(ctypes.util.find_library("zstd"))
        lib.ZSTD_decompress.restype = ctypes.c_size_t
        lib.ZSTD_decompress.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_char_p, ctypes.c_size_t]
        out = ctypes.create_string_buffer(raw)
        def run():
            for start, length in ranges:
                lib.ZSTD_decompress(out, raw, data[start:start + length], length)
def resident():
    with open("/proc/self/statm") as handle:
        return int(handle.read().split()[1]) * resource.getpagesize()
# What is resident now, not the high-water mark of the imports, which may lie above it.
baseline = resident()
cpu0, wall0 = cpu(), time.perf_counter()
out = run()
wall, cpu_time = time.perf_counter() - wall0, cpu() - cpu0
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024 - baseline
print(json.dumps({"seconds": wall, "cpu": cpu_time, "peak_extra": peak}))
"""


def measure_once(method: str, path: pathlib.Path, samples: int, variants: int,
                 extra: list[str] | None = None) -> dict | None:
    done = subprocess.run([sys.executable, "-c", MEASURE, method, str(path), str(samples),
                           str(variants), *(extra or [])], capture_output=True, text=True)
    if done.returncode != 0:
        print(f"{method}: failed: {done.stderr.strip().splitlines()[-1:]}", file=sys.stderr)
        return None
    return json.loads(done.stdout)


def best_of(runs: list[dict | None]) -> dict | None:
    if not runs or any(r is None for r in runs):
        return None
    peaks = [r["peak_extra"] for r in runs if r["peak_extra"] is not None]
    return {"seconds": min(r["seconds"] for r in runs), "cpu": min(r["cpu"] for r in runs),
            "peak_extra": max(peaks) if peaks else None}


def measure_plink2(path: pathlib.Path, threads: int) -> dict:
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    subprocess.run(["plink2", "--bgen", str(path), "ref-first", "--make-pgen", "--threads", str(threads),
                    "--out", str(DATA / "bench_bgen_plink2")], check=True, stdout=subprocess.DEVNULL)
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return {"seconds": wall, "cpu": cpu, "peak_extra": None}


def report(label: str, result: dict | None, genotypes: int, output_bytes: int) -> None:
    if result is None:
        print(f"{label:44s} unavailable")
        return
    rate = genotypes / result["seconds"] / 1e6
    cpu_rate = genotypes / result["cpu"] / 1e6 if result["cpu"] else float("nan")
    peak = "" if result["peak_extra"] is None else f"  peak {result['peak_extra'] / output_bytes:5.2f}x output"
    print(f"{label:44s} {result['seconds']:7.3f} s  cpu {result['cpu']:7.3f} s  "
          f"{rate:7.1f} M/s (cpu {cpu_rate:6.1f}){peak}")


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--samples", type=int, default=5_000)
    parser.add_argument("--variants", type=int, default=10_000)
    args = parser.parse_args()
    samples, variants = args.samples, args.variants
    files = ensure_files(samples, variants)
    genotypes = samples * variants
    output = genotypes * 4
    print(f"load before: {os.getloadavg()[0]:.2f} (1 min), {os.cpu_count()} cores; "
          f"{samples} x {variants}, best of {args.repeat}")

    deflate_ranges = [(payload, length) for _, _, payload, length in block_ranges(files["zlib"])]
    zstd_ranges = [(payload, length) for _, _, payload, length in block_ranges(files["zstd"])]
    raw_length = 10 + 3 * samples  # block header and two bytes per sample
    floors = {
        "floor: libdeflate inflate (zlib file)": ("libdeflate", files["zlib"], deflate_ranges),
        "floor: zlib inflate (zlib file)": ("zlib", files["zlib"], deflate_ranges),
        "floor: zstd decompress (zstd file)": ("zstd", files["zstd"], zstd_ranges),
    }
    half = variants // 2
    # label: (method, file, genotypes, output bytes, extra arguments)
    cases = {}
    for threads, two in ((1, ""), (2, "-2")):
        cases.update({
            f"tamsu read_dense (zlib), threads={threads}": ("tamsu" + two, files["zlib"], genotypes, output, None),
            f"tamsu read_dense (zstd), threads={threads}": ("tamsu" + two, files["zstd"], genotypes, output, None),
            f"tamsu _BlockReader, 1000s (zlib), threads={threads}": ("tamsu-stream" + two, files["zlib"], genotypes,
                                                                      output, None),
            f"tamsu 1% region, .bgi (zlib), threads={threads}": ("tamsu-region" + two, files["zlib"], genotypes // 100,
                                                                  output // 100, None),
            f"tamsu haplotypes, 16-bit phased, threads={threads}": ("tamsu-haplo" + two, files["phased"],
                                                                     samples * half, 2 * samples * half * 4, None),
        })
    cases.update({
        "bgen-reader read float32, 1 thread": ("bgen-reader", files["zlib"], genotypes, output, None),
        "bgen-reader read float32, 2 threads": ("bgen-reader-2", files["zlib"], genotypes, output, None),
        "cbgen read_probability -> dosages": ("cbgen", files["zlib"], genotypes, output, None),
        "bgen alt_dosage -> float32 matrix": ("bgen", files["zlib"], genotypes, output, None),
        "plink2 --make-pgen --threads 1 (zlib)": ("plink2", files["zlib"], genotypes, output, None),
        "plink2 --make-pgen --threads 2 (zlib)": ("plink2-2", files["zlib"], genotypes, output, None),
        "plink2 --make-pgen --threads 1 (zstd)": ("plink2", files["zstd"], genotypes, output, None),
        "plink2 --make-pgen --threads 2 (zstd)": ("plink2-2", files["zstd"], genotypes, output, None),
    })
    for label, (method, path, ranges) in floors.items():
        ranges_file = DATA / f"{path.name}.ranges.json"
        ranges_file.write_text(json.dumps([raw_length, ranges]))
        cases[label] = (method, path, genotypes, output, [str(ranges_file)])
    # Rounds run every case once, so that the load of this shared machine, which changes
    # by the minute, falls on all of them alike; each case keeps its best round.
    runs = {label: [] for label in cases}
    for _ in range(args.repeat):
        for label, (method, path, _, _, extra) in cases.items():
            if method.startswith("plink2"):
                runs[label].append(measure_plink2(path, 2 if method.endswith("-2") else 1))
            else:
                width = half if method.startswith("tamsu-haplo") else variants
                runs[label].append(measure_once(method, path, samples, width, extra))
    results = {}
    for label, (method, _, count, size, extra) in cases.items():
        results[label] = best_of(runs[label])
        if results[label] and extra:
            results[label]["peak_extra"] = None
        report(label, results[label], count, size)
    region = results["tamsu 1% region, .bgi (zlib), threads=1"]
    print(f"load after: {os.getloadavg()[0]:.2f} (1 min)")

    print("\nthreads=2 / threads=1 (speed-up on wall; cpu of 2 over cpu of 1):")
    pairs = [(label, label.replace("threads=1", "threads=2")) for label in cases if label.endswith("threads=1")]
    pairs += [(f"plink2 --make-pgen --threads 1 ({c})", f"plink2 --make-pgen --threads 2 ({c})")
              for c in ("zlib", "zstd")]
    pairs.append(("bgen-reader read float32, 1 thread", "bgen-reader read float32, 2 threads"))
    for one, two in pairs:
        if results[one] and results[two]:
            print(f"  {one.replace(', threads=1', '').replace(' --threads 1', ''):44s} "
                  f"{results[one]['seconds'] / results[two]['seconds']:5.2f}x; "
                  f"{results[two]['cpu'] / results[one]['cpu']:5.2f}x")
        else:
            print(f"  {one:44s} unavailable")

    whole, peer = results["tamsu read_dense (zlib), threads=1"], results["bgen alt_dosage -> float32 matrix"]
    floor = results["floor: libdeflate inflate (zlib file)"]
    zstd_whole = results["tamsu read_dense (zstd), threads=1"]
    print("\ntargets at threads=1 (wall; cpu):")
    if whole and peer:
        print(f"  >= 3x bgen: {peer['seconds'] / whole['seconds']:.1f}x; {peer['cpu'] / whole['cpu']:.1f}x")
    if whole:
        print(f"  >= 150 M/s: {genotypes / whole['seconds'] / 1e6:.0f} M/s; {genotypes / whole['cpu'] / 1e6:.0f} M/s")
        print(f"  peak <= 1.1x output: {whole['peak_extra'] / output:.2f}x")
    if whole and floor:
        print(f"  within 1.5x of libdeflate: {whole['seconds'] / floor['seconds']:.2f}x; "
              f"{whole['cpu'] / floor['cpu']:.2f}x")
    if zstd_whole:
        print(f"  zstd >= 200 M/s: {genotypes / zstd_whole['seconds'] / 1e6:.0f} M/s; "
              f"{genotypes / zstd_whole['cpu'] / 1e6:.0f} M/s")
    if whole and region:
        print(f"  1% region <= 5% of full read: {100 * region['seconds'] / whole['seconds']:.1f}%; "
              f"{100 * region['cpu'] / whole['cpu']:.1f}%")


if __name__ == "__main__":
    # The measuring processes import numpy: without this, its OpenBLAS pool's idle workers
    # add their own CPU time to every figure.
    os.environ.setdefault("OMP_NUM_THREADS", "1")
    main()
