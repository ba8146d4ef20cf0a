"""Sources: a format and its member files, read through the engine."""

from __future__ import annotations

import dataclasses
import numbers
import os
import threading
import weakref
from collections.abc import Iterator, Mapping
from types import TracebackType
from typing import TYPE_CHECKING, Any, Literal, Union

import numpy as np
import pyarrow as pa

from tamsu import _advice, _formats, _kiln
from tamsu._discovery import discover
from tamsu._genotypes import Genotypes, Order, dense_genotypes, sparse_genotypes
from tamsu._threads import read_threads
from tamsu._identity import Snapshot, warn_if_index_older
from tamsu._progress import Progress, open_bar, read_progress
from tamsu._selection import SampleSelection, VariantSelection, resolve_samples, resolve_variants
from tamsu.filters import Filter, FilterIR

if TYPE_CHECKING:
    import dask.array
    import xarray

    from tamsu._kiln import _Capabilities, _ReadOptions

Dosage = Union[bool, Literal["dosage", "hardcall"], None]
Missing = Literal["nan", "raise", "impute"]
Dtype = Literal["float32", "float64", "int8"]
Where = Union[Filter, FilterIR, None]

# A block never holds more variants than a whole read, whose window the engine caps here.
_MAX_BLOCK = 2**62


def open(path: str | os.PathLike[str], *, format: str | None = None, **members: str | os.PathLike[str] | None) -> Source:
    """Opens the genotype source at ``path``: a file with a known suffix (.bed, .pgen,
    .bgen, .vcf, .vcf.gz, .vcf.bgz, .bcf) or a prefix shared by a source's files.

    Companions are found beside the main file (.bim/.fam, .pvar or .pvar.zst/.psam, an
    optional .sample); keywords such as ``bim=``, ``psam=`` or ``sample=`` name members
    explicitly (``sample=None`` uses none). Only existence is checked here; nothing is
    read until metadata or genotypes are asked for.
    """
    fmt, resolved = discover(path, format, members)
    return Source(fmt, resolved)


@dataclasses.dataclass
class _Metadata:
    samples: pa.Table
    variants: pa.Table
    capabilities: dict[str, Any]
    iids: list[str] | None = None  # the samples' IDs as Python strings, made when first asked


class Source:
    """A genotype source: its format and absolute member paths.

    Sample and variant tables come from one metadata read, made when first needed and
    kept. The identity of every member and index (size, modification time, inode,
    device) is recorded when the source first touches its files; every later read,
    stream and Dask task checks it and raises ``SourceChangedError`` when a file was
    replaced or modified, since the kept tables would no longer describe it. A source
    pickles as its format and members; reads open and close their files.
    """

    def __init__(self, format: str, members: Mapping[str, str]) -> None:
        self._format = format
        self._members = dict(members)
        self._metadata: _Metadata | None = None
        self._snapshot: Snapshot | None = None
        self._lock = threading.RLock()
        self._streams: weakref.WeakSet[BlockIterator] = weakref.WeakSet()

    # -- identity -------------------------------------------------------------------
    @property
    def format(self) -> str:
        return self._format

    @property
    def members(self) -> dict[str, str]:
        return dict(self._members)

    def __repr__(self) -> str:
        members = ", ".join(f"{name}={path!r}" for name, path in self._members.items())
        return f"Source(format={self._format!r}, {members})"

    def __reduce__(self) -> tuple[Any, ...]:
        return (Source, (self._format, self._members))

    def __eq__(self, other: object) -> bool:
        return isinstance(other, Source) and (other._format, other._members) == (self._format, self._members)

    def __hash__(self) -> int:
        return hash((self._format, tuple(sorted(self._members.items()))))

    # -- file identity --------------------------------------------------------------
    def _identity(self) -> Snapshot:
        """The identity of the source's members and indexes: recorded on first use (with
        a warning for a stale index), checked on every use after."""
        with self._lock:
            if self._snapshot is not None:
                self._snapshot.check()
                return self._snapshot
            main = self._members[_formats.BY_NAME[self._format].main]
            indexes = _formats.index_paths(self._format, main)
            self._snapshot = Snapshot.take([*self._members.values(), *indexes])
            if indexes:  # the first is the one the engine opens
                warn_if_index_older(self._snapshot, main, indexes[0])
            return self._snapshot

    # -- metadata -------------------------------------------------------------------
    def _read_metadata(self) -> _Metadata:
        with self._lock:
            snapshot = self._identity()
            if self._metadata is None:
                result = _kiln.read_metadata(self._format, dict(self._members))
                snapshot.check()  # the tables must come from the files recorded
                self._metadata = _Metadata(
                    pa.table(result["samples"]), pa.table(result["variants"]), dict(result["capabilities"])
                )
            return self._metadata

    def _known_samples(self, keep: list[str] | None) -> pa.Table | None:
        """The sample table of a read of every sample when the metadata read has made it
        already, so the engine need not build it again; None otherwise."""
        with self._lock:
            if keep is None and self._metadata is not None:
                return self._metadata.samples
        return None

    @property
    def samples(self) -> pa.Table:
        """Every sample of the source, in source order."""
        return self._read_metadata().samples

    @property
    def variants(self) -> pa.Table:
        """Every variant of the source, in source order."""
        return self._read_metadata().variants

    @property
    def capabilities(self) -> _Capabilities:
        return dict(self._read_metadata().capabilities)  # type: ignore[return-value]

    @property
    def shape(self) -> tuple[int, int]:
        """(samples, variants) of the whole source."""
        return (self.samples.num_rows, self.variants.num_rows)

    def _source_iids(self) -> list[str]:
        metadata = self._read_metadata()
        with self._lock:
            if metadata.iids is None:
                metadata.iids = metadata.samples.column("iid").to_pylist()
            return metadata.iids

    # -- options --------------------------------------------------------------------
    def _dosage(self, dosage: Dosage) -> str:
        if dosage is None:
            return _formats.BY_NAME[self._format].default_dosage
        if isinstance(dosage, bool):
            return "dosage" if dosage else "hardcall"
        return dosage

    def _options(
        self,
        keep: list[str] | None,
        variants: VariantSelection,
        where: Where,
        dosage: Dosage,
        missing: str | None,
        return_samples: bool = True,
        dtype: Dtype = "float32",
        threads: int | None = None,
    ) -> _ReadOptions:
        variants_ir, window = resolve_variants(variants, where, lambda: self.shape[1])
        options: _ReadOptions = {
            "dosage": self._dosage(dosage),  # type: ignore[typeddict-item]
            "return_samples": return_samples,
            "return_variants": True,
            "threads": read_threads(threads),
        }
        if options["dosage"] == "dosage":
            # A VCF or BCF sample without a DS value (plink2's DS export drops it where
            # it equals the hard call) takes its called genotype's count, as plink2
            # reads such files back; PGEN and BGEN dosages are unaffected.
            options["dosage_fallback"] = "hardcall"
        if dtype != "float32":
            options["dtype"] = dtype
        if missing is not None:
            options["missing"] = missing  # type: ignore[typeddict-item]
        if keep is not None:
            options["samples"] = keep
        if variants_ir is not None:
            options["variants"] = variants_ir
        if window is not None:
            options["variant_window"] = {"start": window["start"], "len": window["len"]}
        return options

    def _keep(self, samples: SampleSelection) -> list[str] | None:
        return resolve_samples(samples, self._source_iids)

    # -- reads ----------------------------------------------------------------------
    @_advice.reads
    def read(
        self,
        samples: SampleSelection = None,
        variants: VariantSelection = None,
        *,
        where: Where = None,
        dosage: Dosage = None,
        missing: Missing = "nan",
        order: Order | None = None,
        dtype: Dtype = "float32",
        threads: int | None = None,
        progress: Progress = None,
    ) -> Genotypes[np.ndarray]:
        """Reads a dense ``(samples, variants)`` matrix, float32 unless ``dtype`` says
        otherwise: ``"float64"``, or ``"int8"`` for hard calls (missing is -127; not with
        ``missing="impute"`` nor dosages).

        ``samples``: individual IDs, positions, a slice or a boolean mask; rows come
        back in the order asked. ``variants``: a step-1 slice (a window over the
        variants that pass ``where``) or variant IDs; columns stay in source order.
        ``values`` is a view of the engine's buffer: Fortran-ordered when the source
        stores variant-major values; ``order="C"`` or ``"F"`` copies only when needed.
        ``threads``: at most this many threads read (default: every core this process
        may use); the result is the same with any number. ``progress``: a tqdm bar on
        standard error (True), none (False), or by default one that appears when a read
        on a terminal takes more than a second (with tqdm installed); or a bar to advance.
        """
        snapshot = self._identity()
        keep = self._keep(samples)
        known = self._known_samples(keep)
        options = self._options(keep, variants, where, dosage, missing, known is None, dtype, threads)
        result = self._engine_read(_kiln.read_dense, options, progress)
        snapshot.check()
        return dense_genotypes(result, keep, order=order, samples=known)

    @_advice.reads
    def read_sparse(
        self,
        samples: SampleSelection = None,
        variants: VariantSelection = None,
        *,
        where: Where = None,
        dosage: Dosage = None,
        dtype: Dtype = "float32",
        threads: int | None = None,
        progress: Progress = None,
    ) -> Genotypes[Any]:
        """Reads hard calls as compressed sparse columns (``scipy.sparse.csc_array``).

        Each column counts the variant's minor allele: ``variants["a1"]`` is the counted
        allele after that flip. Missing calls raise ``KilnMissingDataError``. ``threads``
        and ``progress`` as for :meth:`read`.
        """
        snapshot = self._identity()
        keep = self._keep(samples)
        known = self._known_samples(keep)
        options = self._options(keep, variants, where, dosage, None, known is None, dtype, threads)
        result = self._engine_read(_kiln.read_sparse, options, progress)
        snapshot.check()
        return sparse_genotypes(result, keep, samples=known)

    @_advice.reads
    def haplotypes(
        self,
        samples: SampleSelection = None,
        variants: VariantSelection = None,
        *,
        where: Where = None,
        dosage: Dosage = None,
        missing: Missing = "nan",
        sparse: bool = False,
        dtype: Dtype = "float32",
        threads: int | None = None,
        progress: Progress = None,
    ) -> Genotypes[Any]:
        """Reads phased haplotypes: dense values are a ``(samples, variants, 2)`` view;
        sparse values keep the engine's rows, ``2*j + h`` for haplotype h of sample j.
        ``threads`` and ``progress`` as for :meth:`read`."""
        # the engine's table has a row per haplotype, so it is always asked for
        snapshot = self._identity()
        keep = self._keep(samples)
        if sparse:
            options = self._options(keep, variants, where, dosage, None, dtype=dtype, threads=threads)
            result = self._engine_read(_kiln.read_haplotypes_sparse, options, progress)
            snapshot.check()
            return sparse_genotypes(result, keep, haplotypes=True)
        options = self._options(keep, variants, where, dosage, missing, dtype=dtype, threads=threads)
        dense = self._engine_read(_kiln.read_haplotypes_dense, options, progress)
        snapshot.check()
        return dense_genotypes(dense, keep, haplotypes=True)

    def _known_variant_count(self) -> int | None:
        """The variants of the source when its table is loaded: a progress bar is no
        reason to scan a file's variant records before reading them."""
        metadata = self._metadata
        return None if metadata is None else metadata.variants.num_rows

    def _engine_read(self, read: Any, options: _ReadOptions, progress: Progress) -> Any:
        """One whole read of the engine, with a progress bar when asked for."""
        with read_progress(progress, self._known_variant_count) as advance:
            if advance is not None:
                options["progress"] = advance
            return read(self._format, dict(self._members), options)

    @_advice.reads
    def iter_blocks(
        self,
        size: int,
        *,
        samples: SampleSelection = None,
        where: Where = None,
        dosage: Dosage = None,
        missing: Missing = "nan",
        sparse: bool = False,
        haplotypes: bool = False,
        progress: Any = False,
        dtype: Dtype = "float32",
        threads: int | None = None,
    ) -> BlockIterator:
        """Streams the source in blocks of at most ``size`` variants, each a
        :class:`Genotypes` like a whole read returns.

        ``progress`` is True (a new tqdm bar) or a tqdm bar to advance; it counts the
        variants examined, so it reaches the total even when ``where`` drops some.
        Closing the iterator (or this source) ends the stream, its open files and its
        threads (``threads`` as for :meth:`read`).
        """
        size = _block_size(size)
        snapshot = self._identity()
        keep = self._keep(samples)
        known = None if haplotypes else self._known_samples(keep)
        options = self._options(keep, None, where, dosage, None if sparse else missing, known is None, dtype,
                                threads)
        kind = "haplo" if haplotypes else "geno"
        reader = _kiln._BlockReader(self._format, dict(self._members), kind, sparse, options, size)
        bar, owned = open_bar(progress, lambda: self.shape[1])
        stream = BlockIterator(
            reader, keep, sparse=sparse, haplotypes=haplotypes, bar=bar, owns_bar=owned, snapshot=snapshot,
            samples=known,
        )
        self._streams.add(stream)
        return stream

    @_advice.lazy_reads
    def to_dask(
        self,
        samples: SampleSelection = None,
        *,
        chunk_variants: int | Literal["auto"] = "auto",
        dosage: Dosage = None,
        missing: Missing = "nan",
        threads: int = 1,
    ) -> dask.array.Array:
        """A lazy ``(samples, variants)`` Dask array; each chunk task opens, reads and
        closes the source, on ``threads`` threads (one by default: Dask runs tasks side
        by side already). Slice or mask the array to select variants."""
        from tamsu._lazy import lazy_array

        return lazy_array(self, self._keep(samples), chunk_variants, self._dosage(dosage), missing,
                          threads=threads)

    @_advice.lazy_reads
    def to_xarray(
        self,
        samples: SampleSelection = None,
        *,
        chunk_variants: int | Literal["auto"] = "auto",
        dosage: Dosage = None,
        missing: Missing = "nan",
    ) -> xarray.Dataset:
        """A lazy xarray Dataset in sgkit's layout (``sgkit.variables.validate`` passes).

        ``call_genotype`` (variants, samples, ploidy) int8 with -1 for missing, its
        ``call_genotype_mask`` and, for a phased source, ``call_genotype_phased``;
        ``call_dosage`` (variants, samples) float32 read under ``dosage`` and
        ``missing`` with ``call_dosage_mask``; ``variant_contig`` (into ``contig_id``
        and the ``contigs`` attribute), ``variant_position``, ``variant_allele``
        ([a0, a1]); ``variant_id`` and ``sample_id`` are indexed coordinates.

        Allele 1 (``a1``) is the one counted: ALT for PLINK, VCF and BCF, the second
        stored allele for BGEN (the ``counted_allele`` attribute says so). Calls keep
        missing as -1 whatever ``missing`` says; for ``sgkit.gwas_linear_regression``
        on ``call_dosage`` ask for ``missing="impute"`` (each variant's mean), since a
        NaN dosage makes that variant's result NaN. BGEN holds dosages only: its calls
        are the nearest whole count within 0.1 (plink2's default hard-call threshold).
        """
        from tamsu._dataset import sgkit_dataset

        return sgkit_dataset(self, self._keep(samples), chunk_variants, self._dosage(dosage), missing)

    @_advice.lazy_reads
    def to_zarr(
        self,
        store: str | os.PathLike[str],
        samples: SampleSelection = None,
        *,
        chunk_variants: int | Literal["auto"] = "auto",
        chunk_samples: int = 10_000,
        compressor: Any = "default",
        dosage: Dosage = None,
        missing: Missing = "nan",
        overwrite: bool = False,
        progress: bool = False,
        scheduler: Any = None,
    ) -> str:
        """Writes :meth:`to_xarray`'s dataset as a Zarr store (format 2, which zarr 2 and
        3 and ``sgkit.load_dataset`` open) through Dask, in parallel; returns its path.

        Chunks are ``chunk_variants`` ("auto": at most 10,000, about 128 MiB of a
        chunk's dosages) by ``chunk_samples``; ``compressor`` is a numcodecs codec,
        None for none, or "default" (Blosc zstd level 5 with bit shuffling). The store
        is written under a temporary name beside ``store`` and renamed when complete; an
        existing ``store`` is replaced only with ``overwrite=True``, never when it is a
        file of this source (or a folder holding one). ``progress`` shows Dask's
        progress bar on standard error.
        """
        from tamsu._zarr import write_zarr

        return write_zarr(
            self, os.fspath(store), self._keep(samples), chunk_variants=chunk_variants, chunk_samples=chunk_samples,
            compressor=compressor, dosage=self._dosage(dosage), missing=missing, overwrite=overwrite,
            progress=progress, scheduler=scheduler,
        )

    # -- lifecycle ------------------------------------------------------------------
    def close(self) -> None:
        """Ends every block stream of this source that is still open."""
        for stream in list(self._streams):
            stream.close()

    def __enter__(self) -> Source:
        return self

    def __exit__(self, kind: type[BaseException] | None, error: BaseException | None, tb: TracebackType | None) -> None:
        self.close()


def _block_size(size: int) -> int:
    """A block size the engine takes: a positive integer, capped at the largest block a
    read can hold (a larger one is the same whole-source block)."""
    if isinstance(size, bool) or not isinstance(size, numbers.Integral):
        raise TypeError(f"the block size must be an integer, not {type(size).__name__}")
    if size < 1:
        raise ValueError(f"the block size must be at least 1 variant, not {size}")
    return min(int(size), _MAX_BLOCK)


class BlockIterator(Iterator[Genotypes[Any]]):
    """The blocks of a stream. Closing it (or exhausting it) closes the engine's reader."""

    def __init__(
        self,
        reader: Any,
        keep: list[str] | None,
        *,
        sparse: bool,
        haplotypes: bool,
        bar: Any,
        owns_bar: bool,
        snapshot: Snapshot,
        samples: pa.Table | None = None,
    ) -> None:
        self._reader = reader
        self._keep = keep
        self._snapshot = snapshot
        self._samples = samples  # every block's sample table, when the engine omits it
        self._sparse = sparse
        self._haplotypes = haplotypes
        self._bar = bar
        self._owns_bar = owns_bar
        self._seen = 0

    def __iter__(self) -> BlockIterator:
        return self

    def __next__(self) -> Genotypes[Any]:
        if self._reader is None:
            raise StopIteration
        try:
            block = self._reader.next_block()
            self._snapshot.check()
        except BaseException:
            self.close()
            raise
        if block is None:
            self._finish_bar()
            self.close()
            raise StopIteration
        self._advance(block["diagnostics"]["candidate_variants"])
        if self._sparse:
            return sparse_genotypes(block, self._keep, haplotypes=self._haplotypes, samples=self._samples)
        return dense_genotypes(block, self._keep, haplotypes=self._haplotypes, samples=self._samples)

    def _advance(self, examined: int) -> None:
        if self._bar is not None and examined > self._seen:
            self._bar.update(examined - self._seen)
        self._seen = max(self._seen, examined)

    def _finish_bar(self) -> None:
        # Variants dropped after the last kept one are examined without a block to show
        # for them; the stream has seen every variant once it ends.
        if self._bar is not None and self._bar.total is not None:
            self._advance(int(self._bar.total))

    def close(self) -> None:
        """Ends the stream and closes its files; later iteration stops at once."""
        reader, self._reader = self._reader, None
        if reader is not None:
            reader.close()
        if self._bar is not None and self._owns_bar:
            self._bar.close()
        self._bar = None

    def __enter__(self) -> BlockIterator:
        return self

    def __exit__(self, kind: type[BaseException] | None, error: BaseException | None, tb: TracebackType | None) -> None:
        self.close()

    def __del__(self) -> None:
        reader = getattr(self, "_reader", None)
        if reader is not None:
            reader.close()
