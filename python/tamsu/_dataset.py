"""A source as an xarray Dataset laid out as sgkit lays out genotype calls.

Dimensions ``variants``, ``samples``, ``ploidy`` (2), ``alleles`` (2) and ``contigs``;
every variable is one sgkit registers, so ``sgkit.variables.validate`` passes:

- ``call_genotype`` (variants, samples, ploidy) int8, -1 where missing, and
  ``call_genotype_mask``. Allele 0 is ``a0`` and allele 1 is ``a1``, the counted allele.
  A source the engine reports phased (a VCF or BCF with a phased call) or that keeps
  phase in its records (PGEN) gives ``call_genotype_phased`` and, chunk by chunk, its
  haplotypes in order where the chunk is phased (see PhasedCalls); any other gives the
  hard call's alleles sorted ([0, 1] for a heterozygote).
- ``call_dosage`` (variants, samples) float32, copies of ``a1``, under the dosage and
  missing policies asked for, and ``call_dosage_mask`` (NaN values).
- ``variant_contig`` (codes into ``contig_id`` and the ``contigs`` attribute),
  ``variant_position``, ``variant_allele`` ([a0, a1], str objects); ``variant_id`` and
  ``sample_id`` are indexed coordinates, so ``.sel(variant_id=...)`` works.

The engine's reads of a chunk are shared: an unphased source whose hard calls are the
dosage asked for (and missing="nan") reads each chunk once for both call variables.
"""

from __future__ import annotations

import importlib.metadata
from typing import TYPE_CHECKING, Any

import numpy as np

from tamsu import _formats, _kiln, _optional
from tamsu._lazy import ChunkPlan, LazyGenotypes, chunk_plan, lazy_array, plan_reader

if TYPE_CHECKING:
    import dask.array
    import xarray

    from tamsu._source import Source

# A source holding dosages only (BGEN) has its hard calls made as plink2 imports such
# data (its default --hard-call-threshold): the nearest whole count when the dosage
# lies within this distance of it, missing otherwise.
HARD_CALL_THRESHOLD = 0.1

#: What every dataset says of the allele its dosages and genotype codes count.
COUNTED_ALLELE = "a1: variant_allele[:, 1] (ALT for PLINK, VCF and BCF; the second stored allele for BGEN)"


def _has_hard_calls(fmt: str) -> bool:
    try:
        _kiln.validate_read_support(fmt, "geno", "hardcall", False)
    except _kiln.KilnUnsupportedRepresentationError:
        return False
    return True


# The sorted alleles of a count of a1 (0, 1, 2), and of a missing call (code 3), each
# pair as one 16-bit word: a lookup then writes both alleles of a call at once.
_ALLELE_PAIRS = np.array([[0, 0], [0, 1], [1, 1], [-1, -1]], dtype=np.int8).view(np.uint16).ravel()


def genotypes_from_counts(counts: np.ndarray, whole: bool = False) -> np.ndarray:
    """(variants, samples) copies of a1 as sorted unphased (variants, samples, 2) int8
    calls. Dosages beyond HARD_CALL_THRESHOLD of a whole count in [0, 2] are missing
    (-1), as NaN is; ``whole`` says the counts are hard calls (whole or NaN already),
    which need no such test."""
    with np.errstate(invalid="ignore"):
        if whole:
            # variant-major codes, so that the calls need no transposing copy; NaN casts
            # to anything and is set below
            codes = counts.astype(np.int8, order="C")
            codes[np.isnan(counts)] = 3
        else:
            nearest = np.rint(counts)
            called = (np.abs(counts - nearest) <= HARD_CALL_THRESHOLD) & (nearest >= 0) & (nearest <= 2)
            codes = np.where(called, nearest, 3).astype(np.int8, order="C")
    if codes.size and (codes.min() < 0 or codes.max() > 3):
        raise ValueError(f"hard calls hold a count outside 0-2: {int(codes.min())} to {int(codes.max())}")
    pairs = np.take(_ALLELE_PAIRS, codes, mode="clip")  # in range, as checked
    calls: np.ndarray = np.ascontiguousarray(pairs).view(np.int8).reshape(*counts.shape, 2)
    return calls


def _missing_as_minus_one(haplotypes: np.ndarray) -> np.ndarray:
    """The engine's int8 missing value (-127) as sgkit's (-1)."""
    return np.where(haplotypes < 0, np.int8(-1), haplotypes)


class PhasedCalls:
    """The calls of one chunk of a phased source, as (variants, samples, 3) int8: the
    two alleles and a phase flag. Where the engine refuses the chunk's haplotype read (a
    call written unphased, "0/1" or "./."), the chunk's hard calls come sorted and
    flagged unphased, so that one such call costs its chunk's phase, not the dataset."""

    def __init__(self, haplotypes: LazyGenotypes) -> None:
        self.haplotypes = haplotypes

    def __call__(self, counts: np.ndarray, block_info: dict[Any, Any] | None = None) -> np.ndarray:
        assert block_info is not None
        start, stop = block_info[0]["array-location"][0]
        try:
            read = self.haplotypes.read_range(start, stop).transpose(1, 0, 2)
            calls, phased = _missing_as_minus_one(read), 1
        except _kiln.KilnUnsupportedRepresentationError:
            calls, phased = genotypes_from_counts(counts, whole=True), 0
        flagged = np.empty((*counts.shape, 3), dtype=np.int8)
        flagged[..., :2] = calls
        flagged[..., 2] = phased
        return flagged


def _call_genotype(
    source: Source, keep: list[str] | None, plan: ChunkPlan, counts: Any, whole: bool
) -> tuple[Any, Any]:
    """call_genotype (variants, samples, ploidy) from ``counts`` (hard calls when
    ``whole``) and, for a source that is or may be phased, call_genotype_phased
    (variants, samples); None otherwise."""
    by_variant = counts.T
    may_be_phased = source.capabilities["phased"] or _formats.BY_NAME[source.format].phase_in_records
    if may_be_phased and _has_hard_calls(source.format):
        reader = plan_reader(source, keep, "hardcall", "nan", plan, haplotypes=True, dtype="int8")
        flagged = by_variant.map_blocks(
            PhasedCalls(reader), dtype=np.int8, new_axis=2, chunks=(*by_variant.chunks, (3,)),
            meta=np.empty((0, 0, 0), np.int8), name="tamsu-phased-" + by_variant.name,
        )
        return flagged[..., :2], flagged[..., 2] == 1
    calls = by_variant.map_blocks(
        genotypes_from_counts, whole=whole, dtype=np.int8, new_axis=2, chunks=(*by_variant.chunks, (2,)),
        meta=np.empty((0, 0, 0), np.int8),
    )
    return calls, None


def _alleles(variants: Any) -> np.ndarray:
    alleles = np.empty((variants.num_rows, 2), dtype=object)
    alleles[:, 0] = variants.column("a0").to_pylist()
    alleles[:, 1] = variants.column("a1").to_pylist()
    return alleles


def _version() -> str:
    try:
        return importlib.metadata.version("tamsu")
    except importlib.metadata.PackageNotFoundError:
        return "unknown"


def sgkit_dataset(
    source: Source, keep: list[str] | None, chunk_variants: int | str, dosage: str, missing: str
) -> xarray.Dataset:
    xr = _optional.import_optional("xarray", "to_xarray")
    da: Any = _optional.import_optional("dask.array", "to_xarray")
    plan = chunk_plan(source, keep, chunk_variants)
    # the hard calls' source: the engine's, or the dosages where a format has no other
    call_source = "hardcall" if _has_hard_calls(source.format) else "dosage"
    counts = lazy_array(source, keep, plan.width, call_source, "nan", plan=plan)
    call_genotype, phased = _call_genotype(source, keep, plan, counts, whole=call_source == "hardcall")
    same_read = (dosage, missing) == (call_source, "nan")
    dosages: dask.array.Array = (
        counts if same_read else lazy_array(source, keep, plan.width, dosage, missing, plan=plan)
    )
    call_dosage = dosages.T

    variants = source.variants
    chrom = variants.column("chrom").to_pylist()
    contigs = list(dict.fromkeys(chrom))
    code = {name: i for i, name in enumerate(contigs)}
    iids = source.samples.column("iid").to_pylist() if keep is None else keep
    data: dict[str, Any] = {
        "contig_id": ("contigs", np.asarray(contigs, dtype=str)),
        "variant_contig": ("variants", np.asarray([code[c] for c in chrom], dtype=np.int64)),
        "variant_position": ("variants", variants.column("pos").to_numpy().astype(np.int64, copy=False)),
        "variant_allele": (("variants", "alleles"), _alleles(variants)),
        "call_genotype": (("variants", "samples", "ploidy"), call_genotype, {"mixed_ploidy": False}),
        "call_genotype_mask": (("variants", "samples", "ploidy"), call_genotype < 0),
        "call_dosage": (("variants", "samples"), call_dosage),
        "call_dosage_mask": (("variants", "samples"), da.isnan(call_dosage)),
    }
    if phased is not None:
        data["call_genotype_phased"] = (("variants", "samples"), phased)
    dataset = xr.Dataset(
        data,
        coords={
            "sample_id": ("samples", np.asarray(iids, dtype=str)),
            "variant_id": ("variants", np.asarray(variants.column("id").to_pylist(), dtype=str)),
        },
        attrs={
            "contigs": contigs,
            "source": f"tamsu-{_version()}",
            "source_format": source.format,
            "dosage_source": dosage,
            "missing": missing,
            "counted_allele": COUNTED_ALLELE,
        },
    )
    indexed: xarray.Dataset = dataset.set_xindex("sample_id").set_xindex("variant_id")
    return indexed
