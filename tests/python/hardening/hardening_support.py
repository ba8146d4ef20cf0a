"""Shared by the hardening suites and bench/bench_soak.py: one small fileset of every
format made by the real tools, the reads each format serves, results reduced to plain
comparable values.
"""

from __future__ import annotations

import dataclasses
import os
import pathlib
import shutil
import subprocess
import sys

import numpy as np
import pyarrow as pa

import tamsu._kiln as kiln

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "bgen"))

from bgen_files import make_dummy_fileset, make_index, walk_records  # noqa: E402

FORMATS = ["plink1", "plink2", "vcf", "bcf", "bgen"]

def run(*args: str) -> None:
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def open_fd_count() -> int:
    return len(os.listdir("/proc/self/fd"))


def rss_bytes() -> int:
    for line in pathlib.Path("/proc/self/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) * 1024
    raise RuntimeError("no VmRSS in /proc/self/status")


# --------------------------------------------------------------------------- filesets


@dataclasses.dataclass
class Source:
    """One readable source: its format and the members dictionary the engine takes."""

    fmt: str
    members: dict[str, str]
    iids: list[str]
    # variant ids of the unphased BGEN blocks, which a haplotype read refuses
    unphased: list[str] = dataclasses.field(default_factory=list)


def strip_embedded_samples(path: pathlib.Path, out: pathlib.Path) -> None:
    """The same BGEN file without its sample identifier block (flag bit 31 cleared), so
    that the identifiers come from the .sample companion."""
    data = path.read_bytes()
    first = int.from_bytes(data[0:4], "little")
    header_length = int.from_bytes(data[4:8], "little")
    flags = int.from_bytes(data[4 + header_length - 4:4 + header_length], "little") & 0x7FFFFFFF
    header = data[4:4 + header_length - 4] + flags.to_bytes(4, "little")
    out.write_bytes(len(header).to_bytes(4, "little") + header + data[4 + first:])


def write_zero_bed(prefix: str | pathlib.Path, samples: int, variants: int) -> dict[str, str]:
    """A PLINK 1 fileset whose .bed holds only zero bytes (every call 2, counting a1) as a
    sparse file: any size costs no disk and no generation time. Its members by kind."""
    with open(f"{prefix}.fam", "w") as handle:
        handle.writelines(f"f i{k} 0 0 0 -9\n" for k in range(samples))
    with open(f"{prefix}.bim", "w") as handle:
        handle.writelines(f"1 v{k} 0 {k + 1} A G\n" for k in range(variants))
    with open(f"{prefix}.bed", "wb") as handle:
        handle.write(b"\x6c\x1b\x01")
        handle.truncate(3 + variants * ((samples + 3) // 4))
    return {ext: f"{prefix}.{ext}" for ext in ("bed", "bim", "fam")}


def build_sources(directory: pathlib.Path, samples: int = 6, variants: int = 24, seed: int = 7,
                  missing: float = 0.0) -> dict[str, Source]:
    """Every format from one plink2 dummy fileset (two chromosomes, spaced positions,
    phased calls and dosages, a `missing` rate of missing calls): PLINK 1 and 2 (plain
    and zstd .pvar), VCF (plain, BGZF with a .tbi, BGZF with a .csi), BCF, BGEN
    (embedded identifiers with a .bgi; and without them, with a .sample companion)."""
    directory.mkdir(parents=True, exist_ok=True)
    base = make_dummy_fileset(directory, "base", samples, variants, missing, seed=seed, phase_freq=1)
    b = str(base)
    run("zstd", "-q", "-f", f"{b}.pvar", "-o", f"{b}.pvar.zst")
    run("plink2", "--pfile", b, "--make-bed", "--out", str(directory / "p1"))
    run("plink2", "--pfile", b, "--export", "vcf", "vcf-dosage=DS-force", "--out", str(directory / "v"))
    vcf = directory / "v.vcf"
    for name, index in (("vt", ["tabix", "-p", "vcf"]), ("vc", ["tabix", "--csi", "-p", "vcf"])):
        gz = directory / f"{name}.vcf.gz"
        with open(gz, "wb") as out:
            subprocess.run(["bgzip", "-c", str(vcf)], check=True, stdout=out)
        run(*index, str(gz))
    run("bcftools", "view", "-Ob", "-o", str(directory / "v.bcf"), str(vcf))
    run("plink2", "--pfile", b, "--export", "bgen-1.2", "bits=8", "--out", str(directory / "b"))
    bgen = directory / "b.bgen"
    make_index(bgen)
    # the companion in the form whose first column holds the sample identifiers
    run("plink2", "--pfile", b, "--export", "bgen-1.2", "bits=8", "sample-v2", "--out", str(directory / "b2"))
    strip_embedded_samples(directory / "b2.bgen", directory / "bs.bgen")
    iids = [line.split()[0] for line in pathlib.Path(f"{b}.psam").read_text().splitlines()[1:]]
    unphased = [r.id for r in walk_records(bgen) if not r.phased]
    pgen = {"pgen": f"{b}.pgen", "pvar": f"{b}.pvar", "psam": f"{b}.psam"}
    return {
        "plink1": Source("plink1", {e: str(directory / f"p1.{e}") for e in ("bed", "bim", "fam")}, iids),
        "plink2": Source("plink2", pgen, iids),
        "plink2_zst": Source("plink2", {**pgen, "pvar": f"{b}.pvar.zst"}, iids),
        "vcf": Source("vcf", {"vcf": str(vcf)}, iids),
        "vcf_tbi": Source("vcf", {"vcf": str(directory / "vt.vcf.gz")}, iids),
        "vcf_csi": Source("vcf", {"vcf": str(directory / "vc.vcf.gz")}, iids),
        "bcf": Source("bcf", {"bcf": str(directory / "v.bcf")}, iids),
        "bgen": Source("bgen", {"bgen": str(bgen)}, iids, unphased),
        "bgen_sample": Source("bgen", {"bgen": str(directory / "bs.bgen"), "sample": str(directory / "b2.sample")},
                              iids, unphased),
    }


def build_sources_with_phased(directory: pathlib.Path) -> dict[str, Source]:
    """`build_sources`, plus "plink2_phased": PLINK 2 phased hard calls without dosages,
    the fileset PLINK 2 haplotype reads take, so that every read kind has a source."""
    sources = build_sources(directory)
    run("plink2", "--vcf", sources["vcf"].members["vcf"], "--make-pgen", "--out", str(directory / "ph"))
    sources["plink2_phased"] = Source(
        "plink2", {e: str(directory / f"ph.{e}") for e in ("pgen", "pvar", "psam")}, sources["plink2"].iids)
    return sources


def copy_source(source: Source, directory: pathlib.Path) -> Source:
    """The source's files, with their companions and indexes, copied into `directory`."""
    directory.mkdir(parents=True, exist_ok=True)
    members = {}
    for key, path in source.members.items():
        for suffix in ("", ".tbi", ".csi", ".bgi"):
            if os.path.exists(path + suffix):
                shutil.copyfile(path + suffix, directory / (os.path.basename(path) + suffix))
        members[key] = str(directory / os.path.basename(path))
    return dataclasses.replace(source, members=members)


# --------------------------------------------------------------------------- reads


def predicate(name: str, **params) -> dict:
    return {"op": "predicate", "name": name, "params": params}


REGION = predicate("region", value="1:1000-1800")
COMPLETE = predicate("missing_rate", max=0)  # sparse reads refuse missing calls


@dataclasses.dataclass(frozen=True)
class Request:
    """One read: `call` is dense, sparse, haplo_dense, haplo_sparse, metadata or
    blocks; blocks stream with `kind` and `sparse` in blocks of `block_size`."""

    call: str
    options: dict = dataclasses.field(default_factory=dict, hash=False)
    kind: str = "geno"
    sparse: bool = False
    block_size: int = 5

    @property
    def has_region(self) -> bool:
        return "region" in repr(self.options.get("variants"))


def format_requests(source: Source) -> dict[str, Request]:
    """The reads of the truncation sweep, each with both metadata tables so that every
    member is read."""
    tables = {"return_samples": True, "return_variants": True, "missing": "nan"}
    hard = {**tables, "dosage": "hardcall"}
    dose = {**tables, "dosage": "dosage"}
    complete = {**hard, "missing": None, "variants": COMPLETE}
    out = {"metadata": Request("metadata")}
    if source.fmt == "plink1":
        out |= {
            "dense": Request("dense", hard),
            "sparse": Request("sparse", complete),
            "region": Request("dense", {**hard, "variants": REGION}),
            "blocks": Request("blocks", hard),
            "sparse_blocks": Request("blocks", complete, sparse=True),
        }
    elif source.fmt == "bgen":
        phased = {**dose, "variants": {"op": "not", "expr": predicate("id_in", values=source.unphased)}}
        out |= {
            "dense": Request("dense", dose),
            "haplo": Request("haplo_dense", phased),
            "region": Request("dense", {**dose, "variants": REGION}),
            "blocks": Request("blocks", dose),
            "haplo_blocks": Request("blocks", phased, kind="haplo"),
        }
    else:
        out |= {
            "dense": Request("dense", hard),
            "dosage": Request("dense", dose),
            "sparse": Request("sparse", complete),
            "haplo": Request("haplo_dense", hard),
            "haplo_sparse": Request("haplo_sparse", complete),
            "region": Request("dense", {**hard, "variants": REGION}),
            "blocks": Request("blocks", hard),
            "haplo_blocks": Request("blocks", hard, kind="haplo"),
        }
        if source.fmt == "plink2":
            out["haplo_dosage"] = Request("haplo_dense", {**dose, "variants": COMPLETE})
    return out


@dataclasses.dataclass
class Result:
    """A read reduced to comparable values: rows x variants (NaN where missing), the
    tables as Python columns and the diagnostics (of the last block of a stream)."""

    values: np.ndarray | None
    samples: dict | None
    variants: dict | None
    diagnostics: dict | None
    capabilities: dict | None = None
    blocks: int = 1


def table(frame) -> dict | None:
    return None if frame is None else pa.table(frame).to_pydict()


def matrix(out: dict) -> np.ndarray:
    rows, cols = out["shape"]
    if "indptr" in out:
        values = np.zeros((rows, cols), np.float32)
        for c in range(cols):
            start, end = out["indptr"][c], out["indptr"][c + 1]
            values[out["indices"][start:end], c] = out["data"][start:end]
        return values
    if out["values_layout"] == "variant_major":
        return out["values"].reshape(cols, rows).T
    return out["values"].reshape(rows, cols)


def reduce(out: dict) -> Result:
    return Result(matrix(out), table(out.get("samples")), table(out.get("variants")), dict(out["diagnostics"]))


def merge_blocks(blocks: list[Result]) -> Result:
    if not blocks:
        return Result(None, None, None, None, blocks=0)
    variants = None
    if blocks[0].variants is not None:
        variants = {k: sum((b.variants[k] for b in blocks), []) for k in blocks[0].variants}
    return Result(np.concatenate([b.values for b in blocks], axis=1), blocks[0].samples, variants,
                  blocks[-1].diagnostics, blocks=len(blocks))


READS = {
    "dense": kiln.read_dense,
    "sparse": kiln.read_sparse,
    "haplo_dense": kiln.read_haplotypes_dense,
    "haplo_sparse": kiln.read_haplotypes_sparse,
}


def read(source: Source, request: Request) -> Result:
    """Runs one request; the engine's exceptions pass through."""
    if request.call == "metadata":
        out = kiln.read_metadata(source.fmt, source.members)
        return Result(None, table(out["samples"]), table(out["variants"]), None, dict(out["capabilities"]))
    if request.call in READS:
        return reduce(READS[request.call](source.fmt, source.members, request.options))
    reader = kiln._BlockReader(source.fmt, source.members, request.kind, request.sparse, request.options,
                               request.block_size)
    try:
        blocks = []
        while (block := reader.next_block()) is not None:
            blocks.append(reduce(block))
        return merge_blocks(blocks)
    finally:
        reader.close()


def outcome(source: Source, request: Request):
    """A read's result, or the (class name, message) of the exception it raised."""
    try:
        return read(source, request)
    except Exception as error:  # noqa: BLE001 - every outcome is compared
        return (type(error).__name__, str(error))


def same_values(a: np.ndarray | None, b: np.ndarray | None) -> bool:
    if a is None or b is None:
        return a is b
    return a.shape == b.shape and a.dtype == b.dtype and np.array_equal(a, b, equal_nan=True)


def same_outcome(a, b) -> bool:
    """Exact, NaN-aware equality of two outcomes."""
    if isinstance(a, Result) and isinstance(b, Result):
        return (same_values(a.values, b.values) and a.samples == b.samples and a.variants == b.variants
                and a.diagnostics == b.diagnostics and a.capabilities == b.capabilities and a.blocks == b.blocks)
    return a == b


def select_variants(result: Result, ids: list[str]) -> Result:
    """The columns and variant rows of `ids`, in the order given."""
    order = {v: i for i, v in enumerate(result.variants["id"])}
    at = [order[v] for v in ids]
    variants = {k: [column[i] for i in at] for k, column in result.variants.items()}
    values = None if result.values is None else result.values[:, at]
    return Result(values, result.samples, variants, None, result.capabilities)
