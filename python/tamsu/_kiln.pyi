"""The native reading engine: typed signatures of the extension module tamsu._kiln.

The dictionaries the engine takes and returns are typed here only (the module has no
such classes at run time), hence their private names; import them under
``typing.TYPE_CHECKING``.
"""

from collections.abc import Callable, Sequence
from typing import Any, Literal, NotRequired, Required, TypedDict, final

import numpy as np
import numpy.typing as npt

_Format = Literal["vcf", "bcf", "plink1", "plink2", "bgen"]
_Kind = Literal["geno", "haplo"]
_DosageSource = Literal["dosage", "hardcall"]
_MissingPolicy = Literal["raise", "nan", "impute"]
# The element type of "values" (dense) and "data" (sparse). int8 holds hard calls and
# haplotypes, missing as -127; it takes no dosage read and no "impute".
_Dtype = Literal["float32", "float64", "int8"]
# VCF/BCF dosage reads: "hardcall" gives a sample without DS its called GT's alt allele
# count. No effect on PGEN and BGEN.
_DosageFallback = Literal["hardcall"]
_Values = npt.NDArray[np.float32] | npt.NDArray[np.float64] | npt.NDArray[np.int8]

class _VariantWindow(TypedDict):
    start: int
    len: int

class _WindowOffsets(TypedDict):
    """BGEN whole reads with a variant_window and no variant filter: the byte offset of
    the window's first variant block and the offset where its last ends (from
    bgen_records). The read starts there; records that do not end exactly at "end" fail
    it (KilnInvalidSourceError). Other formats refuse the key (KilnInvalidOptionError)."""

    start: int
    end: int

class _ReadOptions(TypedDict, total=False):
    """The options dictionary of every genotype read; only "dosage" is required."""

    samples: Sequence[str] | None
    variants: Any
    dosage: Required[_DosageSource]
    missing: _MissingPolicy | None
    dtype: _Dtype | None
    dosage_fallback: _DosageFallback | None
    return_samples: bool | None
    return_variants: bool | None
    variant_window: _VariantWindow | None
    window_offsets: _WindowOffsets | None
    threads: int | None
    # Whole reads only: called a few times a second with the records visited so far.
    progress: Callable[[int], object] | None

class _Diagnostics(TypedDict):
    requested_samples: int
    retained_samples: int
    missing_samples: int
    candidate_variants: int
    retained_variants: int
    dropped_metadata_variants: int
    dropped_genotype_variants: int

class _DenseResult(TypedDict):
    values: _Values
    shape: tuple[int, int]
    values_layout: Literal["sample_major", "variant_major"]
    samples: NotRequired[ArrowMetadataFrame]
    variants: NotRequired[ArrowMetadataFrame]
    diagnostics: _Diagnostics

class _SparseResult(TypedDict):
    indptr: npt.NDArray[np.int32]
    indices: npt.NDArray[np.int32]
    data: _Values
    shape: tuple[int, int]
    samples: NotRequired[ArrowMetadataFrame]
    variants: NotRequired[ArrowMetadataFrame]
    diagnostics: _Diagnostics

class _Capabilities(TypedDict):
    supports_geno: bool
    supports_haplo: bool
    phased: bool

class _MetadataResult(TypedDict):
    samples: ArrowMetadataFrame
    variants: ArrowMetadataFrame
    capabilities: _Capabilities

class KilnInvalidSourceError(Exception): ...
class KilnUnsupportedRepresentationError(Exception): ...
class KilnInvalidOptionError(Exception): ...
class KilnMissingDataError(Exception): ...
class KilnSampleFilterError(Exception): ...
class KilnInternalError(Exception): ...

def backend_name() -> str: ...
def validate_read_support(format: str, kind: str, dosage: str, sparse: bool) -> None: ...
def read_metadata(format: str, members: dict[str, str]) -> _MetadataResult: ...
def read_dense(format: str, members: dict[str, str], options: _ReadOptions) -> _DenseResult: ...
def read_sparse(format: str, members: dict[str, str], options: _ReadOptions) -> _SparseResult: ...
def read_haplotypes_dense(format: str, members: dict[str, str], options: _ReadOptions) -> _DenseResult: ...
def read_haplotypes_sparse(format: str, members: dict[str, str], options: _ReadOptions) -> _SparseResult: ...
def bgen_records(members: dict[str, str]) -> ArrowMetadataFrame:
    """Every variant block of a BGEN source, its probabilities skipped: chromosome,
    position, rsid, number_of_alleles, allele1, allele2, file_start_position,
    size_in_bytes (the .bgi Variant columns), in file order."""
@final
class _BlockReader:
    def __new__(
        cls, format: str, members: dict[str, str], kind: str, sparse: bool, options: _ReadOptions, block_size: int
    ) -> _BlockReader: ...
    def next_block(self) -> _DenseResult | _SparseResult | None: ...
    def close(self) -> None: ...

@final
class ArrowMetadataFrame:
    def __arrow_c_stream__(self, requested_schema: object | None = None) -> object: ...
