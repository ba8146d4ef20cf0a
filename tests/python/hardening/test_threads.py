"""The "threads" read option: a read given threads returns what the same read without
them returns, bit for bit, or raises the same error (the first fault in file order);
its threads end with the read or with the block reader."""

from __future__ import annotations

import os
import pathlib

import numpy as np
import pytest

import hardening_support as hs
import tamsu._kiln as kiln
from bgen_files import walk_records

pytestmark = pytest.mark.concurrency  # also run under ThreadSanitizer

THREADS = (2, 3, 7)
# Enough records for seven shares of a divided read.
VARIANTS = 600


@pytest.fixture(scope="module")
def sources(tmp_path_factory):
    return hs.build_sources(tmp_path_factory.mktemp("threads"), samples=9, variants=VARIANTS,
                            missing=0.05)


def source_requests() -> list[tuple[str, str]]:
    names = ["plink1", "plink2", "plink2_zst", "vcf", "vcf_tbi", "vcf_csi", "bcf", "bgen", "bgen_sample"]
    cases = []
    for name in names:
        stand_in = hs.Source(name.split("_")[0], {}, [], ["x"])
        cases += [(name, key) for key, r in hs.format_requests(stand_in).items() if r.call != "metadata"]
    return cases


def with_threads(request: hs.Request, threads: int | None, **options) -> hs.Request:
    merged = {**request.options, **options}
    if threads is not None:
        merged["threads"] = threads
    return hs.Request(request.call, merged, request.kind, request.sparse, request.block_size)


def summary(outcome) -> str:
    if isinstance(outcome, hs.Result):
        return f"values of shape {None if outcome.values is None else outcome.values.shape}"
    return repr(outcome)


def assert_same_with_threads(source: hs.Source, request: hs.Request, **options) -> None:
    expected = hs.outcome(source, with_threads(request, None, **options))
    for threads in THREADS:
        got = hs.outcome(source, with_threads(request, threads, **options))
        assert hs.same_outcome(got, expected), f"threads={threads}: {summary(got)} != {summary(expected)}"


@pytest.mark.parametrize("name,key", source_requests())
def test_every_read_kind_is_the_same_with_threads(sources, name, key):
    source = sources[name]
    assert_same_with_threads(source, hs.format_requests(source)[key])


# The dense read of every format under keep lists, windows, missing policies and types.
VARIATIONS = {
    "keep list": lambda s: {"samples": s.iids[::2]},
    "window": lambda s: {"variant_window": {"start": 37, "len": 450}},
    "window past the end": lambda s: {"variant_window": {"start": VARIANTS - 100, "len": 10**6}},
    "impute": lambda s: {"missing": "impute"},
    "raise": lambda s: {"missing": None},
    "float64": lambda s: {"dtype": "float64"},
    "no tables": lambda s: {"return_samples": False, "return_variants": False},
    "genotype filter": lambda s: {"variants": hs.predicate("maf", min=0.2)},
    "filter keeping nothing": lambda s: {"variants": hs.predicate("maf", min=0.6)},
}


@pytest.mark.parametrize("variation", VARIATIONS)
@pytest.mark.parametrize("name", ["plink1", "plink2", "vcf_tbi", "bcf", "bgen", "bgen_sample"])
def test_dense_reads_under_options_are_the_same_with_threads(sources, name, variation):
    source = sources[name]
    request = hs.format_requests(source)["dense"]
    assert_same_with_threads(source, request, **VARIATIONS[variation](source))


@pytest.mark.parametrize("value,error", [
    ("2", TypeError), (2.0, TypeError), (2**64, OverflowError),
    (0, kiln.KilnInvalidOptionError), (-3, kiln.KilnInvalidOptionError),
])
def test_a_thread_count_is_checked(sources, value, error):
    members = sources["plink1"].members
    with pytest.raises(error) as raised:
        kiln.read_dense("plink1", members, {"dosage": "hardcall", "threads": value})
    if error is kiln.KilnInvalidOptionError:
        assert "thread count must be greater than zero" in str(raised.value)
    with pytest.raises(error):
        kiln._BlockReader("plink1", members, "geno", False, {"dosage": "hardcall", "threads": value}, 10)


def payload_start(data: bytearray, record) -> int:
    """Where a record's stored length C lies: C, the uncompressed length D and the
    compressed data run to the record's end."""
    end = record.offset + record.size
    return next(a for a in range(record.offset, end - 8) if int.from_bytes(data[a:a + 4], "little") == end - a - 4)


def bgen_with_faults(source: hs.Source, directory: pathlib.Path, early: bool, late: bool) -> hs.Source:
    """A copy of the BGEN whose 10th record's compressed stream has a broken header
    (`early`) and whose record 30 from the end declares a wrong uncompressed length
    (`late`): two faults with different messages, far apart in the file."""
    copy = hs.copy_source(source, directory)
    path = pathlib.Path(copy.members["bgen"])
    pathlib.Path(f"{path}.bgi").unlink(missing_ok=True)
    data = bytearray(path.read_bytes())
    records = walk_records(path)
    if early:
        at = payload_start(data, records[10])
        data[at + 8:at + 10] = b"\xff\xff"
    if late:
        at = payload_start(data, records[-30])
        declared = int.from_bytes(data[at + 4:at + 8], "little")
        data[at + 4:at + 8] = (declared + 1).to_bytes(4, "little")
    path.write_bytes(bytes(data))
    return copy


@pytest.mark.parametrize("call", ["dense", "blocks"])
def test_the_first_fault_in_file_order_is_the_one_raised(sources, tmp_path, call):
    request = hs.format_requests(sources["bgen"])[call]
    faults = {}
    for label, early, late in (("early", True, False), ("late", False, True), ("both", True, True)):
        source = bgen_with_faults(sources["bgen"], tmp_path / label, early, late)
        outcome = hs.outcome(source, request)
        assert isinstance(outcome, tuple), f"{label}: the fault was not raised"
        faults[label] = outcome[1].replace(str(tmp_path / label), "")
        assert_same_with_threads(source, request)
    assert faults["early"] != faults["late"], "the two faults must be told apart"
    assert faults["both"] == faults["early"]


def vcf_with_faults(source: hs.Source, directory: pathlib.Path, fmt: str, faults: dict[int, str]) -> hs.Source:
    """A copy of the text VCF (or, written from it by bcftools, a BCF) with record k
    broken as `faults[k]` says: "genotype" (an allele index past the ALT alleles, found
    when the record's calls are decoded) or "alleles" (two ALT alleles, found when the
    record is read)."""
    copy = hs.copy_source(source, directory)
    path = pathlib.Path(copy.members["vcf"])
    lines = path.read_text().split("\n")
    first = next(i for i, line in enumerate(lines) if not line.startswith("#"))
    for k, fault in faults.items():
        fields = lines[first + k].split("\t")
        if fault == "genotype":
            fields[9] = "3/1" + fields[9][3:]
        else:
            fields[4] += ",T" if fields[4] != "T" else ",G"
        lines[first + k] = "\t".join(fields)
    path.write_text("\n".join(lines))
    if fmt == "vcf":
        return copy
    bcf = directory / "faults.bcf"
    hs.run("bcftools", "view", "-Ob", "-o", str(bcf), str(path))
    return hs.Source("bcf", {"bcf": str(bcf)}, copy.iids)


@pytest.mark.parametrize("fmt", ["vcf", "bcf"])
@pytest.mark.parametrize("early,late", [("genotype", "alleles"), ("alleles", "genotype")])
def test_the_first_fault_of_a_vcf_family_file_is_the_one_raised(sources, tmp_path, fmt, early, late):
    # Their records are decoded on worker threads in batches while the caller's thread
    # reads the records that follow: a fault of either kind, early, must win over one of
    # the other kind, late, whichever thread meets its own first.
    faults = {}
    for label, planted in (("early", {10: early}), ("late", {VARIANTS - 30: late}),
                           ("both", {10: early, VARIANTS - 30: late})):
        source = vcf_with_faults(sources["vcf"], tmp_path / label, fmt, planted)
        request = hs.format_requests(source)["dense"]
        outcome = hs.outcome(source, request)
        assert isinstance(outcome, tuple), f"{label}: the fault was not raised"
        faults[label] = outcome[1].replace(str(tmp_path / label), "")
        assert_same_with_threads(source, request)
    assert faults["early"] != faults["late"], "the two faults must be told apart"
    assert faults["both"] == faults["early"]


def thread_count() -> int:
    """The threads of this process, native ones included."""
    return len(os.listdir("/proc/self/task"))


@pytest.mark.parametrize("name", ["vcf_tbi", "bcf", "plink1", "bgen"])
def test_a_block_reader_with_threads_ends_its_threads(sources, name):
    source = sources[name]
    options = {"dosage": "dosage" if name == "bgen" else "hardcall", "missing": "nan", "threads": 3}
    before, fds = thread_count(), hs.open_fd_count()
    reader = kiln._BlockReader(source.fmt, source.members, "geno", False, options, 50)
    assert reader.next_block() is not None
    reader.close()  # half-way
    assert reader.next_block() is None
    assert thread_count() == before
    # Dropped unclosed, half-way, many times: the reader's threads and files go with it.
    for _ in range(20):
        kiln._BlockReader(source.fmt, source.members, "geno", False, options, 50).next_block()
    assert hs.open_fd_count() == fds
    assert thread_count() == before


def test_a_divided_read_matches_on_a_larger_file(tmp_path):
    # Shares of several blocks each (with a block size that is not a multiple of 64).
    members = hs.write_zero_bed(tmp_path / "z", 3000, 5000)
    with open(members["bed"], "r+b") as handle:  # a few calls that are not 2
        for at in (3, 751 * 750 + 3, 4999 * 750 + 3):
            handle.seek(at)
            handle.write(b"\x1b")
    options = {"dosage": "hardcall", "missing": "nan", "dtype": "int8", "return_variants": True}
    expected = kiln.read_dense("plink1", members, options)
    got = kiln.read_dense("plink1", members, {**options, "threads": 3})
    assert np.array_equal(got["values"], expected["values"])
    assert hs.table(got["variants"]) == hs.table(expected["variants"])
    assert dict(got["diagnostics"]) == dict(expected["diagnostics"])
