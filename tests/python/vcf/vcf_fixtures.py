"""Text VCF sources made by the real tools (plink2, bcftools, bgzip, tabix), and the
values bcftools reads from them."""

from __future__ import annotations

import dataclasses
import gzip
import pathlib
import shutil
import subprocess

import numpy as np

SAMPLES = 31
VARIANTS = 400
CHROM1 = 260  # the first 260 records lie on chromosome 1, the rest on chromosome 2


def run(command: str) -> None:
    subprocess.run(command, shell=True, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def capture(command: str) -> str:
    return subprocess.run(command, shell=True, check=True, capture_output=True, text=True).stdout


def query_rows(path: pathlib.Path, fmt: str, extra: str = "") -> list[list[str]]:
    text = capture(f"bcftools query {extra} -f '{fmt}' '{path}'")
    return [line.rstrip("\t").split("\t") for line in text.splitlines()]


def gt_matrix(rows: list[list[str]]) -> np.ndarray:
    """bcftools GT strings as ALT counts, variants x samples, NaN where missing."""
    out = np.empty((len(rows), len(rows[0])), np.float32)
    for v, row in enumerate(rows):
        for s, gt in enumerate(row):
            out[v, s] = np.nan if "." in gt else (gt[0] == "1") + (gt[2] == "1")
    return out


def haplotype_matrix(rows: list[list[str]]) -> np.ndarray:
    """Phased GT strings as alleles, variants x (2 x samples), NaN where missing."""
    out = np.empty((len(rows), 2 * len(rows[0])), np.float32)
    for v, row in enumerate(rows):
        for s, gt in enumerate(row):
            for h in range(2):
                allele = gt[2 * h]
                out[v, 2 * s + h] = np.nan if allele == "." else float(allele == "1")
    return out


def ds_matrix(rows: list[list[str]]) -> np.ndarray:
    return np.array([[np.nan if x == "." else np.float32(x) for x in row] for row in rows], np.float32)


@dataclasses.dataclass
class VcfSet:
    directory: pathlib.Path
    # The same records as plain text, BGZF with a tabix index, bcftools BGZF (.bgz) with
    # a CSI index, and ordinary (not BGZF) gzip without an index.
    plain: pathlib.Path
    bgzf: pathlib.Path
    csi: pathlib.Path
    gzip: pathlib.Path
    phased: pathlib.Path  # every "/" of the genotype columns made "|"
    phased_bgzf: pathlib.Path
    gt_only: pathlib.Path
    dropped_ds: pathlib.Path  # plink2's vcf-dosage=DS: a DS equal to the call is dropped
    # Other genotypes without any missing call (sparse reads store none), GT only, and
    # their phased copy, both BGZF with a tabix index.
    complete: pathlib.Path
    complete_phased: pathlib.Path
    samples: list[str]
    metadata: list[list[str]]  # CHROM, POS, ID, REF, ALT
    gt: np.ndarray  # variants x samples
    ds: np.ndarray
    haplotypes: np.ndarray  # variants x 2 samples, of the phased copy
    plink1: dict[str, str]  # plink2's --make-bed of the plain file

    @property
    def compressions(self) -> dict[str, pathlib.Path]:
        return {"plain": self.plain, "bgzf_tbi": self.bgzf, "bgz_csi": self.csi, "gzip": self.gzip}

    def members(self, path: pathlib.Path) -> dict[str, str]:
        return {"vcf": str(path)}


def respace(source: pathlib.Path, target: pathlib.Path) -> None:
    """plink2's dummy positions start at 0: spread the records over two chromosomes with
    positions from 1, 64 bp apart on chromosome 1 (so records sit on 16,384 bp index
    window boundaries) and 113 bp apart on chromosome 2."""
    program = (
        "BEGIN{OFS=\"\\t\"} /^#/ {print; next} "
        f"{{i = $2; if (i < {CHROM1}) {{$1 = \"1\"; $2 = 1 + 64 * i}} "
        f"else {{$1 = \"2\"; $2 = 1 + 113 * (i - {CHROM1})}} print}}"
    )
    run(f"awk '{program}' '{source}' > '{target}'")


def phase(source: pathlib.Path, target: pathlib.Path) -> None:
    run(
        "awk 'BEGIN{OFS=\"\\t\"} /^#/ {print; next} {for (i = 10; i <= NF; i++) gsub(\"/\", \"|\", $i); print}' "
        f"'{source}' > '{target}'"
    )


def make_vcf_set(directory: pathlib.Path) -> VcfSet:
    base = directory / "dummy"
    run(f"plink2 --dummy {SAMPLES} {VARIANTS} 0.03 acgt dosage-freq=0.3 --seed 17 --out '{base}' --silent")
    for name, mode in (("ds", "vcf-dosage=DS-force"), ("drop", "vcf-dosage=DS"), ("gt", "")):
        run(f"plink2 --pfile '{base}' --export vcf {mode} --out '{base}_{name}' --silent")
    plain = directory / "data.vcf"
    respace(pathlib.Path(f"{base}_ds.vcf"), plain)
    dropped = directory / "dropped.vcf"
    respace(pathlib.Path(f"{base}_drop.vcf"), dropped)
    gt_only = directory / "gt.vcf"
    respace(pathlib.Path(f"{base}_gt.vcf"), gt_only)
    phased = directory / "phased.vcf"
    phase(plain, phased)
    complete_base = directory / "complete"
    run(f"plink2 --dummy {SAMPLES} {VARIANTS} 0 acgt --seed 18 --out '{complete_base}' --silent")
    run(f"plink2 --pfile '{complete_base}' --export vcf --out '{complete_base}_gt' --silent")
    respace(pathlib.Path(f"{complete_base}_gt.vcf"), directory / "complete.vcf")
    phase(directory / "complete.vcf", directory / "complete_phased.vcf")
    for name in ("complete", "complete_phased"):
        run(f"bgzip '{directory / name}.vcf' && tabix -p vcf '{directory / name}.vcf.gz'")

    bgzf = directory / "data.vcf.gz"
    run(f"bgzip -c '{plain}' > '{bgzf}' && tabix -p vcf '{bgzf}'")
    csi = directory / "bcftools.vcf.bgz"
    run(f"bcftools view -Oz -o '{csi}' '{plain}' && tabix -C -p vcf '{csi}'")
    plain_gzip = directory / "ordinary.vcf.gz"
    with open(plain, "rb") as source, gzip.open(plain_gzip, "wb") as target:
        shutil.copyfileobj(source, target)
    phased_bgzf = directory / "phased.vcf.gz"
    run(f"bgzip -c '{phased}' > '{phased_bgzf}' && tabix -p vcf '{phased_bgzf}'")

    prefix = directory / "plink1"
    run(f"plink2 --vcf '{plain}' --make-bed --out '{prefix}' --silent")

    return VcfSet(
        directory=directory, plain=plain, bgzf=bgzf, csi=csi, gzip=plain_gzip, phased=phased,
        phased_bgzf=phased_bgzf, gt_only=gt_only, dropped_ds=dropped,
        complete=directory / "complete.vcf.gz", complete_phased=directory / "complete_phased.vcf.gz",
        samples=capture(f"bcftools query -l '{plain}'").split(),
        metadata=query_rows(plain, "%CHROM\\t%POS\\t%ID\\t%REF\\t%ALT\\n"),
        gt=gt_matrix(query_rows(plain, "[%GT\\t]\\n")),
        ds=ds_matrix(query_rows(plain, "[%DS\\t]\\n")),
        haplotypes=haplotype_matrix(query_rows(phased, "[%GT\\t]\\n")),
        plink1={ext: f"{prefix}.{ext}" for ext in ("bed", "bim", "fam")},
    )



def header(samples, extra=""):
    text = "##fileformat=VCFv4.2\n##contig=<ID=1>\n" + extra
    text += "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO"
    if samples:
        text += "\tFORMAT\t" + "\t".join(samples)
    return text + "\n"


def records(*lines):
    return "".join("\t".join(str(field) for field in line) + "\n" for line in lines)
