"""Main job: open the bundled toy data in every format through tamsu.open, show what
each source holds, which allele its values count and its first genotypes, and check
that the formats hold the same genotypes.

The toy data is one fileset exported by plink2 (PLINK 1 and 2, VCF with a tabix index,
BGEN with a .sample file) and bcftools (BCF with a CSI index). plink2 stores a BGEN
variant's alleles in the other order, so toy.bgen counts the other allele: its values
are 2 minus those of toy.bed, and they agree once turned to the same allele.
"""

from __future__ import annotations

import pathlib

import numpy as np

import tamsu
from tamsu import filters as f

DATA = pathlib.Path(__file__).resolve().parent / "data"
FILES = ["toy.bed", "toy.pgen", "toy.vcf.gz", "toy.bcf", "toy.bgen"]
SHOWN_ROWS = 4
# What a read gives by default, and which allele of a variant is a1, the one counted;
# every other format reads hard calls and counts ALT.
DEFAULT_READ = {"bgen": "dosages"}
COUNTED = {"bgen": "the second allele stored"}


def cell(value: float) -> str:
    if np.isnan(value):
        return "."
    return f"{value:.0f}" if value == round(value) else f"{value:.2f}"


def row(label: str, cells: list[str]) -> str:
    return f"  {label:<16}" + "".join(f"{c:>8}" for c in cells)


def show_rows(genotypes: tamsu.Genotypes, values: np.ndarray) -> None:
    ids = genotypes.samples.column("iid").to_pylist()
    for iid, line in zip(ids[:SHOWN_ROWS], values[:SHOWN_ROWS]):
        print(row(iid, [cell(v) for v in line]))


def show_source(name: str, source: tamsu.Source, genotypes: tamsu.Genotypes) -> None:
    what = DEFAULT_READ.get(source.format, "hard calls")
    counted = COUNTED.get(source.format, "the ALT allele")
    print(f"\n{name}: {source.format}, read as {what} (its default); a1 is {counted}")
    files = ", ".join(pathlib.Path(path).name for path in source.members.values())
    print(f"  files: {files}; {source.shape[0]} samples x {source.shape[1]} variants")
    print(row("variant", genotypes.variants.column("id").to_pylist()))
    print(row("a0 (other)", genotypes.variants.column("a0").to_pylist()))
    print(row("a1 (counted)", genotypes.variants.column("a1").to_pylist()))
    show_rows(genotypes, genotypes.values)


def compare(genotypes: tamsu.Genotypes, reference: tamsu.Genotypes) -> None:
    """Turns the values to the reference's counted allele (2 - value where a1 differs),
    then compares every sample and variant."""
    assert genotypes.variants.column("id").equals(reference.variants.column("id"))
    values = np.array(genotypes.values, dtype=np.float32)
    flip = np.array(genotypes.variants.column("a1").to_pylist()) != np.array(
        reference.variants.column("a1").to_pylist()
    )
    if flip.any():
        print(f"  {FILES[0]} counts this file's a0 at {flip.sum()} of {flip.size} variants;"
              f" turned to {FILES[0]}'s allele (2 - value):")
        values[:, flip] = 2.0 - values[:, flip]
        show_rows(genotypes, values)
    else:
        print(f"  same counted allele as {FILES[0]} at every variant")
    agree = np.array_equal(values, reference.values, equal_nan=True)
    print(f"  same genotypes as {FILES[0]} (all {values.shape[0]} samples, counting the same allele): "
          f"{'yes' if agree else 'NO'}")


def main() -> None:
    print(f"backend: {tamsu.backend_name()}")
    print("Values are copies of the counted allele a1 (0, 1, 2; dosages may lie between); '.' is missing.")
    print("plink2 wrote the VCF, BCF and BGEN sample IDs as FID_IID (F0_S0 is S0 of family F0).")
    reference: tamsu.Genotypes | None = None
    for name in FILES:
        source = tamsu.open(DATA / name)
        genotypes = source.read()  # missing calls come back as NaN
        show_source(name, source, genotypes)
        if reference is None:
            reference = genotypes
            print("  (the reference the other formats are compared with)")
        else:
            compare(genotypes, reference)

    plink1 = tamsu.open(DATA / "toy.bed")
    print("\nselections on toy.bed:")
    picked = plink1.read(["S5", "S0", "S3"], where=f.chrom("2") | f.maf(min=0.3))
    print("  samples S5, S0, S3 (rows in the order asked); variants on chromosome 2 or with")
    print("  maf >= 0.3 among those samples:")
    print(row("variant", picked.variants.column("id").to_pylist()))
    show_rows(picked, picked.values)
    widths = [block.shape[1] for block in plink1.iter_blocks(4)]
    print(f"  streamed in blocks of at most 4 variants: {widths}")
    print(f"  diagnostics: {picked.diagnostics}")


if __name__ == "__main__":
    main()
