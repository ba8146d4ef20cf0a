"""BCF files for the tests: real exports (plink2, bcftools) and a small hand writer for
records the tools would not write (a float GT, an integer DS, damaged headers)."""

from __future__ import annotations

import dataclasses
import pathlib
import struct
import subprocess

import numpy as np


def run(*args: str, stdout=subprocess.DEVNULL) -> subprocess.CompletedProcess:
    return subprocess.run(args, check=True, stdout=stdout, stderr=subprocess.PIPE)


def query(path: pathlib.Path, fmt: str, *extra: str) -> list[list[str]]:
    out = run("bcftools", "query", *extra, "-f", fmt, str(path), stdout=subprocess.PIPE).stdout.decode()
    return [line.rstrip("\t").split("\t") for line in out.splitlines()]


def gt_matrix(path: pathlib.Path) -> np.ndarray:
    """Samples x variants ALT counts from bcftools' GT text, NaN where missing."""
    rows = query(path, "[%GT\t]\n")
    values = [[np.nan if "." in gt else float(gt[0] == "1") + float(gt[2] == "1") for gt in row] for row in rows]
    return np.array(values, dtype=np.float32).T


def haplotype_matrix(path: pathlib.Path) -> np.ndarray:
    """(2 x samples) x variants alleles from bcftools' GT text, NaN where missing."""
    rows = query(path, "[%GT\t]\n")
    values = [[np.nan if gt[h] == "." else float(gt[h]) for gt in row for h in (0, 2)] for row in rows]
    return np.array(values, dtype=np.float32).T


def ds_matrix(path: pathlib.Path) -> np.ndarray:
    rows = query(path, "[%DS\t]\n")
    return np.array([[np.nan if v == "." else float(v) for v in row] for row in rows], dtype=np.float64).T


@dataclasses.dataclass
class Dataset:
    """plink2 dummy genotypes and their BCF exports."""

    directory: pathlib.Path
    pfile: pathlib.Path
    samples: list[str]

    def path(self, name: str) -> str:
        return str(self.directory / name)


def make_dataset(directory: pathlib.Path, samples: int, variants: int, missing: float, seed: int,
                 phase_freq: float | None = None, dosage_freq: float = 0.3) -> Dataset:
    """plink2 --dummy genotypes (dosages, some missing) on chromosomes 1 and 2 with POS
    shifted off 0, exported as BCF with GT only (gt.bcf), with DS for every sample
    (ds.bcf), with DS only where it is not a hard call (drop.bcf), rewritten by bcftools
    compressed (bcftools.bcf, also indexed) and uncompressed (raw.bcf), and as PLINK 1."""
    pfile = directory / "d"
    extra = [f"phase-freq={phase_freq}"] if phase_freq is not None else []
    run("plink2", "--dummy", str(samples), str(variants), str(missing), "acgt", f"dosage-freq={dosage_freq}",
        *extra, "--seed", str(seed), "--out", str(pfile), "--silent")
    pvar = pfile.with_suffix(".pvar")
    lines = pvar.read_text().splitlines()
    out = []
    index = 0
    for line in lines:
        if line.startswith("#"):
            out.append(line)
            continue
        fields = line.split("\t")
        fields[0] = "1" if index < variants * 3 // 5 else "2"
        fields[1] = str(1 + 7 * index)  # --dummy starts at POS 0, which BCF reads as missing
        out.append("\t".join(fields))
        index += 1
    pvar.write_text("\n".join(out) + "\n")

    def export(name, *modifiers):
        run("plink2", "--pfile", str(pfile), "--export", "bcf", *modifiers, "--out", str(directory / name),
            "--silent")

    export("gt")
    export("ds", "vcf-dosage=DS-force")
    export("drop", "vcf-dosage=DS")
    run("bcftools", "view", "--no-version", "-Ob", "-o", str(directory / "bcftools.bcf"), str(directory / "ds.bcf"))
    run("bcftools", "view", "--no-version", "-Ou", "-o", str(directory / "raw.bcf"), str(directory / "ds.bcf"))
    run("bcftools", "view", "--no-version", "-Ob", "-o", str(directory / "indexed.bcf"), str(directory / "ds.bcf"))
    run("bcftools", "index", str(directory / "indexed.bcf"))
    run("plink2", "--pfile", str(pfile), "--make-bed", "--out", str(directory / "p1"), "--silent")
    psam = pfile.with_suffix(".psam").read_text().splitlines()
    ids = [line.split("\t")[0] for line in psam if not line.startswith("#")]
    return Dataset(directory, pfile, ids)


# ---- a hand writer of BCF records ----

INT8, INT16, INT32, FLOAT, CHAR = 1, 2, 3, 5, 7
VECTOR_END = {INT8: 0x81, INT16: 0x8001, INT32: 0x80000001}
MISSING = {INT8: 0x80, INT16: 0x8000, INT32: 0x80000000}
FLOAT_MISSING, FLOAT_VECTOR_END = 0x7F800001, 0x7F800002
_PACK = {INT8: "<B", INT16: "<H", INT32: "<I", FLOAT: "<f"}

# The string dictionary of the header below: PASS, GT, DS.
KEYS = {"GT": 1, "DS": 2}


def header_text(samples: list[str], contigs=("1", "2")) -> str:
    lines = ["##fileformat=VCFv4.2", '##FILTER=<ID=PASS,Description="All filters passed">']
    lines += [f"##contig=<ID={c}>" for c in contigs]
    lines += ['##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">',
              '##FORMAT=<ID=DS,Number=A,Type=Float,Description="Dosage">']
    head = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO"
    if samples:
        head += "\tFORMAT\t" + "\t".join(samples)
    return "\n".join(lines + [head]) + "\n"


def allele(index: int, phased: bool = False) -> int:
    return ((index + 1) << 1) | int(phased)


def _descriptor(count: int, kind: int) -> bytes:
    if count < 15:
        return bytes([(count << 4) | kind])
    return bytes([0xF0 | kind]) + _typed_int(count)


def _typed_int(value: int) -> bytes:
    return bytes([0x11, value]) if value < 128 else bytes([0x13]) + struct.pack("<i", value)


def _typed_string(text: str) -> bytes:
    data = text.encode()
    return _descriptor(len(data), CHAR) + data


@dataclasses.dataclass
class Series:
    """One FORMAT key's values: `per_sample` values of `kind` per sample, raw (ints as
    unsigned bit patterns, floats as Python floats or raw bit patterns via `raw`)."""

    key: str
    kind: int
    per_sample: int
    values: list
    raw_floats: bool = False

    def encode(self, samples: int) -> bytes:
        out = _typed_int(KEYS[self.key]) + _descriptor(self.per_sample, self.kind)
        assert len(self.values) == samples * self.per_sample
        fmt = "<I" if self.kind == FLOAT and self.raw_floats else _PACK[self.kind]
        return out + b"".join(struct.pack(fmt, v) for v in self.values)


@dataclasses.dataclass
class Record:
    pos: int  # 1-based; 0 for a missing position
    id: str = "."
    alleles: tuple = ("A", "G")
    series: tuple = ()
    rid: int = 0
    samples: int | None = None  # the record's sample count; the header's by default


def write_bcf(path: pathlib.Path, header: str, records: list[Record], header_samples: int) -> pathlib.Path:
    """Writes an uncompressed BCF next to `path` and BGZF-compresses it into `path`."""
    text = header.encode() + b"\0"
    body = [b"BCF\x02\x02", struct.pack("<I", len(text)), text]
    for record in records:
        samples = header_samples if record.samples is None else record.samples
        shared = struct.pack("<iiiI", record.rid, record.pos - 1, len(record.alleles[0]), FLOAT_MISSING)
        shared += struct.pack("<II", (len(record.alleles) << 16), (len(record.series) << 24) | samples)
        shared += _typed_string(record.id) + b"".join(_typed_string(a) for a in record.alleles) + b"\x00"
        indiv = b"".join(s.encode(samples) for s in record.series)
        body += [struct.pack("<II", len(shared), len(indiv)), shared, indiv]
    raw = path.with_suffix(".raw")
    raw.write_bytes(b"".join(body))
    with open(path, "wb") as handle:
        subprocess.run(["bgzip", "-c", str(raw)], check=True, stdout=handle)
    return path


def gt_series(pairs: list[tuple[int, int]], kind: int = INT8) -> Series:
    return Series("GT", kind, 2, [v for pair in pairs for v in pair])


def predicate(name, **params):
    return {"op": "predicate", "name": name, "params": params}


def matrix(result):
    """Samples (or haplotypes) x variants, whatever the layout."""
    rows, cols = result["shape"]
    values = result["values"]
    if result["values_layout"] == "variant_major":
        return values.reshape(cols, rows).T
    return values.reshape(rows, cols)


def sparse_matrix(result):
    rows, cols = result["shape"]
    out = np.zeros((rows, cols), np.float32)
    for c in range(cols):
        start, end = result["indptr"][c], result["indptr"][c + 1]
        out[result["indices"][start:end], c] = result["data"][start:end]
    return out
