"""Option parsing, result conversion, Arrow frames and dispatch, through PLINK 1 reads."""

import gc
import subprocess
import sys
import threading
import time

import numpy as np
import pyarrow as pa
import pytest

import tamsu._kiln as kiln

HARDCALL = {"dosage": "hardcall"}


@pytest.mark.parametrize(
    ("options", "exc", "message"),
    [
        ({}, KeyError, "missing option: dosage"),
        ({"samples": "per0"}, TypeError, None),  # before "dosage" is looked at
        ({"samples": ["a", 1], "dosage": "hardcall"}, TypeError, None),
        ({"samples": {"a"}, "dosage": "hardcall"}, TypeError, None),
        ({"dosage": None}, TypeError, None),
        ({"dosage": "Dosage"}, kiln.KilnInvalidOptionError, "unsupported dosage source: Dosage"),
        ({"dosage": "hardcall", "missing": "drop"}, kiln.KilnInvalidOptionError,
         "unsupported missing-data policy: drop"),
        ({"dosage": "hardcall", "return_samples": 1}, TypeError, None),
        ({"dosage": "hardcall", "return_variants": "yes"}, TypeError, None),
        ({"dosage": "hardcall", "variant_window": {"start": 5}}, KeyError, "missing variant_window.len"),
        ({"dosage": "hardcall", "variant_window": {"len": 5}}, KeyError, "missing variant_window.start"),
        ({"dosage": "hardcall", "variant_window": {"start": -1, "len": 2}}, OverflowError, None),
        ({"dosage": "hardcall", "variant_window": {"start": 2**64, "len": 2}}, OverflowError, None),
        ({"dosage": "hardcall", "variant_window": {"start": 1.0, "len": 2}}, TypeError, None),
        ({"dosage": "hardcall", "variant_window": [0, 2]}, TypeError, None),
        ({"dosage": "hardcall", "variants": {"op": "predicate", "name": "maf", "params": {"min": float("nan")}}},
         ValueError, "filter IR contains a non-finite float"),
        ({"dosage": "hardcall", "variants": {"op": "predicate", "name": "id_in", "params": {"values": {"a"}}}},
         ValueError, "filter IR must contain only JSON-compatible values"),
        ({"dosage": "hardcall", "variants": {"op": "predicate", "name": "mac", "params": {"min": 2**63}}},
         OverflowError, None),
        ({"dosage": "hardcall", "variants": {1: "x"}}, TypeError, None),
        ({"dosage": "hardcall", "variants": {"op": "predicate", "name": "MAF", "params": {}}},
         kiln.KilnInvalidSourceError, "invalid source <filter>: unknown predicate name: MAF"),
    ],
)
def test_option_errors(complete_fileset, options, exc, message):
    with pytest.raises(exc) as info:
        kiln.read_dense("plink1", complete_fileset.members, options)
    assert type(info.value) is exc
    if message is not None:
        assert info.value.args == (message,)


def test_none_options_mean_absent_and_tuples_work_as_lists(complete_fileset):
    options = {
        "dosage": "hardcall", "samples": None, "missing": None, "return_samples": None,
        "return_variants": None, "variant_window": None,
        "variants": ("predicate", "id_in", {"values": (complete_fileset.bim[1][1],)}),
        "unknown_key": object(),
    }
    result = kiln.read_dense("plink1", complete_fileset.members, options)
    assert result["shape"] == (33, 1)
    assert list(result) == ["values", "shape", "values_layout", "diagnostics"]


DEEP_FILTER_SCRIPT = """
import sys
import tamsu._kiln as kiln
sys.setrecursionlimit(1_000_000)
members = dict(bed=sys.argv[1], bim=sys.argv[2], fam=sys.argv[3])
snp = {"op": "predicate", "name": "snp", "params": {}}
alternating = snp
for _ in range(20_000):
    alternating = {"op": "not", "expr": alternating}
deep_params = {"op": "predicate", "name": "id_in", "params": {"values": [[]]}}
for _ in range(20_000):
    deep_params["params"]["values"] = [deep_params["params"]["values"]]
for variants in (alternating, deep_params):
    try:
        kiln.read_dense("plink1", members, {"dosage": "hardcall", "variants": variants})
    except kiln.KilnInvalidSourceError as error:
        print(error.args[0])
chain = snp
for _ in range(20_000):
    chain = {"op": "and", "left": chain, "right": snp}
print(kiln.read_dense("plink1", members, {"dosage": "hardcall", "variants": chain})["shape"])
"""


def test_deeply_nested_filters_are_refused_without_native_recursion(complete_fileset):
    # Even with the interpreter's recursion limit raised, conversion must not exhaust the
    # C stack (a crash): run where a crash would show as a failed child.
    members = complete_fileset.members
    done = subprocess.run([sys.executable, "-c", DEEP_FILTER_SCRIPT, members["bed"],
                           members["bim"], members["fam"]], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    nesting = "invalid source <filter>: invalid filter IR: filter nesting exceeds 1000 levels"
    lines = done.stdout.splitlines()
    assert lines[:2] == [nesting, nesting]
    # A chain of one operator is held flat, however deep its JSON nests.
    snps = kiln.read_dense("plink1", members, {**HARDCALL, "variants": {"op": "predicate", "name": "snp", "params": {}}})
    assert lines[2] == str(snps["shape"])


def test_integer_like_objects_are_accepted_as_window_bounds_and_block_size(complete_fileset):
    members = complete_fileset.members
    window = {**HARDCALL, "variant_window": {"start": np.int64(3), "len": np.uint32(4)}}
    assert kiln.read_dense("plink1", members, window)["shape"] == (33, 4)
    # bool is an int subclass and keeps counting as one.
    window = {**HARDCALL, "variant_window": {"start": True, "len": 2}}
    assert kiln.read_dense("plink1", members, window)["shape"] == (33, 2)
    reader = kiln._BlockReader("plink1", members, "geno", False, HARDCALL, np.int16(16))
    assert reader.next_block()["shape"] == (33, 16)
    for bad in (np.float64(4.0), "4"):
        with pytest.raises(TypeError):
            kiln.read_dense("plink1", members, {**HARDCALL, "variant_window": {"start": 0, "len": bad}})
        with pytest.raises(TypeError):
            kiln._BlockReader("plink1", members, "geno", False, HARDCALL, bad)
    with pytest.raises(OverflowError):
        kiln._BlockReader("plink1", members, "geno", False, HARDCALL, np.int64(-1))


class CollidingKey:
    """A key whose hash collides with a member name and whose comparisons fail once armed."""

    armed = False

    def __init__(self, name):
        self.name = name

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        if CollidingKey.armed:
            raise RuntimeError("comparison failed")
        return other is self


@pytest.mark.parametrize(("format", "name"), [("plink1", "bim"), ("bgen", "sample")])
def test_member_lookup_errors_are_not_taken_for_absent_members(complete_fileset, format, name):
    members = {"bgen": "absent.bgen", **complete_fileset.members}
    members.pop(name, None)
    members[CollidingKey(name)] = "x"
    CollidingKey.armed = True
    try:
        with pytest.raises(RuntimeError, match="comparison failed"):
            kiln.read_metadata(format, members)
    finally:
        CollidingKey.armed = False


def test_checks_run_in_order(complete_fileset):
    # Options are parsed before the format is looked at.
    with pytest.raises(kiln.KilnInvalidOptionError):
        kiln.read_dense("PLINK1", complete_fileset.members, {"dosage": "x"})
    with pytest.raises(ValueError) as info:
        kiln.read_dense("PLINK1", complete_fileset.members, HARDCALL)
    assert info.value.args == ("unsupported source format: PLINK1",)
    members = dict(complete_fileset.members)
    del members["bim"]
    with pytest.raises(ValueError) as info:
        kiln.read_dense("plink1", members, HARDCALL)
    assert info.value.args == ("missing source member: bim",)
    del members["bed"]
    with pytest.raises(ValueError) as info:
        kiln.read_dense("plink1", members, HARDCALL)
    assert info.value.args == ("missing source member: bed",)
    with pytest.raises(TypeError):
        kiln.read_dense("plink1", {**complete_fileset.members, "bed": 5}, HARDCALL)


def test_support_table_refuses_before_opening_files():
    absent = {"bed": "/nonexistent.bed", "bim": "/nonexistent.bim", "fam": "/nonexistent.fam"}
    with pytest.raises(kiln.KilnUnsupportedRepresentationError) as info:
        kiln.read_sparse("plink1", absent, {"dosage": "dosage"})
    assert info.value.args == ("sparse dosage-backed genotype reads are intentionally unsupported",)
    for read in (kiln.read_haplotypes_dense, kiln.read_haplotypes_sparse):
        with pytest.raises(kiln.KilnUnsupportedRepresentationError) as info:
            read("plink1", absent, HARDCALL)
        assert info.value.args == ("unsupported haplotype format: plink1",)


def test_support_table_refusals_come_before_member_checks():
    with pytest.raises(kiln.KilnUnsupportedRepresentationError):
        kiln.read_dense("bgen", {"bgen": "x.bgen"}, HARDCALL)  # refused by the support table
    with pytest.raises(TypeError):
        kiln.read_metadata("bgen", {"bgen": "x.bgen", "sample": None})


@pytest.mark.parametrize(
    ("name", "signature", "doc"),
    [
        ("read_metadata", "(format, members)", "Read source metadata and convert it into Python-owned Arrow stream wrappers."),
        ("read_dense", "(format, members, options)", "Read dense genotypes from a resolved source."),
        ("read_sparse", "(format, members, options)", "Read sparse genotypes from a resolved source."),
        ("read_haplotypes_dense", "(format, members, options)", "Read dense haplotype rows from a resolved source."),
        ("read_haplotypes_sparse", "(format, members, options)", "Read sparse haplotype rows from a resolved source."),
    ],
)
def test_read_function_signatures(name, signature, doc):
    function = getattr(kiln, name)
    assert function.__text_signature__ == signature
    assert function.__doc__ == doc
    with pytest.raises(TypeError):
        function("plink1", [], {}) if "options" in signature else function("plink1", [])


def test_dense_result_layout_and_ownership(complete_fileset):
    result = kiln.read_dense("plink1", complete_fileset.members, HARDCALL)
    values = result["values"]
    assert values.dtype == np.float32 and values.ndim == 1 and values.flags.writeable
    assert result["shape"] == (33, 40)
    # Element 1 is sample 0, variant 1.
    assert values[1] == np.float32(complete_fileset.reference[0, 1])
    assert list(result["diagnostics"]) == [
        "requested_samples", "retained_samples", "missing_samples", "candidate_variants",
        "retained_variants", "dropped_metadata_variants", "dropped_genotype_variants",
    ]
    view = values[5:10]
    expected = view.copy()
    values[0] = 7.0
    del result, values
    gc.collect()
    np.testing.assert_array_equal(view, expected)  # the buffer outlives the dictionary
    other = kiln.read_dense("plink1", complete_fileset.members, HARDCALL)["values"]
    assert other[0] != 7.0


def test_arrow_frames(complete_fileset):
    metadata = kiln.read_metadata("plink1", complete_fileset.members)
    frame = metadata["samples"]
    assert type(frame).__name__ == "ArrowMetadataFrame" and type(frame).__module__ == "tamsu._kiln"
    assert frame.__arrow_c_stream__.__text_signature__ == "($self, requested_schema=None)"
    with pytest.raises(TypeError):
        type(frame)()
    with pytest.raises(TypeError):
        frame.__arrow_c_stream__(5)
    first = pa.table(frame)
    assert pa.table(frame).equals(first)  # a second export gives the same data
    father = pa.RecordBatchReader.from_stream(frame).read_next_batch().column("father")
    assert father.null_count > 0 and father.buffers()[0] is not None
    fid = first.column("fid").chunk(0)
    assert fid.null_count == 0 and fid.buffers()[0] is None  # no bitmap without nulls
    # The stream owns its buffers: it stays readable after the frame is gone.
    capsule = metadata["variants"].__arrow_c_stream__()
    del metadata, frame
    gc.collect()
    reader = pa.RecordBatchReader._import_from_c_capsule(capsule)
    assert reader.read_all().num_rows == 40


def test_zero_row_tables_keep_their_schema(complete_fileset):
    result = kiln.read_dense(
        "plink1", complete_fileset.members,
        {**HARDCALL, "samples": [], "return_samples": True, "return_variants": True,
         "variant_window": {"start": 0, "len": 0}},
    )
    assert result["shape"] == (0, 0)
    samples = pa.table(result["samples"])
    assert samples.num_rows == 0 and samples.column_names[:2] == ["fid", "iid"]
    assert pa.table(result["variants"]).schema.names == ["chrom", "pos", "id", "a0", "a1"]


@pytest.mark.concurrency
def test_two_threads_read_at_the_same_time(tmp_path_factory):
    import sys
    import pathlib

    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
    from plink_fixtures import make_fileset

    directory = tmp_path_factory.mktemp("threads")
    filesets = [make_fileset(directory, 3000, 6000, 0.0, seed=s, with_reference=False) for s in (1, 2)]
    spans = {}
    ticks = []

    def read(i):
        start = time.perf_counter()
        kiln.read_dense("plink1", filesets[i].members, {"dosage": "hardcall", "missing": "nan"})
        spans[i] = (start, time.perf_counter())

    threads = [threading.Thread(target=read, args=(i,)) for i in (0, 1)]
    for thread in threads:
        thread.start()
    while any(thread.is_alive() for thread in threads):
        ticks.append(time.perf_counter())  # only runs while the readers let go of the lock
        time.sleep(0.0005)
    for thread in threads:
        thread.join()
    (s0, e0), (s1, e1) = spans[0], spans[1]
    assert max(s0, s1) < min(e0, e1), "the reads did not overlap"
    assert sum(1 for t in ticks if max(s0, s1) < t < min(e0, e1)) >= 2
