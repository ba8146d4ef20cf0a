"""Lazy Dask arrays and xarray Datasets over a source.

Every chunk is a task that opens the source, reads one stretch of variants and closes
it again, so graphs pickle small (format, members, options) and run on threads,
processes or a dask.distributed cluster alike. PLINK sources are cut into variant
windows; VCF, BCF and BGEN sources into regions answered by their index.
"""

from __future__ import annotations

import hashlib
import json
import os
from typing import TYPE_CHECKING, Any

import numpy as np

from tamsu import _formats, _kiln, _optional
from tamsu._genotypes import dense_genotypes

if TYPE_CHECKING:
    import dask.array
    import xarray

    from tamsu._kiln import _ReadOptions
    from tamsu._source import Source

# Target size of one chunk, and the granularity of its width (the engine packs and
# batches calls 64 variants at a time).
CHUNK_BYTES = 128 << 20
CHUNK_GRANULE = 64

# Formats whose chunks are regions answered by an index.
_REGION_FORMATS = tuple(fmt.name for fmt in _formats.TABLE if fmt.indexes)


def auto_chunk_variants(n_samples: int, itemsize: int = 4) -> int:
    """Variants per chunk: about CHUNK_BYTES of values, a multiple of CHUNK_GRANULE."""
    per_variant = max(1, n_samples * itemsize)
    return max(CHUNK_GRANULE, CHUNK_BYTES // per_variant // CHUNK_GRANULE * CHUNK_GRANULE)


def _require_index(fmt: str, main: str) -> None:
    if _formats.index_paths(fmt, main):
        return
    how = _formats.BY_NAME[fmt].index_how.format(main=main)
    raise ValueError(f"to_dask reads {fmt} chunks by region and needs an index beside {main}: {how}")


def _region_runs(chrom: list[str], pos: np.ndarray) -> list[tuple[int, int]]:
    """The [start, end) runs of each chromosome; refuses sources not sorted by position."""
    runs: list[tuple[int, int]] = []
    start = 0
    for i in range(1, len(chrom) + 1):
        if i == len(chrom) or chrom[i] != chrom[start]:
            runs.append((start, i))
            start = i
    names = [chrom[a] for a, _ in runs]
    unsorted = any(bool(np.any(np.diff(pos[a:b]) < 0)) for a, b in runs)
    if unsorted or len(set(names)) != len(names):
        raise ValueError("to_dask needs variants grouped by chromosome and sorted by position")
    return runs


def _region_chunks(runs: list[tuple[int, int]], pos: np.ndarray, width: int) -> list[int]:
    """Chunk widths of about ``width`` variants, cut only between distinct positions of
    one chromosome, so that a region holds exactly its chunk's variants."""
    widths: list[int] = []
    for first, end in runs:
        start = first
        while start < end:
            stop = min(start + width, end)
            if stop < end and pos[stop - 1] == pos[stop]:
                group = int(np.searchsorted(pos[start:end], pos[stop], side="left")) + start
                stop = group if group > start else int(np.searchsorted(pos[start:end], pos[stop], side="right")) + start
            widths.append(stop - start)
            start = stop
    return widths


class LazyGenotypes:
    """An array-like Dask slices: each ``__getitem__`` reads one stretch of variants."""

    ndim = 2
    dtype = np.dtype(np.float32)

    def __init__(
        self,
        fmt: str,
        members: dict[str, str],
        keep: list[str] | None,
        dosage: str,
        missing: str,
        shape: tuple[int, int],
        regions: tuple[list[str], np.ndarray] | None,
    ) -> None:
        self.format = fmt
        self.members = members
        self.keep = keep
        self.dosage = dosage
        self.missing = missing
        self.shape = shape
        self.regions = regions  # (chrom, pos) of every variant, for region formats

    def __getitem__(self, key: Any) -> np.ndarray:
        key = key if isinstance(key, tuple) else (key,)
        key = key + (slice(None),) * (2 - len(key))
        sample_key, variant_key = key
        # A range sliced is a range: what a task allocates follows its chunk, not the
        # source's variant count.
        picked = range(self.shape[1])[variant_key]
        if isinstance(picked, int):
            values = self.read_range(picked, picked + 1)
            single: np.ndarray = values[sample_key][..., 0]
            return single
        if len(picked) == 0:
            return np.empty((self.shape[0], 0), np.float32)[sample_key]
        first, stop = min(picked[0], picked[-1]), max(picked[0], picked[-1]) + 1
        values = self.read_range(first, stop)
        columns = slice(picked.start - first, picked.stop - first if picked.stop >= first else None, picked.step)
        selected: np.ndarray = values[sample_key][..., columns]
        return selected

    def _options(self) -> _ReadOptions:
        options: _ReadOptions = {"dosage": self.dosage, "missing": self.missing, "return_samples": True}  # type: ignore[typeddict-item]
        if self.keep is not None:
            options["samples"] = self.keep
        return options

    def _read(self, options: _ReadOptions, expected: int) -> np.ndarray:
        result = _kiln.read_dense(self.format, dict(self.members), options)
        if result["shape"][1] != expected:
            raise RuntimeError(
                f"{self.format} source returned {result['shape'][1]} variants where its metadata "
                f"promised {expected}; has it changed since the array was built?"
            )
        values: np.ndarray = np.asarray(dense_genotypes(result, self.keep).values)
        return values

    def read_range(self, first: int, stop: int) -> np.ndarray:
        """Variants [first, stop) of the source for the selected samples."""
        if self.regions is None:
            options = self._options()
            options["variant_window"] = {"start": first, "len": stop - first}
            return self._read(options, stop - first)
        chrom, pos = self.regions
        pieces = []
        start = first
        while start < stop:
            end = start + 1
            while end < stop and chrom[end] == chrom[start]:
                end += 1
            pieces.append(self._read_region(chrom[start], pos, start, end))
            start = end
        return np.concatenate(pieces, axis=1) if len(pieces) > 1 else pieces[0]

    def _read_region(self, contig: str, pos: np.ndarray, first: int, stop: int) -> np.ndarray:
        chrom = self.regions[0] if self.regions is not None else []
        # variants before `first` at its position (and after `stop - 1` at its) fall in
        # the region as well; they are cut off below
        lead = first
        while lead > 0 and chrom[lead - 1] == contig and pos[lead - 1] == pos[first]:
            lead -= 1
        tail = stop
        while tail < len(chrom) and chrom[tail] == contig and pos[tail] == pos[stop - 1]:
            tail += 1
        options = self._options()
        region = f"{contig}:{max(1, int(pos[first]))}-{int(pos[stop - 1])}"
        options["variants"] = {"op": "predicate", "name": "region", "params": {"value": region}}
        values = self._read(options, tail - lead)
        return values[:, first - lead : stop - lead]


def _token(source: Source, parts: list[Any]) -> str:
    """A name from the member paths, sizes and modification times and the options:
    stable across processes, and new when a file changes. No data is hashed."""
    files = []
    for name, path in sorted(source.members.items()):
        stat = os.stat(path)
        files.append([name, path, stat.st_size, stat.st_mtime_ns])
    text = json.dumps([source.format, files, parts], sort_keys=True)
    return hashlib.sha256(text.encode()).hexdigest()[:32]


def lazy_array(
    source: Source, keep: list[str] | None, chunk_variants: int | str, dosage: str, missing: str
) -> dask.array.Array:
    da = _optional.import_optional("dask.array", "to_dask")
    fmt = source.format
    if fmt in _REGION_FORMATS:
        _require_index(fmt, source.members[fmt])
    n_samples = len(keep) if keep is not None else source.shape[0]
    n_variants = source.shape[1]
    width = auto_chunk_variants(n_samples) if chunk_variants == "auto" else int(chunk_variants)
    if width < 1:
        raise ValueError("chunk_variants must be at least 1")
    regions = None
    if fmt in _REGION_FORMATS:
        chrom = source.variants.column("chrom").to_pylist()
        pos = source.variants.column("pos").to_numpy()
        widths = _region_chunks(_region_runs(chrom, pos), pos, width)
        regions = (chrom, pos)
    else:
        widths = [min(width, n_variants - start) for start in range(0, n_variants, width)]
    adapter = LazyGenotypes(fmt, source.members, keep, dosage, missing, (n_samples, n_variants), regions)
    name = "tamsu-" + _token(source, [keep, dosage, missing, widths])
    array: dask.array.Array = da.from_array(
        adapter,
        chunks=((n_samples,), tuple(widths) or (0,)),
        name=name,
        lock=False,
        fancy=False,
        meta=np.empty((0, 0), dtype=np.float32),
    )
    return array


def lazy_dataset(
    source: Source, keep: list[str] | None, chunk_variants: int | str, dosage: str, missing: str
) -> xarray.Dataset:
    xr = _optional.import_optional("xarray", "to_xarray")
    array = lazy_array(source, keep, chunk_variants, dosage, missing)
    iids = source.samples.column("iid").to_pylist() if keep is None else keep
    variants = source.variants
    chrom = variants.column("chrom").to_pylist()
    contigs = list(dict.fromkeys(chrom))
    code = {name: i for i, name in enumerate(contigs)}
    alleles = np.stack(
        [np.asarray(variants.column("a0").to_pylist(), dtype=str), np.asarray(variants.column("a1").to_pylist(), dtype=str)],
        axis=1,
    ) if variants.num_rows else np.empty((0, 2), dtype=str)
    dataset = xr.Dataset(
        {"call_dosage": (("variants", "samples"), array.T)},
        coords={
            "sample_id": ("samples", np.asarray(iids, dtype=str)),
            "variant_id": ("variants", np.asarray(variants.column("id").to_pylist(), dtype=str)),
            "variant_position": ("variants", variants.column("pos").to_numpy()),
            "variant_contig": ("variants", np.asarray([code[c] for c in chrom], dtype=np.int64)),
            "contig_id": ("contigs", np.asarray(contigs, dtype=str)),
            "variant_allele": (("variants", "alleles"), alleles),
        },
        attrs={"contigs": contigs, "source_format": source.format, "dosage_source": dosage},
    )
    indexed: xarray.Dataset = dataset.set_xindex("sample_id").set_xindex("variant_id")
    return indexed
