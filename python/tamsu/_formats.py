"""What the layer knows of each format, in one place: its name, the suffixes of its main
file, its members and the companions found beside the main file, and the indexes that
answer region reads. Discovery, Dask and the command line all read this table.

Suffixes match in any letter case: "X.BED", "V.VCF.GZ" and "s.VCF.BGZ" are found like
their lower-case names (the engine tells compressed VCF text by its content, not its
name).
"""

from __future__ import annotations

import dataclasses
import os


@dataclasses.dataclass(frozen=True)
class Format:
    """A format's main suffixes and how its members sit beside the main file."""

    name: str
    suffixes: tuple[str, ...]  # of the main file, longest match wins
    main: str  # the main member's name
    # companion member -> suffixes tried in turn at the prefix; the first that exists wins
    companions: tuple[tuple[str, tuple[str, ...]], ...] = ()
    optional: frozenset[str] = frozenset()
    # appended to the main file's path: the indexes that answer a region, and how to
    # make one ("{main}" stands for the main file)
    indexes: tuple[str, ...] = ()
    index_how: str = ""
    # what the layer reads when no dosage source is asked for
    default_dosage: str = "hardcall"
    # whether phase lives in the records only, so that the metadata read cannot report
    # it: the sgkit dataset then tries each chunk's haplotypes (see _dataset.PhasedCalls)
    phase_in_records: bool = False
    # without an index, Dask chunks are variant windows that start at byte offsets
    # found by one scan of the record headers (_kiln.bgen_records)
    scans_records: bool = False

    @property
    def members(self) -> tuple[str, ...]:
        return (self.main, *(name for name, _ in self.companions))


TABLE = (
    Format("plink1", (".bed",), "bed", (("bim", (".bim",)), ("fam", (".fam",)))),
    Format("plink2", (".pgen",), "pgen", (("pvar", (".pvar", ".pvar.zst")), ("psam", (".psam",))),
           phase_in_records=True),
    Format("bgen", (".bgen",), "bgen", (("sample", (".sample",)),), frozenset({"sample"}),
           indexes=(".bgi",), index_how="run `python -m tamsu index {main}`", default_dosage="dosage",
           scans_records=True),
    Format("vcf", (".vcf", ".vcf.gz", ".vcf.bgz"), "vcf", indexes=(".tbi", ".csi"),
           index_how="compress it with `bgzip` if it is plain text, then run `tabix -p vcf {main}` "
           "(or `bcftools index {main}`)"),
    Format("bcf", (".bcf",), "bcf", indexes=(".csi",), index_how="run `bcftools index {main}`"),
)
BY_NAME = {fmt.name: fmt for fmt in TABLE}
NAMES = tuple(BY_NAME)

#: The member names of each format.
MEMBER_NAMES = {fmt.name: fmt.members for fmt in TABLE}


def has_suffix(path: str, suffix: str) -> bool:
    """Whether ``path`` ends with ``suffix``, in any letter case."""
    return path.lower().endswith(suffix.lower())


def split_suffix(path: str) -> tuple[str, Format] | None:
    """The prefix and the format of a path with a known main suffix (the longest wins)."""
    best: tuple[str, Format] | None = None
    for fmt in TABLE:
        for suffix in fmt.suffixes:
            if has_suffix(path, suffix) and (best is None or len(suffix) > len(path) - len(best[0])):
                best = (path[: -len(suffix)], fmt)
    return best


def find_with_suffix(prefix: str, suffix: str) -> str | None:
    """The existing file ``prefix + suffix``, its suffix in any letter case: the name as
    given first, then any other spelling in the folder (the first in sorted order)."""
    exact = prefix + suffix
    if os.path.exists(exact):
        return exact
    folder, stem = os.path.split(prefix)
    try:
        names = os.listdir(folder or os.curdir)
    except OSError:
        return None
    wanted = suffix.lower()
    spellings = sorted(n for n in names if n.startswith(stem) and n[len(stem):].lower() == wanted)
    return os.path.join(folder, spellings[0]) if spellings else None


def index_paths(name: str, main: str) -> list[str]:
    """The indexes that lie beside a source's main file, in the order the engine looks for
    them. Their names are exact ("V.VCF.GZ.tbi"): the engine opens no other spelling."""
    return [main + suffix for suffix in BY_NAME[name].indexes if os.path.exists(main + suffix)]


def source_files(name: str, members: dict[str, str]) -> list[tuple[str, str]]:
    """Every file a read of the source takes in, each with what it is to the user."""
    files = [(f"the source's {member} member", path) for member, path in members.items()]
    main = members[BY_NAME[name].main]
    return files + [("an index of the source", path) for path in index_paths(name, main)]
