"""Sources written as Zarr stores of their sgkit dataset.

The store is Zarr format 2, which zarr 2 and zarr 3 both read (and so sgkit's
``load_dataset``, which needs zarr 2). Dask writes its chunks in parallel: each task
reads a stretch of variants and writes the Zarr chunks it covers, so the write needs
memory for a few chunks whatever the size of the source. The store appears under its
name only when complete (see _outputs.staged_folder).
"""

from __future__ import annotations

import contextlib
import sys
from typing import TYPE_CHECKING, Any

from tamsu import _formats, _optional
from tamsu._dataset import sgkit_dataset
from tamsu._lazy import CHUNK_GRANULE, auto_chunk_variants, chunk_width
from tamsu._outputs import refuse_folder, staged_folder

if TYPE_CHECKING:
    import xarray

    from tamsu._source import Source

# Variants per Zarr chunk at most when chunk_variants is "auto".
MAX_AUTO_CHUNK_VARIANTS = 10_000 // CHUNK_GRANULE * CHUNK_GRANULE


def store_chunk_variants(chunk_variants: int | str, n_samples: int) -> int:
    if chunk_variants == "auto":
        return min(MAX_AUTO_CHUNK_VARIANTS, auto_chunk_variants(n_samples))
    return chunk_width(chunk_variants, n_samples)


def _chunk_samples(chunk_samples: int) -> int:
    if isinstance(chunk_samples, bool) or not isinstance(chunk_samples, int):
        raise TypeError(f"chunk_samples must be an integer, not {chunk_samples!r}")
    if chunk_samples < 1:
        raise ValueError(f"chunk_samples must be at least 1, not {chunk_samples}")
    return chunk_samples


def default_compressor() -> Any:
    numcodecs = _optional.import_optional("numcodecs", "to_zarr")
    return numcodecs.Blosc(cname="zstd", clevel=5, shuffle=numcodecs.Blosc.BITSHUFFLE)


def _rechunked(dataset: xarray.Dataset, sizes: dict[str, int]) -> xarray.Dataset:
    """The Dask variables in chunks of ``sizes``: region formats cut their reads between
    positions, so widths vary, and Zarr's chunks are uniform. The metadata stays in
    NumPy (a Dask array of strings would be computed twice to type it)."""
    lazy = [name for name, variable in dataset.variables.items() if variable.chunks is not None]
    chunked = {name: dataset[name].chunk({dim: sizes[dim] for dim in dataset[name].dims if dim in sizes})
               for name in lazy}
    return dataset.assign(chunked)


def _encoding(
    dataset: xarray.Dataset, sizes: dict[str, int], compressor: Any, zarr_major: int
) -> dict[str, dict[str, Any]]:
    # zarr 3 takes a tuple of compressors, zarr 2 one
    if zarr_major >= 3:
        key, value = "compressors", (compressor,) if compressor is not None else ()
    else:
        key, value = "compressor", compressor
    encoding: dict[str, dict[str, Any]] = {}
    for name, variable in dataset.variables.items():
        chunks = tuple(min(sizes.get(str(dim), n), n) or 1 for dim, n in variable.sizes.items())
        encoding[str(name)] = {key: value, "chunks": chunks}
    return encoding


def write_zarr(
    source: Source,
    store: str,
    keep: list[str] | None,
    *,
    chunk_variants: int | str,
    chunk_samples: int,
    compressor: Any,
    dosage: str,
    missing: str,
    overwrite: bool,
    progress: bool,
    scheduler: Any,
) -> str:
    zarr = _optional.import_optional("zarr", "to_zarr")
    refuse_folder(store, _formats.source_files(source.format, source.members))
    n_samples = len(keep) if keep is not None else source.shape[0]
    width = store_chunk_variants(chunk_variants, n_samples)
    samples_per_chunk = _chunk_samples(chunk_samples)
    sizes = {"variants": width, "samples": samples_per_chunk}
    dataset = _rechunked(sgkit_dataset(source, keep, width, dosage, missing), sizes)
    zarr_major = int(zarr.__version__.split(".", 1)[0])
    options: dict[str, Any] = {"zarr_format": 2} if zarr_major >= 3 else {}
    codec = default_compressor() if isinstance(compressor, str) and compressor == "default" else compressor
    encoding = _encoding(dataset, sizes, codec, zarr_major)
    with staged_folder(store, overwrite) as temporary:
        # Every chunk is written, those equal to the fill value too: zarr 3 omits them by
        # default, and zarr 2 reads an omitted chunk of a null fill value as garbage.
        delayed: Any = dataset.to_zarr(
            temporary, mode="w", compute=False, encoding=encoding, consolidated=True, write_empty_chunks=True,
            **options,
        )
        with _progress_bar(progress):
            delayed.compute(scheduler=scheduler)
    return store


def _progress_bar(progress: bool) -> contextlib.AbstractContextManager[Any]:
    if not progress:
        return contextlib.nullcontext()
    diagnostics = _optional.import_optional("dask.diagnostics", "to_zarr(progress=True)")
    bar: contextlib.AbstractContextManager[Any] = diagnostics.ProgressBar(out=sys.stderr)
    return bar
