"""Advice on a read's arguments that name things the source lacks, in one place.

The engine answers a region on an absent contig, variant IDs it does not hold or a QUAL
bound on a format without QUAL with an empty or narrower result, which is correct but
silent: each read method of :class:`~tamsu.Source` is wrapped here so that such
arguments give a ``UserWarning`` once per call, at the caller's line. The results are
unchanged. A keep list with IDs the source lacks fails in the engine with
``KilnSampleFilterError``, whose counts are kept and the absent IDs added.

The checks before a read use only what is cheap: the variant table when the source has
loaded it already, a VCF or BCF header's ``##contig`` lines, and a .pvar header for its
QUAL column. When the table is not loaded, a whole read that kept no variant (or fewer
than the variant IDs asked for) loads it afterwards and warns then: only a read that
probably missed pays for it.
"""

from __future__ import annotations

import dataclasses
import functools
import gzip
import inspect
import io
import struct
import warnings
from collections.abc import Callable, Iterator, Mapping, Sequence
from typing import TYPE_CHECKING, Any, Concatenate, ParamSpec, TypeVar

import pyarrow as pa
import pyarrow.compute as pc

from tamsu import _formats, _kiln
from tamsu._selection import asked_sample_ids
from tamsu.filters import FilterIR, to_ir

if TYPE_CHECKING:
    from tamsu._kiln import _ReadOptions
    from tamsu._source import Source

P = ParamSpec("P")
R = TypeVar("R")

#: How many absent names a message lists before it counts the rest.
SHOWN = 5

# Formats whose variant records never hold a QUAL value, and why.
_NO_QUAL = {
    "plink1": "plink1 sources (.bim) have no QUAL column",
    "bgen": "bgen sources have no QUAL values",
}


# -- the wrappers -----------------------------------------------------------------------


def reads(method: Callable[Concatenate[Source, P], R]) -> Callable[Concatenate[Source, P], R]:
    """A read method that warns about its arguments first, and names the absent IDs of a
    keep list when the engine refuses it."""
    return _advised(method, samples_first=False)


def lazy_reads(method: Callable[Concatenate[Source, P], R]) -> Callable[Concatenate[Source, P], R]:
    """A method that plans reads made later (Dask tasks, a Zarr write): the engine checks
    its keep list first, so that absent IDs fail the call rather than its first task."""
    return _advised(method, samples_first=True)


def _advised(method: Callable[Concatenate[Source, P], R], samples_first: bool) -> Callable[Concatenate[Source, P], R]:
    signature = inspect.signature(method)

    @functools.wraps(method)
    def advised(source: Source, /, *args: P.args, **kwargs: P.kwargs) -> R:
        try:
            arguments = signature.bind(source, *args, **kwargs).arguments
        except TypeError:
            return method(source, *args, **kwargs)  # which refuses the call in its own words
        asked = _Asked.of(arguments.get("variants"), arguments.get("where"))
        messages, waiting = advice(source, asked)
        for message in messages:
            warnings.warn(message, UserWarning, stacklevel=2)
        samples = arguments.get("samples")
        try:
            if samples_first:
                check_samples(source, samples)
            result = method(source, *args, **kwargs)
        except _kiln.KilnSampleFilterError as error:
            raise _named(error, source, samples) from None
        if waiting and _kept_less_than_asked(result, asked):
            # Only now is the variant table worth loading: the read kept less than asked.
            source.variants
            for message in advice(source, asked, only_table=True)[0]:
                warnings.warn(message, UserWarning, stacklevel=2)
        return result

    return advised


def _kept_less_than_asked(result: Any, asked: _Asked) -> bool:
    """Whether a whole read's result kept no variant, or fewer than the IDs asked for."""
    shape = getattr(result, "shape", None)
    if not isinstance(shape, tuple) or len(shape) < 2:
        return False  # not a whole read's result (a stream, a lazy array)
    return shape[1] == 0 or (bool(asked.ids) and shape[1] < len(asked.ids))


# -- warnings ---------------------------------------------------------------------------


@dataclasses.dataclass(frozen=True)
class _Asked:
    """What a read's ``variants=`` and ``where=`` name that the source may lack."""

    named: list[Mapping[str, Any]]  # the chrom and region predicates
    ids: list[str]  # variant IDs, each once
    qual: bool  # a qual predicate

    @classmethod
    def of(cls, variants: Any, where: Any) -> _Asked:
        predicates = list(_predicates(to_ir(where))) if where is not None else []
        return cls([p for p in predicates if p.get("name") in ("chrom", "region")],
                   _requested_ids(variants, predicates),
                   any(p.get("name") == "qual" for p in predicates))


def advice(source: Source, asked: _Asked, only_table: bool = False) -> tuple[list[str], bool]:
    """The warnings for what a read asks for (``only_table``: those that need the variant
    table alone), and whether some wait for a variant table not loaded."""
    messages = []
    contigs = _contigs(source) if asked.named else None
    if contigs is not None:
        messages += [m for m in (_contig_advice(p, contigs) for p in asked.named) if m]
    if asked.ids:
        messages += _id_advice(source, asked.ids)
    if not only_table and asked.qual:
        messages += _qual_advice(source)
    waiting = _loaded_variants(source) is None and (
        bool(asked.ids) or (bool(asked.named) and contigs is None))
    return messages, waiting


def _predicates(ir: FilterIR) -> Iterator[Mapping[str, Any]]:
    """Every predicate node of a filter expression, under and/or/not alike."""
    if not isinstance(ir, Mapping):
        return
    if ir.get("op") == "predicate":
        yield ir
        return
    for key in ("left", "right", "expr"):
        if key in ir:
            yield from _predicates(ir[key])


def _params(predicate: Mapping[str, Any]) -> Mapping[str, Any]:
    params = predicate.get("params")
    return params if isinstance(params, Mapping) else {}


def _contig_advice(predicate: Mapping[str, Any], contigs: Sequence[str]) -> str | None:
    name, value = predicate.get("name"), _params(predicate).get("value")
    if name not in ("chrom", "region") or not isinstance(value, str):
        return None
    if name == "region" and ":" not in value:
        return None  # the engine refuses the syntax itself
    contig = value.split(":", 1)[0] if name == "region" else value
    if contig in contigs:
        return None
    near = near_contigs(contig, contigs)
    hint = f"; did you mean {_quoted(near)}?" if near else ""
    return (f"{name} {value!r}: the source has no contig {contig!r}{hint} "
            f"(its contigs: {_listed(contigs, len(contigs))})")


def _comparable(contig: str) -> str:
    """A contig name with the differences between naming conventions taken out."""
    name = contig.lower()
    name = name[3:] if name.startswith("chr") else name
    return "mt" if name == "m" else name


def near_contigs(contig: str, contigs: Sequence[str]) -> list[str]:
    """The source's contigs that name ``contig`` in another convention: "chr1" for "1",
    "X" for "x", "MT" for "chrM"."""
    wanted = _comparable(contig)
    return [c for c in contigs if _comparable(c) == wanted]


def _requested_ids(variants: Any, predicates: list[Mapping[str, Any]]) -> list[str]:
    ids: list[str] = []
    if variants is not None and not isinstance(variants, (slice, str, bytes)):
        try:
            ids += [v for v in variants if isinstance(v, str)]
        except TypeError:
            pass  # not a sequence: the read refuses it
    for predicate in predicates:
        if predicate.get("name") == "id_in":
            values = _params(predicate).get("values")
            if isinstance(values, (list, tuple)):
                ids += [v for v in values if isinstance(v, str)]
    return list(dict.fromkeys(ids))


def _id_advice(source: Source, ids: list[str]) -> list[str]:
    table = _loaded_variants(source)
    if table is None:
        return []
    # a scan of the source's IDs against the few asked for, not a set of every ID
    column = table.column("id")
    found = set(pc.filter(column, pc.is_in(column, value_set=pa.array(ids, pa.string()))).to_pylist())
    absent = [i for i in ids if i not in found]
    if not absent:
        return []
    return [f"ids: {len(absent)} of the {len(ids)} variant IDs asked for are not in the source: "
            f"{_listed(absent, len(absent))}"]


def _qual_advice(source: Source) -> list[str]:
    reason = _NO_QUAL.get(source.format)
    if reason is None and source.format == "plink2" and not _pvar_has_qual(source.members["pvar"]):
        reason = "the .pvar file has no QUAL column"
    if reason is None:
        return []
    return [f"qual: {reason}, so no variant passes a qual filter"]


# -- what the source names --------------------------------------------------------------


def _loaded_variants(source: Source) -> pa.Table | None:
    """The variant table when the source has read it already; None otherwise."""
    metadata = source._metadata
    return None if metadata is None else metadata.variants


def _contigs(source: Source) -> list[str] | None:
    """The source's contigs in order: from the variant table when it is loaded, else
    from the ``##contig`` lines of a VCF or BCF header; None when neither is at hand."""
    table = _loaded_variants(source)
    if table is not None:
        return [str(c) for c in table.column("chrom").unique().to_pylist()]  # in order of appearance
    if source.format in ("vcf", "bcf"):
        try:
            return header_contigs(source.members[source.format], source.format == "bcf") or None
        except (OSError, EOFError, ValueError, struct.error):
            return None  # the read reports an unreadable file in the engine's words
    return None


def _header_text(path: str, bcf: bool) -> Iterator[str]:
    """The meta lines of a VCF (plain or BGZF) or BCF header."""
    with open(path, "rb") as raw:
        compressed = raw.read(2) == b"\x1f\x8b"
        raw.seek(0)
        stream: Any = gzip.GzipFile(fileobj=raw) if compressed else raw
        if bcf:
            if stream.read(3) != b"BCF":
                return
            stream.read(2)  # the version
            (length,) = struct.unpack("<I", stream.read(4))
            yield from stream.read(length).decode("utf-8", "replace").splitlines()
            return
        with io.TextIOWrapper(stream, encoding="utf-8", errors="replace") as text:
            for line in text:
                if not line.startswith("##"):
                    return
                yield line


def header_contigs(path: str, bcf: bool) -> list[str]:
    """The IDs of the ``##contig`` lines of a VCF or BCF header, in order."""
    contigs = []
    for line in _header_text(path, bcf):
        if line.startswith("##contig=<"):
            fields = line.rstrip("\r\n")[len("##contig=<"):].rstrip(">")
            for field in fields.split(","):
                key, _, value = field.partition("=")
                if key == "ID":
                    contigs.append(value)
    return contigs


def _pvar_has_qual(path: str) -> bool:
    """Whether the .pvar (or .pvar.zst) header line has a QUAL column; a .pvar without
    a header line has the .bim columns only."""
    try:
        stream = pa.input_stream(path, compression="zstd" if _formats.has_suffix(path, ".zst") else None)
        with io.TextIOWrapper(stream, encoding="utf-8", errors="replace") as text:
            for line in text:
                if not line.startswith("##"):
                    fields = line.rstrip("\r\n").split("\t") if line.startswith("#") else []
                    return any(field.upper() == "QUAL" for field in fields)
    except (OSError, pa.ArrowException):
        return True  # unreadable: no advice, the read reports it
    return False


# -- samples ----------------------------------------------------------------------------


def _keep_ids(samples: Any) -> list[str] | None:
    try:
        return asked_sample_ids(samples)
    except (TypeError, ValueError):
        return None  # the read refuses such a selection itself


def _absent_samples(keep: list[str], iids: list[str]) -> list[str]:
    known = set(iids)
    return [iid for iid in dict.fromkeys(keep) if iid not in known]


def _read_no_variant(source: Source, keep: list[str] | None) -> pa.Table:
    """The sample table of a read of no variant: the engine opens the sample table only,
    never scanning the variant records, and checks ``keep`` as any read does."""
    options: _ReadOptions = {"dosage": _formats.BY_NAME[source.format].default_dosage,  # type: ignore[typeddict-item]
                             "return_samples": True, "return_variants": False,
                             "variant_window": {"start": 0, "len": 0}}
    if keep is not None:
        options["samples"] = keep
    return pa.table(_kiln.read_dense(source.format, dict(source.members), options)["samples"])


def _sample_ids(source: Source) -> list[str]:
    """The source's sample IDs, from its tables when they are loaded."""
    if source._metadata is not None:
        return source._source_iids()
    return [str(iid) for iid in _read_no_variant(source, None).column("iid").to_pylist()]


def check_samples(source: Source, samples: Any) -> None:
    """Has the engine check a keep list before a lazy plan, whose reads come later."""
    keep = _keep_ids(samples)
    if keep is not None:
        _read_no_variant(source, keep)


def _absent_text(absent: list[str]) -> str:
    return f"{len(absent)} not in the source: {_listed(absent, len(absent))}"


def _named(error: _kiln.KilnSampleFilterError, source: Source, samples: Any) -> BaseException:
    """The engine's error with the absent IDs added; the error as it is when they cannot
    be told (the sample table cannot be read, or the keep list was not given as IDs)."""
    keep = _keep_ids(samples)
    if keep is None:
        return error
    try:
        absent = _absent_samples(keep, _sample_ids(source))
    except Exception:  # noqa: BLE001 - the engine's own error matters more
        return error
    if not absent:
        return error
    named = _kiln.KilnSampleFilterError(f"{error}; {_absent_text(absent)}")
    return named.with_traceback(error.__traceback__)


# -- text -------------------------------------------------------------------------------


def _quoted(names: Sequence[str]) -> str:
    return " or ".join(repr(n) for n in names)


def _listed(names: Sequence[str], count: int) -> str:
    shown = ", ".join(repr(n) for n in names[:SHOWN])
    return shown if count <= SHOWN else f"{shown} and {count - SHOWN} more"

