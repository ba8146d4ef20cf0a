"""PLINK 1 filesets made by the real tools, and the tools' own additive exports."""

from __future__ import annotations

import dataclasses
import pathlib
import subprocess

import numpy as np


@dataclasses.dataclass
class Fileset:
    """A .bed/.bim/.fam fileset with its reference genotype matrix."""

    prefix: pathlib.Path
    fam: list[list[str]]
    bim: list[list[str]]
    # samples x variants, copies of the fifth .bim column allele, NaN where missing
    reference: np.ndarray

    @property
    def members(self) -> dict[str, str]:
        return {ext: f"{self.prefix}.{ext}" for ext in ("bed", "bim", "fam")}

    @property
    def iids(self) -> list[str]:
        return [row[1] for row in self.fam]


def run(*args: str) -> None:
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def read_table(path: pathlib.Path) -> list[list[str]]:
    return [line.split() for line in path.read_text().splitlines() if line.strip()]


def write_table(path: pathlib.Path, rows: list[list[str]]) -> None:
    path.write_text("".join("\t".join(row) + "\n" for row in rows))


def read_additive_export(raw: pathlib.Path, bim: list[list[str]]) -> np.ndarray:
    """Reads a .raw additive export, oriented on the fifth .bim column allele.

    Each column header names the allele the tool counted (ID_ALLELE or
    ID_ALLELE(/OTHER)); columns counting the other allele are flipped.
    """
    lines = raw.read_text().splitlines()
    header = lines[0].split()[6:]
    values = np.array(
        [[np.nan if v == "NA" else float(v) for v in line.split()[6:]] for line in lines[1:]]
    )
    for column, name in enumerate(header):
        counted = name.split("(/")[0].rsplit("_", 1)[1]
        variant = bim[column]
        assert name.startswith(variant[1] + "_")
        if counted != variant[4]:
            assert counted == variant[5]
            values[:, column] = 2.0 - values[:, column]
    return values


def make_fileset(
    directory: pathlib.Path, samples: int, variants: int, missing: float, seed: int,
    with_reference: bool = True,
) -> Fileset:
    """Dummy genotypes from plink2, with a .bim rewritten to have two chromosomes,
    spaced positions and some multi-base alleles, and a .fam with some parents."""
    prefix = directory / f"set{seed}"
    run(
        "plink2", "--dummy", str(samples), str(variants), str(missing), "acgt",
        "--seed", str(seed), "--make-bed", "--out", str(prefix),
    )
    bim = read_table(prefix.with_suffix(".bim"))
    for i, row in enumerate(bim):
        row[0] = "1" if i < variants * 3 // 5 else "2"
        row[3] = str(100 + 10 * i)
        if i % 7 == 3:
            row[4] = row[4] + "T"  # an indel: not a SNP
    write_table(prefix.with_suffix(".bim"), bim)
    fam = read_table(prefix.with_suffix(".fam"))
    for i, row in enumerate(fam):
        row[0] = f"fam{i // 3}"
        if i % 4 == 1:
            row[2] = fam[0][1]  # a father; other parents stay "0" (absent)
    write_table(prefix.with_suffix(".fam"), fam)

    if not with_reference:
        return Fileset(prefix, fam, bim, np.empty((0, 0)))
    run("plink2", "--bfile", str(prefix), "--export", "A", "include-alt", "--out", f"{prefix}.p2")
    reference = read_additive_export(pathlib.Path(f"{prefix}.p2.raw"), bim)
    return Fileset(prefix, fam, bim, reference)


def plink19_reference(fileset: Fileset) -> np.ndarray:
    out = f"{fileset.prefix}.p19"
    run("plink1.9", "--bfile", str(fileset.prefix), "--recode", "A", "--out", out)
    return read_additive_export(pathlib.Path(f"{out}.raw"), fileset.bim)
