"""BGEN files for the tests: a small writer for exact values and malformed input, a
walker that finds each variant block, .bgi indexes built with sqlite3, and plink2's
exports of dummy filesets with plink2's own readings of them as oracles."""

from __future__ import annotations

import ctypes
import ctypes.util
import dataclasses
import pathlib
import sqlite3
import struct
import subprocess
import zlib

import numpy as np

# --------------------------------------------------------------------------- writer


@dataclasses.dataclass
class Sample:
    """One sample of a probability block: missing, or its two stored values."""

    x0: int = 0
    x1: int = 0
    missing: bool = False
    ploidy: int = 2


@dataclasses.dataclass
class Block:
    samples: list[Sample]
    phased: bool = False
    bits: int = 8
    store_missing: bool = True  # the standard form: missing samples keep (zero) values
    sample_count: int | None = None
    allele_count: int = 2
    phased_byte: int | None = None

    def encode(self) -> bytes:
        n = len(self.samples) if self.sample_count is None else self.sample_count
        out = bytearray(struct.pack("<IHBB", n, self.allele_count, 2, 2))
        out += bytes((0x80 if s.missing else 0) | s.ploidy for s in self.samples)
        out += bytes([self.phased if self.phased_byte is None else self.phased_byte, self.bits])
        acc = filled = 0
        for s in self.samples:
            if s.missing and not self.store_missing:
                continue
            for value in ((0, 0) if s.missing else (s.x0, s.x1)):
                acc |= value << filled
                filled += self.bits
                while filled >= 8:
                    out.append(acc & 0xFF)
                    acc >>= 8
                    filled -= 8
        if filled:
            out.append(acc & 0xFF)
        return bytes(out)


@dataclasses.dataclass
class Variant:
    block: Block
    varid: str = "var"
    rsid: str = "rs"
    chrom: str = "1"
    pos: int = 100
    alleles: tuple = ("A", "G")
    raw_payload: bytes | None = None  # written verbatim in place of the block
    declared_length: int | None = None  # D of a compressed block, when not the true length


def zstd(data: bytes, decompress: bool = False) -> bytes:
    """One zstd frame, through libzstd (the engine's own dependency) with ctypes."""
    lib = ctypes.CDLL(ctypes.util.find_library("zstd"))
    lib.ZSTD_isError.restype = ctypes.c_uint
    lib.ZSTD_isError.argtypes = [ctypes.c_size_t]
    if decompress:
        lib.ZSTD_getFrameContentSize.restype = ctypes.c_ulonglong
        lib.ZSTD_getFrameContentSize.argtypes = [ctypes.c_char_p, ctypes.c_size_t]
        capacity = lib.ZSTD_getFrameContentSize(data, len(data))
        function = lib.ZSTD_decompress
        function.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_char_p, ctypes.c_size_t]
        extra = ()
    else:
        lib.ZSTD_compressBound.restype = ctypes.c_size_t
        capacity = lib.ZSTD_compressBound(ctypes.c_size_t(len(data)))
        function = lib.ZSTD_compress
        function.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_char_p, ctypes.c_size_t, ctypes.c_int]
        extra = (3,)
    function.restype = ctypes.c_size_t
    out = ctypes.create_string_buffer(max(capacity, 1))
    size = function(out, capacity, data, len(data), *extra)
    assert not lib.ZSTD_isError(size)
    return out.raw[:size]


def u16_text(text) -> bytes:
    data = text if isinstance(text, bytes) else text.encode()
    return struct.pack("<H", len(data)) + data


def u32_text(text) -> bytes:
    data = text if isinstance(text, bytes) else text.encode()
    return struct.pack("<I", len(data)) + data


def encode_payload(compression: int, variant: Variant) -> bytes:
    if variant.raw_payload is not None:
        return variant.raw_payload
    raw = variant.block.encode()
    if compression == 0:
        return struct.pack("<I", len(raw)) + raw
    if compression == 1:
        packed = zlib.compress(raw)
    else:
        packed = zstd(raw)
    declared = len(raw) if variant.declared_length is None else variant.declared_length
    return struct.pack("<II", len(packed) + 4, declared) + packed


def encode_variant(compression: int, v: Variant) -> bytes:
    out = u16_text(v.varid) + u16_text(v.rsid) + u16_text(v.chrom)
    out += struct.pack("<IH", v.pos, len(v.alleles))
    for allele in v.alleles:
        out += u32_text(allele)
    return out + encode_payload(compression, v)


def write_bgen(
    path: pathlib.Path, samples: list[str] | None, variants: list[Variant], *,
    compression: int = 0, layout: int = 2, magic: bytes = b"bgen", header_length: int = 20,
    offset: int | None = None, sample_count: int | None = None,
    sample_block: bytes | None = None,
) -> pathlib.Path:
    """Writes a layout 2 file; `samples` None leaves the identifiers out."""
    if sample_block is None and samples is not None:
        ids = b"".join(u16_text(s) for s in samples)
        sample_block = struct.pack("<II", len(ids) + 8, len(samples)) + ids
    embedded = samples is not None or sample_block is not None
    n = sample_count if sample_count is not None else (len(samples) if samples else 0)
    if sample_count is None and variants and samples is None:
        n = len(variants[0].block.samples)
    flags = compression | (layout << 2) | (0x80000000 if embedded else 0)
    header = struct.pack("<III", header_length, len(variants), n) + magic
    header += b"\0" * max(0, header_length - 20) + struct.pack("<I", flags)
    body = header + (sample_block or b"")
    first = len(body) if offset is None else offset
    data = struct.pack("<I", first) + body
    data += b"\0" * max(0, first + 4 - len(data))
    for v in variants:
        data += encode_variant(compression, v)
    path.write_bytes(data)
    return path


def unphased(*pairs, bits=8, missing=()) -> Block:
    return Block([Sample(missing=True) if i in missing else Sample(*p) for i, p in enumerate(pairs)],
                 bits=bits)


def write_large_bgen(path: pathlib.Path, samples: int, variants: int, seed: int) -> pathlib.Path:
    """A zlib file of complete unphased 8-bit blocks, written with numpy (for reads long
    enough to time)."""
    rng = np.random.default_rng(seed)
    ids = b"".join(u16_text(f"s{i}") for i in range(samples))
    header = struct.pack("<III", 20, variants, samples) + b"bgen" + struct.pack("<I", 1 | 8 | 0x80000000)
    header += struct.pack("<II", len(ids) + 8, samples) + ids
    head = struct.pack("<IHBB", samples, 2, 2, 2) + b"\x02" * samples + b"\x00\x08"
    with open(path, "wb") as out:
        out.write(struct.pack("<I", len(header)) + header)
        for i in range(variants):
            x0 = rng.integers(0, 256, samples)
            x1 = (rng.random(samples) * (256 - x0)).astype(np.uint8)
            raw = head + np.stack([x0.astype(np.uint8), x1], axis=1).tobytes()
            packed = zlib.compress(raw, 1)
            out.write(u16_text(f"v{i}") + u16_text("") + u16_text("1") + struct.pack("<IH", i + 1, 2))
            out.write(u32_text("A") + u32_text("G") + struct.pack("<II", len(packed) + 4, len(raw)) + packed)
    return path


# ------------------------------------------------------------------ walker and index


@dataclasses.dataclass
class Record:
    varid: str
    rsid: str
    chrom: str
    pos: int
    alleles: list[str]
    offset: int
    size: int
    phased: bool

    @property
    def id(self) -> str:
        return self.rsid or self.varid


def walk_records(path: pathlib.Path) -> list[Record]:
    """Every variant block of a (well-formed) file with its byte range."""
    data = path.read_bytes()
    first, header_length, count, n = struct.unpack_from("<IIII", data)
    compression = struct.unpack_from("<I", data, header_length)[0] & 3
    at = first + 4
    records = []
    for _ in range(count):
        start = at
        texts = []
        for _ in range(3):
            (length,) = struct.unpack_from("<H", data, at)
            texts.append(data[at + 2:at + 2 + length].decode())
            at += 2 + length
        pos, k = struct.unpack_from("<IH", data, at)
        at += 6
        alleles = []
        for _ in range(k):
            (length,) = struct.unpack_from("<I", data, at)
            alleles.append(data[at + 4:at + 4 + length].decode())
            at += 4 + length
        (stored,) = struct.unpack_from("<I", data, at)
        payload = data[at + 4:at + 4 + stored]
        if compression == 1:
            payload = zlib.decompress(payload[4:])
        elif compression == 2:
            payload = zstd(payload[4:], decompress=True)
        at += 4 + stored
        records.append(Record(texts[0], texts[1], texts[2], pos, alleles, start, at - start,
                              payload[8 + n] == 1))
    return records


def make_index(path: pathlib.Path, without_rowid: bool = True, size_delta: int = 0) -> pathlib.Path:
    """A .bgi beside the file, with the published schema (or its rowid form);
    `size_delta` is added to the first variant's size only, so that the index still
    spans the whole file and the wrong row is found when it is read."""
    index = pathlib.Path(f"{path}.bgi")
    index.unlink(missing_ok=True)
    with sqlite3.connect(index) as db:
        db.execute(
            "CREATE TABLE Variant (chromosome TEXT NOT NULL, position INT NOT NULL, rsid TEXT NOT NULL, "
            "number_of_alleles INT NOT NULL, allele1 TEXT NOT NULL, allele2 TEXT NULL, "
            "file_start_position INT NOT NULL, size_in_bytes INT NOT NULL, "
            "PRIMARY KEY (chromosome, position, rsid, allele1, allele2, file_start_position))"
            + (" WITHOUT ROWID" if without_rowid else "")
        )
        db.executemany(
            "INSERT INTO Variant VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
            [(r.chrom, r.pos, r.rsid, len(r.alleles), r.alleles[0], r.alleles[1], r.offset,
              r.size + (size_delta if i == 0 else 0)) for i, r in enumerate(walk_records(path))],
        )
    db.close()
    return index


# ------------------------------------------------------------------ plink2 exports

# name: (fileset, plink2 export arguments). "d" holds 37 samples by 60 variants with
# missing dosages; "t" 12 samples, where at 1 to 3 bits one missing sample leaves both
# packings of a block the same length.
EXPORTS = {
    "z8": ("d", "bgen-1.2 bits=8"),
    "s8": ("d", "bgen-1.3 bits=8"),
    "z16": ("d", "bgen-1.2 bits=16"),
    "s16": ("d", "bgen-1.3 bits=16"),
    "z1": ("d", "bgen-1.2 bits=1"),
    "z2": ("d", "bgen-1.2 bits=2"),
    "s3": ("d", "bgen-1.3 bits=3"),
    "r8": ("d", "bgen-1.2 bits=8 ref-first"),
    "rs16": ("d", "bgen-1.3 bits=16 ref-first"),
    "v2": ("d", "bgen-1.2 bits=8 sample-v2"),
    "t1": ("t", "bgen-1.2 bits=1"),
    "t2": ("t", "bgen-1.2 bits=2"),
    "t3": ("t", "bgen-1.3 bits=3"),
}



def run(*args: str) -> None:
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def make_dummy_fileset(directory: pathlib.Path, name: str, samples: int, variants: int,
                       missing: float, seed: int, phase_freq: float = 0.5) -> pathlib.Path:
    """A dummy .pgen fileset with two chromosomes and spaced positions (the dummy
    positions are all 0)."""
    prefix = directory / name
    run("plink2", "--dummy", str(samples), str(variants), str(missing), "dosage-freq=0.5",
        f"phase-freq={phase_freq}", "acgt", "--seed", str(seed), "--make-pgen", "--out", str(prefix))
    pvar = pathlib.Path(f"{prefix}.pvar")
    lines = pvar.read_text().splitlines()
    rows = [line.split("\t") for line in lines[1:]]
    for i, row in enumerate(rows):
        row[0] = "1" if i < len(rows) * 3 // 5 else "2"
        row[1] = str(1000 + 100 * i)
    pvar.write_text("\n".join([lines[0]] + ["\t".join(r) for r in rows]) + "\n")
    return prefix


@dataclasses.dataclass
class Export:
    """A BGEN export with plink2's readings of it, oriented on the second allele (a1)."""

    bgen: pathlib.Path
    sample: pathlib.Path
    records: list[Record]
    iids: list[str]
    dosages: np.ndarray  # samples x variants, NaN where missing (.raw export)
    ds: np.ndarray  # the same from the VCF DS export
    haplotypes: np.ndarray | None  # (2 * samples) x variants of a1, phased variants only

    @property
    def members(self) -> dict[str, str]:
        return {"bgen": str(self.bgen)}


def read_raw(raw: pathlib.Path, records: list[Record]) -> np.ndarray:
    lines = raw.read_text().splitlines()
    header = lines[0].split()[6:]
    values = np.array([[np.nan if v == "NA" else float(v) for v in line.split()[6:]]
                       for line in lines[1:]])
    for column, name in enumerate(header):
        counted = name.split("(/")[0].rsplit("_", 1)[1]
        first, second = records[column].alleles
        if counted != second:
            assert counted == first
            values[:, column] = 2.0 - values[:, column]
    return values


def vcf_rows(vcf: pathlib.Path):
    for line in vcf.read_text().splitlines():
        if not line.startswith("#"):
            yield line.split("\t")


def vcf_field(row: list[str], name: str) -> list[str]:
    keys = row[8].split(":")
    at = keys.index(name)
    return [":".join(cell.split(":")[at:]) if at == len(keys) - 1 else cell.split(":")[at]
            for cell in row[9:]]


def to_float(text: str) -> float:
    try:
        return float(text)
    except ValueError:
        return np.nan


def read_ds(vcf: pathlib.Path) -> np.ndarray:
    return np.array([[to_float(v) for v in vcf_field(row, "DS")] for row in vcf_rows(vcf)]).T


def read_hds_of_first_allele(vcf: pathlib.Path, records: list[Record]) -> np.ndarray:
    """HDS read ref-last (ALT is the first allele), as a1 haplotype values."""
    columns = []
    for row, record in zip(vcf_rows(vcf), records):
        assert row[4] == record.alleles[0]
        ds = [to_float(v) for v in vcf_field(row, "DS")]
        column = []
        for cell, dosage in zip(vcf_field(row, "HDS"), ds):
            parts = cell.split(",")
            h0, h1 = to_float(parts[0]), to_float(parts[-1])
            # This plink2 misprints some values near 1 ("0.:0003"): rebuild from DS.
            if np.isnan(h0) and not np.isnan(h1):
                h0 = dosage - h1
            if np.isnan(h1) and not np.isnan(h0):
                h1 = dosage - h0
            column += [1.0 - h0, 1.0 - h1]
        columns.append(column)
    return np.array(columns).T


def make_export(directory: pathlib.Path, base: pathlib.Path, name: str, args: str,
                haplotypes: bool = False) -> Export:
    out = directory / name
    run("plink2", "--pfile", str(base), "--export", *args.split(), "--out", str(out))
    bgen, sample = pathlib.Path(f"{out}.bgen"), pathlib.Path(f"{out}.sample")
    records = walk_records(bgen)
    read = ["plink2", "--bgen", str(bgen), "ref-first", "--sample", str(sample)]
    run(*read, "--export", "A", "include-alt", "--out", f"{out}_o")
    run(*read, "--export", "vcf", "vcf-dosage=DS-force", "--out", f"{out}_o")
    # The embedded identifiers are the IIDs: the first column of a sample-v2 file, the
    # second (after a FID of 0) of the older form.
    lines = sample.read_text().splitlines()
    column = 0 if lines[0].split()[0] == "ID" else 1
    iids = [line.split()[column] for line in lines[2:] if line.strip()]
    hap = None
    if haplotypes:
        # ref-last: this plink2 flips phased hard calls read ref-first without their phase.
        run("plink2", "--bgen", str(bgen), "ref-last", "--sample", str(sample), "--export", "vcf",
            "vcf-dosage=HDS-force", "--out", f"{out}_l")
        hap = read_hds_of_first_allele(pathlib.Path(f"{out}_l.vcf"), records)
    return Export(bgen, sample, records, iids, read_raw(pathlib.Path(f"{out}_o.raw"), records),
                  read_ds(pathlib.Path(f"{out}_o.vcf")), hap)
