"""Main job: open the bundled toy data in every format through tamsu.open, show what
each source holds and its first genotypes, and check that the formats agree.

The toy data is one fileset exported by plink2 (PLINK 1 and 2, VCF with a tabix index,
BGEN with a .sample file) and bcftools (BCF with a CSI index). Formats whose reader the
engine does not have yet are reported as such.
"""

from __future__ import annotations

import pathlib

import numpy as np

import tamsu
from tamsu import filters as f

DATA = pathlib.Path(__file__).resolve().parent / "data"
FILES = ["toy.bed", "toy.pgen", "toy.vcf.gz", "toy.bcf", "toy.bgen"]
SHOWN_ROWS = 4


def show_source(source: tamsu.Source) -> None:
    n_samples, n_variants = source.shape
    print(f"  members: {', '.join(f'{k}={pathlib.Path(v).name}' for k, v in source.members.items())}")
    print(f"  {n_samples} samples x {n_variants} variants; capabilities: {source.capabilities}")


def aligned(genotypes: tamsu.Genotypes, reference: tamsu.Genotypes) -> np.ndarray:
    """The values oriented on the reference's counted allele, by variant position."""
    values = np.array(genotypes.values, dtype=np.float32)
    flip = np.array(genotypes.variants.column("a1").to_pylist()) != np.array(
        reference.variants.column("a1").to_pylist()
    )
    values[:, flip] = 2.0 - values[:, flip]
    return values


def main() -> None:
    print(f"backend: {tamsu.backend_name()}")
    reference: tamsu.Genotypes | None = None
    for name in FILES:
        source = tamsu.open(DATA / name)
        print(f"\n{name}: {source.format}")
        try:
            show_source(source)
            genotypes = source.read()  # missing calls come back as NaN
        except tamsu.KilnUnsupportedRepresentationError as error:
            print(f"  the engine does not read {source.format} yet ({error})")
            continue
        print(f"  first {SHOWN_ROWS} samples (copies of a1, nan = missing):")
        ids = genotypes.samples.column("iid").to_pylist()
        for iid, row in zip(ids[:SHOWN_ROWS], genotypes.values[:SHOWN_ROWS]):
            print(f"    {iid:>6}  {np.array2string(row, precision=2, floatmode='fixed')}")
        if reference is None:
            reference = genotypes
            print("  (reference for the other formats)")
            continue
        agree = np.array_equal(aligned(genotypes, reference), reference.values, equal_nan=True)
        print(f"  agrees with {FILES[0]}: {'yes' if agree else 'NO'}")

    plink1 = tamsu.open(DATA / "toy.bed")
    print("\nselections on toy.bed:")
    picked = plink1.read(["S5", "S0", "S3"], where=f.chrom("2") | f.maf(min=0.3))
    print(f"  samples in the order asked: {picked.samples.column('iid').to_pylist()}")
    print(f"  variants kept by chrom 2 or maf >= 0.3: {picked.variants.column('id').to_pylist()}")
    print("  " + np.array2string(picked.values, precision=0, floatmode="fixed", prefix="  "))
    widths = [block.shape[1] for block in plink1.iter_blocks(4)]
    print(f"  streamed in blocks of at most 4 variants: {widths}")
    print(f"  diagnostics: {picked.diagnostics}")


if __name__ == "__main__":
    main()
