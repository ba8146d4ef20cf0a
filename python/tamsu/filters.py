"""Variant filters that build the engine's JSON filter expressions.

Each function returns a :class:`Filter`; filters combine with ``&`` (and), ``|`` (or)
and ``~`` (not)::

    from tamsu import filters as f
    where = f.chrom("1") & f.snp() & ~f.ids(["rs42"]) & f.maf(min=0.01)

The engine checks every parameter when the read starts and raises
``KilnInvalidSourceError`` for a filter it cannot compile, so nothing is validated
twice here.
"""

from __future__ import annotations

from collections.abc import Iterable, Mapping, Sequence
from typing import Any, Union

__all__ = [
    "Filter",
    "FilterIR",
    "biallelic",
    "chrom",
    "ids",
    "mac",
    "maf",
    "missing_rate",
    "polymorphic",
    "qual",
    "region",
    "snp",
    "to_ir",
]

#: The JSON form of a filter expression, as the engine reads it.
FilterIR = Union[Mapping[str, Any], Sequence[Any]]


class Filter:
    """One node of a filter expression. Build it with the functions of this module."""

    __slots__ = ("_ir",)

    def __init__(self, ir: FilterIR) -> None:
        self._ir = ir

    def to_ir(self) -> FilterIR:
        """The JSON-compatible expression the engine compiles."""
        return self._ir

    def __and__(self, other: Filter | FilterIR) -> Filter:
        return Filter({"op": "and", "left": self._ir, "right": to_ir(other)})

    def __rand__(self, other: FilterIR) -> Filter:
        return Filter({"op": "and", "left": to_ir(other), "right": self._ir})

    def __or__(self, other: Filter | FilterIR) -> Filter:
        return Filter({"op": "or", "left": self._ir, "right": to_ir(other)})

    def __ror__(self, other: FilterIR) -> Filter:
        return Filter({"op": "or", "left": to_ir(other), "right": self._ir})

    def __invert__(self) -> Filter:
        return Filter({"op": "not", "expr": self._ir})

    def __eq__(self, other: object) -> bool:
        return isinstance(other, Filter) and other._ir == self._ir

    def __hash__(self) -> int:
        return hash(repr(self._ir))

    def __repr__(self) -> str:
        return f"Filter({self._ir!r})"


def to_ir(where: Filter | FilterIR) -> FilterIR:
    """The JSON expression of a filter object, or a raw expression as it is."""
    if isinstance(where, Filter):
        return where.to_ir()
    if isinstance(where, (Mapping, list, tuple)):
        return where
    raise TypeError(
        f"where= takes a tamsu.filters object or a filter expression dict, not {type(where).__name__}"
    )


def _predicate(name: str, **params: Any) -> Filter:
    return Filter({"op": "predicate", "name": name, "params": params})


def _bounds(min: float | None, max: float | None) -> dict[str, float]:
    return {key: value for key, value in (("min", min), ("max", max)) if value is not None}


def chrom(value: str) -> Filter:
    """Variants on the chromosome named exactly ``value``."""
    return _predicate("chrom", value=value)


def region(value: str, start: int | None = None, end: int | None = None) -> Filter:
    """Variants in a region: ``region("1:100-200")`` or ``region("1", 100, 200)``.

    Positions are 1-based and both ends are inclusive.
    """
    if start is None and end is None:
        return _predicate("region", value=value)
    if start is None or end is None:
        raise TypeError("region() takes a chrom:start-end text, or a chromosome, a start and an end")
    return _predicate("region", value=f"{value}:{int(start)}-{int(end)}")


def ids(values: Iterable[str]) -> Filter:
    """Variants whose identifier is one of ``values`` (repeats are ignored)."""
    if isinstance(values, str):
        raise TypeError("ids() takes a list of identifiers; wrap a single one in a list")
    return _predicate("id_in", values=list(dict.fromkeys(values)))


def snp() -> Filter:
    """Single-base reference with a single single-base alternate allele."""
    return _predicate("snp")


def biallelic() -> Filter:
    """At most one alternate allele."""
    return _predicate("biallelic")


def polymorphic() -> Filter:
    """Minor allele count above zero among the samples read."""
    return _predicate("polymorphic")


def qual(min: float | None = None, max: float | None = None) -> Filter:
    """Quality within [min, max]; give at least one bound."""
    return _predicate("qual", **_bounds(min, max))


def maf(min: float | None = None, max: float | None = None) -> Filter:
    """Minor allele frequency within [min, max] among the samples read."""
    return _predicate("maf", **_bounds(min, max))


def mac(min: int | None = None, max: int | None = None) -> Filter:
    """Minor allele count within [min, max] among the samples read."""
    return _predicate("mac", **_bounds(min, max))


def missing_rate(max: float) -> Filter:
    """Share of missing calls among the samples read at most ``max``."""
    return _predicate("missing_rate", max=max)
