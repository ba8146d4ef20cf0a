"""Lazy Dask arrays over a source (the xarray Dataset built on them is in _dataset).

Every chunk is a task that opens the source, reads one stretch of variants and closes
it again, so graphs pickle small (format, members, options, each chunk's bounds) and
run on threads, processes or a dask.distributed cluster alike. PLINK sources are cut
into variant windows; VCF, BCF and BGEN sources into regions answered by their index. A
BGEN source without an index is cut into variant windows too: its record offsets are
learned by one scan of the record headers when the array is built, and each task starts
reading at its chunk's first record.
A task allocates for its own chunk only, whatever the size of the source, and checks
that the source's files are still the ones whose tables shaped the array.
"""

from __future__ import annotations

import bisect
import dataclasses
import hashlib
import json
import numbers
from collections.abc import Sequence
from typing import TYPE_CHECKING, Any

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc

from tamsu import _formats, _kiln, _optional
from tamsu._genotypes import dense_genotypes
from tamsu._identity import Snapshot, SourceChangedError

if TYPE_CHECKING:
    import dask.array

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


def chunk_width(chunk_variants: int | str, n_samples: int) -> int:
    """Variants per chunk for ``chunk_variants``: "auto" or a positive integer."""
    if chunk_variants == "auto":
        return auto_chunk_variants(n_samples)
    if isinstance(chunk_variants, str):
        raise ValueError(f"chunk_variants must be 'auto' or an integer, not {chunk_variants!r}")
    if isinstance(chunk_variants, bool) or not isinstance(chunk_variants, numbers.Integral):
        raise TypeError(f"chunk_variants must be 'auto' or an integer, not {chunk_variants!r}")
    if chunk_variants < 1:
        raise ValueError(f"chunk_variants must be at least 1, not {chunk_variants}")
    return int(chunk_variants)


def _require_index(fmt: str, main: str) -> None:
    if _formats.index_paths(fmt, main):
        return
    how = _formats.BY_NAME[fmt].index_how.format(main=main)
    raise ValueError(f"to_dask reads {fmt} chunks by region and needs an index beside {main}: {how}")


def _region_runs(chrom: Sequence[Any] | np.ndarray, pos: np.ndarray) -> list[tuple[int, int]]:
    """The [start, end) runs of each chromosome (names or codes); refuses sources not
    grouped by chromosome or not sorted by position within one."""
    codes = np.asarray(chrom)
    n = len(codes)
    if n == 0:
        return []
    starts = np.flatnonzero(codes[1:] != codes[:-1]) + 1
    bounds = [0, *starts.tolist(), n]
    steps = np.diff(np.asarray(pos, dtype=np.int64))
    steps[starts - 1] = 0  # a new chromosome may start at any position
    if np.any(steps < 0) or len(np.unique(codes[bounds[:-1]])) != len(bounds) - 1:
        raise ValueError("to_dask needs variants grouped by chromosome and sorted by position")
    return list(zip(bounds[:-1], bounds[1:]))


def _region_chunks(runs: list[tuple[int, int]], pos: np.ndarray, width: int) -> list[int]:
    """Chunk widths of about ``width`` variants, cut only between distinct positions of
    one chromosome, so that a region holds exactly its chunk's variants."""
    widths: list[int] = []
    for first, end in runs:
        # where a new position begins: the only places a chunk may end
        cuts = (np.flatnonzero(pos[first + 1 : end] != pos[first : end - 1]) + first + 1).tolist() + [end]
        start = first
        while start < end:
            below = bisect.bisect_right(cuts, start + width) - 1
            stop = cuts[below] if below >= 0 and cuts[below] > start else cuts[bisect.bisect_right(cuts, start)]
            widths.append(stop - start)
            start = stop
    return widths


@dataclasses.dataclass(frozen=True)
class Regions:
    """The region of each chunk: its chromosome and first and last positions."""

    contigs: tuple[str, ...]
    contig: np.ndarray  # per chunk, into contigs
    first: np.ndarray
    last: np.ndarray

    def region(self, chunk: int) -> str:
        return f"{self.contigs[self.contig[chunk]]}:{int(self.first[chunk])}-{int(self.last[chunk])}"


class LazyGenotypes:
    """An array-like Dask slices: each ``__getitem__`` reads the chunks its variants lie
    in. ``bounds`` holds the first variant of every chunk and the variant count. Values
    are ``(samples, variants)``, or ``(samples, variants, 2)`` for haplotypes."""

    def __init__(
        self,
        fmt: str,
        members: dict[str, str],
        keep: list[str] | None,
        dosage: str,
        missing: str,
        shape: tuple[int, ...],
        bounds: np.ndarray,
        regions: Regions | None,
        snapshot: Snapshot,
        haplotypes: bool = False,
        dtype: str = "float32",
        offsets: np.ndarray | None = None,
        threads: int = 1,
    ) -> None:
        self.format = fmt
        self.members = members
        self.keep = keep
        self.dosage = dosage
        self.missing = missing
        self.shape = shape
        self.bounds = bounds
        self.regions = regions
        self.snapshot = snapshot
        self.haplotypes = haplotypes
        self.dtype = np.dtype(dtype)
        self.ndim = len(shape)
        self.offsets = offsets  # the byte offset of each bound, for windows read from offsets
        # Dask runs tasks side by side already: one thread per task unless asked
        self.threads = threads

    def __getitem__(self, key: Any) -> np.ndarray:
        key = key if isinstance(key, tuple) else (key,)
        key = key + (slice(None),) * (self.ndim - len(key))
        sample_key, variant_key, *rest = key
        # A range sliced is a range: what a task allocates follows its chunk, not the
        # source's variant count.
        picked = range(self.shape[1])[variant_key]
        if isinstance(picked, int):
            values = self.read_range(picked, picked + 1)
            single: np.ndarray = values[(sample_key, 0, *rest)]
            return single
        if len(picked) == 0:
            nothing = np.empty((self.shape[0], 0, *self.shape[2:]), self.dtype)
            empty: np.ndarray = nothing[(sample_key, slice(None), *rest)]
            return empty
        first, stop = min(picked[0], picked[-1]), max(picked[0], picked[-1]) + 1
        values = self.read_range(first, stop)
        columns = slice(picked.start - first, picked.stop - first if picked.stop >= first else None, picked.step)
        selected: np.ndarray = values[(sample_key, columns, *rest)]
        return selected

    def _options(self) -> _ReadOptions:
        # the engine builds a sample table only where the rows must be put in order
        options: _ReadOptions = {"dosage": self.dosage, "missing": self.missing,  # type: ignore[typeddict-item]
                                 "return_samples": self.keep is not None}
        if self.keep is not None:
            options["samples"] = self.keep
        if self.dosage == "dosage":
            options["dosage_fallback"] = "hardcall"  # as Source reads do
        if self.dtype != np.float32:
            options["dtype"] = self.dtype.name  # type: ignore[typeddict-item]
        if self.threads != 1:
            options["threads"] = self.threads
        return options

    def _read(self, options: _ReadOptions, expected: int) -> np.ndarray:
        self.snapshot.check()
        read = _kiln.read_haplotypes_dense if self.haplotypes else _kiln.read_dense
        result = read(self.format, dict(self.members), options)
        self.snapshot.check()
        if result["shape"][1] != expected:
            raise SourceChangedError(
                f"{self.format} source returned {result['shape'][1]} variants where its metadata "
                f"promised {expected}; has it changed since the array was built?"
            )
        samples = None if self.keep is not None else _NO_SAMPLES
        genotypes = dense_genotypes(result, self.keep, samples=samples, haplotypes=self.haplotypes)
        values: np.ndarray = np.asarray(genotypes.values)
        return values

    def read_range(self, first: int, stop: int) -> np.ndarray:
        """Variants [first, stop) of the source for the selected samples."""
        if self.regions is None and self.offsets is None:
            options = self._options()
            options["variant_window"] = {"start": first, "len": stop - first}
            return self._read(options, stop - first)
        # regions and offsets are known for whole chunks: read the chunks [first, stop)
        # lies in, cut it out
        low = int(np.searchsorted(self.bounds, first, side="right")) - 1
        high = int(np.searchsorted(self.bounds, stop, side="left"))
        if self.offsets is not None:
            values = self._read_from_offset(low, high)
        else:
            pieces = [self._read_chunk(chunk) for chunk in range(low, high)]
            values = np.concatenate(pieces, axis=1) if len(pieces) > 1 else pieces[0]
        offset = int(self.bounds[low])
        return values[:, first - offset : stop - offset]

    def _read_from_offset(self, low: int, high: int) -> np.ndarray:
        """Chunks [low, high) in one read that starts at the first one's byte offset; the
        engine checks that its records end at the last one's end offset."""
        assert self.offsets is not None
        options = self._options()
        start, stop = int(self.bounds[low]), int(self.bounds[high])
        options["variant_window"] = {"start": start, "len": stop - start}
        options["window_offsets"] = {"start": int(self.offsets[low]), "end": int(self.offsets[high])}
        return self._read(options, stop - start)

    def _read_chunk(self, chunk: int) -> np.ndarray:
        assert self.regions is not None
        options = self._options()
        first, stop = int(self.bounds[chunk]), int(self.bounds[chunk + 1])
        if self.regions.first[chunk] == 0:
            # a region starts at position 1: a chunk holding position 0 is read as the
            # window of its variants (a walk from the file's start, but nothing is lost)
            options["variant_window"] = {"start": first, "len": stop - first}
            return self._read(options, stop - first)
        options["variants"] = {"op": "predicate", "name": "region", "params": {"value": self.regions.region(chunk)}}
        return self._read(options, stop - first)


# A task reading every sample needs no sample table: the array's owner has it.
_NO_SAMPLES = pa.table({})


def _token(fmt: str, snapshot: Snapshot, parts: list[Any]) -> str:
    """A name from the paths, sizes and modification times of the source's files and the
    options: stable across processes, and new when a file changes. No data is hashed."""
    files = [[path, identity and [identity.size, identity.mtime_ns]] for path, identity in snapshot.files]
    text = json.dumps([fmt, files, parts], sort_keys=True)
    return hashlib.sha256(text.encode()).hexdigest()[:32]


def _window_widths(n_variants: int, width: int) -> list[int]:
    return [min(width, n_variants - start) for start in range(0, n_variants, width)]


def _regions(variants: pa.Table, width: int) -> tuple[list[int], Regions]:
    """Chunk widths of region chunks and the region of each."""
    encoded = pc.dictionary_encode(variants.column("chrom").combine_chunks())
    codes = encoded.indices.to_numpy(zero_copy_only=False)
    pos = variants.column("pos").to_numpy()
    widths = _region_chunks(_region_runs(codes, pos), pos, width)
    starts = np.cumsum([0, *widths[:-1]], dtype=np.int64) if widths else np.zeros(0, np.int64)
    stops = starts + np.asarray(widths, dtype=np.int64) - 1
    regions = Regions(
        tuple(encoded.dictionary.to_pylist()), codes[starts].astype(np.int32), pos[starts], pos[stops]
    )
    return widths, regions


def _record_offsets(source: Source, snapshot: Snapshot) -> np.ndarray:
    """Where each variant block of a BGEN source starts, then where the last one ends: one
    scan of the record headers (the probabilities are skipped, not decoded)."""
    snapshot.check()
    records = pa.table(_kiln.bgen_records(dict(source.members)))
    snapshot.check()
    if records.num_rows != source.shape[1]:
        raise SourceChangedError(
            f"bgen source {source.members['bgen']} holds {records.num_rows} variants where its metadata "
            f"promised {source.shape[1]}; has it changed since it was opened?"
        )
    starts = records.column("file_start_position").to_numpy()
    ends = starts + records.column("size_in_bytes").to_numpy()
    return np.concatenate([starts, ends[-1:] if len(ends) else [0]]).astype(np.int64)


@dataclasses.dataclass(frozen=True)
class ChunkPlan:
    """How a source's variants are cut into chunks, shared by every array over it."""

    n_samples: int
    n_variants: int
    width: int  # the asked width; chunks of region formats vary around it
    widths: tuple[int, ...]
    bounds: np.ndarray
    regions: Regions | None
    snapshot: Snapshot
    offsets: np.ndarray | None = None  # per bound, where chunks are windows read from offsets


def chunk_plan(source: Source, keep: list[str] | None, chunk_variants: int | str) -> ChunkPlan:
    fmt = source.format
    snapshot = source._identity()
    # an unindexed source whose records can be scanned is read by windows from offsets
    scanned = fmt in _REGION_FORMATS and _formats.BY_NAME[fmt].scans_records and not _formats.index_paths(
        fmt, source.members[fmt]
    )
    by_region = fmt in _REGION_FORMATS and not scanned
    if by_region:
        _require_index(fmt, source.members[fmt])
    n_samples = len(keep) if keep is not None else source.shape[0]
    n_variants = source.shape[1]
    width = chunk_width(chunk_variants, n_samples)
    regions = offsets = None
    if by_region:
        widths, regions = _regions(source.variants, width)
    else:
        widths = _window_widths(n_variants, width)
    bounds = np.concatenate([[0], np.cumsum(widths, dtype=np.int64)]).astype(np.int64)
    if scanned:
        offsets = _record_offsets(source, snapshot)[bounds]
    return ChunkPlan(n_samples, n_variants, width, tuple(widths), bounds, regions, snapshot, offsets)


def plan_reader(
    source: Source, keep: list[str] | None, dosage: str, missing: str, plan: ChunkPlan, haplotypes: bool = False,
    dtype: str = "float32", threads: int = 1,
) -> LazyGenotypes:
    """The reader of ``plan``'s chunks that a lazy array slices."""
    ploidy = (2,) if haplotypes else ()
    return LazyGenotypes(
        source.format, source.members, keep, dosage, missing, (plan.n_samples, plan.n_variants, *ploidy),
        plan.bounds, plan.regions, plan.snapshot, haplotypes, dtype, plan.offsets, threads,
    )


def lazy_array(
    source: Source,
    keep: list[str] | None,
    chunk_variants: int | str,
    dosage: str,
    missing: str,
    *,
    haplotypes: bool = False,
    dtype: str = "float32",
    plan: ChunkPlan | None = None,
    threads: int = 1,
) -> dask.array.Array:
    """A lazy ``(samples, variants)`` array (``(samples, variants, 2)`` for haplotypes)
    whose chunks follow ``plan`` (made from ``chunk_variants`` when not given)."""
    da = _optional.import_optional("dask.array", "to_dask")
    plan = plan or chunk_plan(source, keep, chunk_variants)
    ploidy = (2,) if haplotypes else ()
    adapter = plan_reader(source, keep, dosage, missing, plan, haplotypes, dtype, threads)
    parts: list[Any] = [keep, dosage, missing, plan.width]
    if haplotypes or dtype != "float32":
        parts += [haplotypes, dtype]  # names of the plain float arrays stay as they were
    if plan.offsets is not None:
        # windows from offsets and regions cut the same source differently: their chunks
        # must not share names
        parts.append("offsets")
    name = "tamsu-" + _token(source.format, plan.snapshot, parts)
    array: dask.array.Array = da.from_array(
        adapter,
        chunks=((plan.n_samples,), plan.widths or (0,), *((n,) for n in ploidy)),
        name=name,
        lock=False,
        fancy=False,
        meta=np.empty((0,) * adapter.ndim, dtype=adapter.dtype),
    )
    return array
