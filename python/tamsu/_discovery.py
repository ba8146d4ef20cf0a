"""Which files make up a source: found from a path by suffix (the format table of
_formats), checked only for existence.

The engine reads the files and finds index companions (.tbi, .csi, .bgi) itself; this
module only decides the format and the member paths it is given.
"""

from __future__ import annotations

import os
import re
from collections.abc import Mapping

from tamsu import _formats
from tamsu._formats import Format

FORMATS = _formats.NAMES
#: The member names of each format.
MEMBER_NAMES = _formats.MEMBER_NAMES

_URL = re.compile(r"^[A-Za-z][A-Za-z0-9+.-]*://")


def _absolute(path: str | os.PathLike[str]) -> str:
    return os.path.abspath(os.path.expanduser(os.fspath(path)))


def _check_member_keywords(fmt: str, members: Mapping[str, object]) -> None:
    unknown = sorted(set(members) - set(MEMBER_NAMES[fmt]))
    if unknown:
        raise TypeError(
            f"{fmt} sources have no member {', '.join(unknown)}; "
            f"their members are {', '.join(MEMBER_NAMES[fmt])}"
        )
    required = set(MEMBER_NAMES[fmt]) - _formats.BY_NAME[fmt].optional
    for name, value in members.items():
        if value is None and name in required:
            raise TypeError(f"the {fmt} member {name} is required and cannot be None")


def _resolve_layout(
    layout: Format, prefix: str, main: str, overrides: Mapping[str, str | None], tried: list[str]
) -> dict[str, str] | None:
    """The members of one format at a prefix, or None when its main file is absent.

    A present main file with a missing required companion raises FileNotFoundError.
    """
    main = overrides.get(layout.main) or main
    tried.append(main)
    if not os.path.exists(main):
        return None
    members = {layout.main: main}
    for name, suffixes in layout.companions:
        if name in overrides:
            value = overrides[name]
            if value is not None:
                tried.append(value)
                if not os.path.exists(value):
                    raise FileNotFoundError(f"{layout.name} member {name} not found: {value}")
                members[name] = value
            continue
        candidates = [prefix + suffix for suffix in suffixes]
        tried.extend(candidates)
        found = next(filter(None, (_formats.find_with_suffix(prefix, s) for s in suffixes)), None)
        if found is not None:
            members[name] = found
        elif name not in layout.optional:
            raise FileNotFoundError(
                f"{layout.name} source {main} has no {name} member; tried: {', '.join(candidates)}"
            )
    return members


def discover(
    path: str | os.PathLike[str], fmt: str | None, overrides: Mapping[str, str | os.PathLike[str] | None]
) -> tuple[str, dict[str, str]]:
    """The format and the absolute member paths of the source at ``path``."""
    text = os.fspath(path)
    if _URL.match(text):
        raise ValueError(f"tamsu reads local files only, not URLs: {text}")
    if fmt is not None and fmt not in _formats.BY_NAME:
        raise ValueError(f"unknown format {fmt!r}; expected one of {', '.join(FORMATS)}")
    given = {name: None if value is None else _absolute(value) for name, value in overrides.items()}
    absolute = _absolute(text)

    split = _formats.split_suffix(absolute)
    if split is not None:
        prefix, layout = split
        if fmt is not None and fmt != layout.name:
            raise ValueError(f"{text} has the suffix of a {layout.name} source, not of {fmt}")
        candidates = [(layout, prefix, absolute)]
    else:
        layouts = [_formats.BY_NAME[fmt]] if fmt is not None else list(_formats.TABLE)
        if given and fmt is None:
            # member keywords narrow a bare prefix to the formats that have those members
            layouts = [lay for lay in layouts if set(given) <= set(MEMBER_NAMES[lay.name])]
            if not layouts:
                raise TypeError(f"no format has all of the members {', '.join(sorted(given))}")
        candidates = [
            (lay, absolute, _formats.find_with_suffix(absolute, s) or absolute + s)
            for lay in layouts
            for s in lay.suffixes
        ]
    # a main member given as a keyword stands for all of its format's suffixes
    candidates = list(
        {(lay.name, given.get(lay.main) or main): (lay, prefix, main) for lay, prefix, main in candidates}.values()
    )

    tried: list[str] = []
    hits: list[tuple[str, dict[str, str]]] = []
    for layout, prefix, main in candidates:
        _check_member_keywords(layout.name, given)
        members = _resolve_layout(layout, prefix, main, given, tried)
        if members is not None:
            hits.append((layout.name, members))
    if not hits:
        raise FileNotFoundError(f"no genotype source at {text}; tried: {', '.join(tried)}")
    if len(hits) > 1:
        found = "; ".join(f"{f}: {m[MEMBER_NAMES[f][0]]}" for f, m in hits)
        raise ValueError(f"several sources at {text} ({found}); choose one with format=")
    return hits[0]
