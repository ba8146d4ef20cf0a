"""Turning the ``samples=`` and ``variants=`` arguments into engine options, and
putting the returned rows into the order the caller asked for."""

from __future__ import annotations

import numbers
import operator
from collections.abc import Callable, Sequence
from typing import Any, Union

import numpy as np
import pyarrow as pa

from tamsu.filters import Filter, FilterIR, to_ir

#: What ``samples=`` accepts: individual IDs, positions, a slice or a boolean mask.
SampleSelection = Union[None, slice, Sequence[str], Sequence[int], Sequence[bool], "np.ndarray[Any, Any]"]
#: What ``variants=`` accepts: a step-1 slice (a window) or variant IDs.
VariantSelection = Union[None, slice, Sequence[str]]

# An open-ended window still needs a length; the engine caps any length it is given.
_OPEN_END = 2**63 - 1
# Bytes a permutation may use as scratch at once (variant-major layouts).
_SCRATCH_BYTES = 4 << 20

_VARIANT_HINT = (
    "variants= takes a step-1 slice or a list of variant IDs; select variants by "
    "position, chromosome or region with where= (for example tamsu.filters.region('1:100-200'))"
)


def _kind_of_sequence(items: Sequence[Any]) -> str:
    if all(isinstance(x, str) for x in items):
        return "ids"
    if all(isinstance(x, (bool, np.bool_)) for x in items):
        return "mask"
    if all(isinstance(x, numbers.Integral) and not isinstance(x, (bool, np.bool_)) for x in items):
        return "positions"
    return "mixed"


def _selection_kind(selection: Any) -> tuple[str, Any]:
    """('ids' | 'positions' | 'mask', values) for a non-slice selection."""
    if isinstance(selection, (str, bytes)):
        raise TypeError("samples= takes a list of individual IDs; wrap a single ID in a list")
    if isinstance(selection, np.ndarray):
        if selection.ndim != 1:
            raise TypeError("samples= takes a one-dimensional array")
        if selection.dtype.kind == "b":
            return "mask", selection
        if selection.dtype.kind in "iu":
            return "positions", selection
        if selection.dtype.kind == "U":
            return "ids", selection.tolist()
        items = selection.tolist()
    elif hasattr(selection, "to_pylist"):  # pyarrow arrays and columns
        items = selection.to_pylist()
    else:
        items = list(selection)
    kind = _kind_of_sequence(items)
    if kind == "mixed":
        raise TypeError("samples= takes individual IDs (str), positions (int) or a boolean mask, not a mix")
    if kind == "mask" and not items:
        kind = "ids"  # an empty list selects no sample
    return kind, items


def asked_sample_ids(selection: Any) -> list[str] | None:
    """The IDs of a ``samples=`` selection given as IDs; None for every sample, positions,
    a slice or a mask, which cannot name a sample the source lacks."""
    if selection is None or isinstance(selection, slice):
        return None
    kind, values = _selection_kind(selection)
    return [str(v) for v in values] if kind == "ids" else None


def resolve_samples(selection: Any, source_iids: Callable[[], list[str]]) -> list[str] | None:
    """The individual IDs to keep, in the order asked, or None for every sample.

    ``source_iids`` gives the source's IDs in source order; it is called only for
    positions, slices and masks, which need them.
    """
    if selection is None:
        return None
    if isinstance(selection, slice):
        iids = source_iids()
        if selection.indices(len(iids)) == (0, len(iids), 1):
            return None
        return iids[selection]
    kind, values = _selection_kind(selection)
    if kind == "ids":
        return [str(v) for v in values]
    iids = source_iids()
    if kind == "mask":
        mask = np.asarray(values, dtype=bool)
        if mask.shape != (len(iids),):
            raise ValueError(f"the sample mask has {mask.size} entries, the source {len(iids)} samples")
        return [iid for iid, keep in zip(iids, mask.tolist()) if keep]
    n = len(iids)
    # Bounds are checked in the positions' own type: converted first, an unsigned
    # 2**64 - 1 would wrap to -1, a valid position.
    raw = values if isinstance(values, np.ndarray) else np.array(values, dtype=object)
    if raw.size and (raw.min() < -n or raw.max() >= n):
        raise IndexError(f"sample position out of range for {n} samples")
    positions = raw.astype(np.int64)
    return [iids[p] for p in (positions % n if n else positions).tolist()]


def resolve_variants(
    variants: Any, where: Filter | FilterIR | None, n_variants: Callable[[], int]
) -> tuple[FilterIR | None, dict[str, int] | None]:
    """The engine's filter expression and variant window for ``variants=`` and ``where=``."""
    where_ir = None if where is None else to_ir(where)
    if variants is None:
        return where_ir, None
    if isinstance(variants, slice):
        return where_ir, _window(variants, where_ir is not None, n_variants)
    if isinstance(variants, (str, bytes)):
        raise TypeError("variants= takes a list of variant IDs; wrap a single ID in a list")
    if isinstance(variants, np.ndarray) and variants.dtype.kind != "U":
        raise TypeError(_VARIANT_HINT)
    items = list(variants)
    if not all(isinstance(x, str) for x in items):
        raise TypeError(_VARIANT_HINT)
    ids_ir = {"op": "predicate", "name": "id_in", "params": {"values": list(dict.fromkeys(items))}}
    if where_ir is None:
        return ids_ir, None
    return {"op": "and", "left": ids_ir, "right": where_ir}, None


def _window(window: slice, filtered: bool, n_variants: Callable[[], int]) -> dict[str, int] | None:
    if window.step not in (None, 1):
        raise ValueError("variants= slices take step 1; take every n-th column of the result instead")
    start = 0 if window.start is None else operator.index(window.start)
    stop = None if window.stop is None else operator.index(window.stop)
    if start < 0 or (stop is not None and stop < 0):
        if filtered:
            raise ValueError(
                "negative variants= bounds count from the end, which is unknown under where="
            )
        start, stop, _ = window.indices(n_variants())
    # bounds past any source are the same empty or open-ended window as 2**63 - 1
    start = min(start, _OPEN_END)
    if stop is None:
        return None if start == 0 else {"start": start, "len": _OPEN_END}
    return {"start": start, "len": min(_OPEN_END, max(0, stop - start))}


def row_order(asked: list[str] | None, returned: pa.Table, ploidy: int) -> np.ndarray | None:
    """For each asked ID, its row among the returned samples (which are in source order);
    None when they already are in the asked order."""
    if asked is None or len(asked) < 2:
        return None
    iids = returned.column("iid").to_pylist()[::ploidy]
    row_of = {iid: row for row, iid in enumerate(iids)}
    order = np.fromiter((row_of[iid] for iid in asked), dtype=np.intp, count=len(asked))
    if np.all(order[1:] > order[:-1]):
        return None
    return order


def permute_samples(flat: np.ndarray, layout: str, shape: tuple[int, int], ploidy: int, order: np.ndarray) -> None:
    """Reorders the samples of a dense buffer in place: sample i takes the values of
    sample ``order[i]``. Moves one sample (or a few variants) at a time, so the scratch
    memory stays far below a second matrix."""
    n_samples = len(order)
    n_variants = shape[1]
    if layout == "sample_major":
        rows = flat.reshape(n_samples, ploidy * n_variants)
        _permute_rows_by_cycles(rows, order)
        return
    per_variant = flat.reshape(n_variants, n_samples, ploidy)
    step = max(1, _SCRATCH_BYTES // max(1, flat.itemsize * n_samples * ploidy))
    for first in range(0, n_variants, step):
        chunk = per_variant[first : first + step]
        chunk[:] = chunk[:, order]


def _permute_rows_by_cycles(rows: np.ndarray, order: np.ndarray) -> None:
    done = np.zeros(len(order), dtype=bool)
    done[order == np.arange(len(order))] = True
    scratch = np.empty(rows.shape[1], dtype=rows.dtype)
    for start in np.flatnonzero(~done).tolist():
        if done[start]:
            continue
        scratch[:] = rows[start]
        here = start
        while True:
            done[here] = True
            source = int(order[here])
            if source == start:
                rows[here] = scratch
                break
            rows[here] = rows[source]
            here = source


def permute_sparse_rows(
    indptr: np.ndarray, indices: np.ndarray, data: np.ndarray, order: np.ndarray, ploidy: int
) -> tuple[np.ndarray, np.ndarray]:
    """Renumbers the rows of compressed columns so that row i holds the former row
    ``order[i]`` (haplotype rows 2j+h move with their sample j), keeping each column's
    row indices ascending. Returns the new indices and data."""
    new_of_old = np.empty(len(order), dtype=np.int64)
    new_of_old[order] = np.arange(len(order))
    rows = indices.astype(np.int64)
    if ploidy == 1:
        renumbered = new_of_old[rows]
    else:
        renumbered = new_of_old[rows // ploidy] * ploidy + rows % ploidy
    columns = np.repeat(np.arange(len(indptr) - 1), np.diff(indptr))
    sort = np.lexsort((renumbered, columns))
    return renumbered[sort].astype(np.int32), data[sort]
