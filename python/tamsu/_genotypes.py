"""The result of a read: values with the sample and variant tables of what was read."""

from __future__ import annotations

import dataclasses
from typing import TYPE_CHECKING, Any, Generic, Literal, TypeVar

import numpy as np
import pyarrow as pa

from tamsu import _optional
from tamsu._selection import permute_samples, permute_sparse_rows, row_order

if TYPE_CHECKING:
    from tamsu._kiln import _DenseResult, _Diagnostics, _SparseResult

#: Sparse values without scipy: (data, indices, indptr, shape) of compressed columns.
SparseTuple = tuple[np.ndarray, np.ndarray, np.ndarray, tuple[int, int]]
Order = Literal["C", "F"]

# Chunks of a lazy array carry no variant table; the array's owner has it.
_NO_VARIANTS = pa.table({})


#: The type of ``Genotypes.values``: an ndarray for dense reads.
V = TypeVar("V")


@dataclasses.dataclass(frozen=True, repr=False)
class Genotypes(Generic[V]):
    """Genotype values with the samples (rows) and variants (columns) they belong to.

    ``values`` is a ``(samples, variants)`` float32 array, a ``(samples, variants, 2)``
    array for haplotypes, or for sparse reads a ``scipy.sparse.csc_array`` (a
    ``(data, indices, indptr, shape)`` tuple when scipy is not installed).
    """

    values: V
    samples: pa.Table
    variants: pa.Table
    diagnostics: _Diagnostics

    @property
    def shape(self) -> tuple[int, ...]:
        values: Any = self.values
        if isinstance(values, tuple):
            return tuple(values[3])
        return tuple(int(n) for n in values.shape)

    def __array__(self, dtype: Any = None, copy: bool | None = None) -> np.ndarray:
        values: Any = self.values
        if isinstance(values, tuple):
            values = _dense_from_tuple(values)
        elif not isinstance(values, np.ndarray):
            values = values.toarray()
        if copy:
            return np.array(values, dtype=dtype, copy=True)
        return np.asarray(values, dtype=dtype)

    def __repr__(self) -> str:
        kind = "sparse" if not isinstance(self.values, np.ndarray) else "dense"
        return f"<Genotypes {kind} shape={self.shape}>"


def _dense_from_tuple(values: SparseTuple) -> np.ndarray:
    data, indices, indptr, shape = values
    dense = np.zeros(shape, dtype=np.float32)
    columns = np.repeat(np.arange(shape[1]), np.diff(indptr))
    dense[indices, columns] = data
    return dense


def dense_genotypes(
    result: _DenseResult,
    asked: list[str] | None,
    *,
    haplotypes: bool = False,
    order: Order | None = None,
    samples: pa.Table | None = None,
) -> Genotypes[np.ndarray]:
    """Wraps an engine result without copying the values, putting the samples in the
    asked order in place. ``samples`` stands for the result's sample table when the
    engine was asked not to build it."""
    ploidy = 2 if haplotypes else 1
    rows, n_variants = result["shape"]
    n_samples = rows // ploidy
    layout = result["values_layout"]
    flat = result["values"]
    samples = pa.table(result["samples"]) if samples is None else samples
    variants = pa.table(result["variants"]) if "variants" in result else _NO_VARIANTS
    permutation = row_order(asked, samples, ploidy)
    if permutation is not None:
        permute_samples(flat, layout, (n_samples, n_variants), ploidy, permutation)
    if haplotypes:
        samples = _one_row_per_sample(samples)
    if permutation is not None:
        samples = samples.take(pa.array(permutation))
    values = _shaped_view(flat, layout, n_samples, n_variants, ploidy)
    if order is not None:
        values = np.asarray(values, order=order)
    return Genotypes(values, samples, variants, result["diagnostics"])


def _shaped_view(flat: np.ndarray, layout: str, n_samples: int, n_variants: int, ploidy: int) -> np.ndarray:
    if layout == "sample_major":
        view = flat.reshape(n_samples, ploidy, n_variants).transpose(0, 2, 1)
    else:
        view = flat.reshape(n_variants, n_samples, ploidy).transpose(1, 0, 2)
    return view if ploidy == 2 else view[:, :, 0]


def _one_row_per_sample(samples: pa.Table) -> pa.Table:
    """The first of each sample's two haplotype rows, without the haplotype column."""
    first = samples.take(pa.array(np.arange(0, samples.num_rows, 2)))
    if "haplotype_index" in first.column_names:
        first = first.drop_columns(["haplotype_index"])
    return first


def sparse_genotypes(
    result: _SparseResult, asked: list[str] | None, *, haplotypes: bool = False, samples: pa.Table | None = None
) -> Genotypes[Any]:
    """Wraps a sparse engine result as a csc_array (or the tuple without scipy);
    ``samples`` as for dense_genotypes."""
    ploidy = 2 if haplotypes else 1
    indptr, indices, data = result["indptr"], result["indices"], result["data"]
    samples = pa.table(result["samples"]) if samples is None else samples
    permutation = row_order(asked, samples, ploidy)
    if permutation is not None:
        indices, data = permute_sparse_rows(indptr, indices, data, permutation, ploidy)
        rows = (permutation[:, None] * ploidy + np.arange(ploidy)).ravel()
        samples = samples.take(pa.array(rows))
    shape = result["shape"]
    values: Any
    if _optional.has_module("scipy.sparse"):
        import scipy.sparse

        values = scipy.sparse.csc_array((data, indices, indptr), shape=shape, copy=False)
    else:
        values = (data, indices, indptr, shape)
    return Genotypes(values, samples, pa.table(result["variants"]), result["diagnostics"])
