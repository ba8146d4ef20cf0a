"""Streaming BCF block by block with _BlockReader, in every mode."""


import numpy as np
import pyarrow as pa
import pytest

import tamsu._kiln as kiln
from memory_caps import address_space_bounded_if_overcommitting
from bcf_files import matrix, predicate, sparse_matrix

# (kind, sparse, dosage source) of the five modes.
MODES = {
    "dense": ("geno", False, "hardcall"),
    "dosage": ("geno", False, "dosage"),
    "sparse": ("geno", True, "hardcall"),
    "haplotypes": ("haplo", False, "hardcall"),
    "sparse_haplotypes": ("haplo", True, "hardcall"),
}

OPTION_SETS = {
    "plain": {"missing": "nan"},
    "keep_and_filter": {
        "samples": ["per20", "per3", "per11"],
        "variants": {"op": "or", "left": predicate("chrom", value="2"), "right": predicate("maf", min=0.2)},
        "missing": "impute",
    },
    "metadata": {"missing": "nan", "return_samples": True, "return_variants": True},
}

COMPLETE = predicate("missing_rate", max=0.0)


def reader(source, mode, options, block_size, name="ds.bcf"):
    kind, sparse, dosage = MODES[mode]
    return kiln._BlockReader("bcf", {"bcf": source.path(name)}, kind, sparse, {"dosage": dosage, **options},
                             block_size)


def stream(source, mode, options, block_size):
    blocks = []
    stream_reader = reader(source, mode, options, block_size)
    while (block := stream_reader.next_block()) is not None:
        blocks.append(block)
    for _ in range(2):
        assert stream_reader.next_block() is None
    return blocks


def whole(source, mode, options):
    kind, sparse, dosage = MODES[mode]
    function = {("geno", False): kiln.read_dense, ("geno", True): kiln.read_sparse,
                ("haplo", False): kiln.read_haplotypes_dense, ("haplo", True): kiln.read_haplotypes_sparse}
    return function[kind, sparse]("bcf", {"bcf": source.path("ds.bcf")}, {"dosage": dosage, **options})


def values(block, mode):
    return sparse_matrix(block) if MODES[mode][1] else matrix(block)


@pytest.mark.parametrize("block_size", [1, 7, 1000])
@pytest.mark.parametrize("option_set", list(OPTION_SETS))
@pytest.mark.parametrize("mode", list(MODES))
def test_blocks_concatenate_to_the_whole_read(phased, mode, option_set, block_size):
    options = dict(OPTION_SETS[option_set])
    if MODES[mode][1]:
        # Sparse reads store no missing calls: keep the complete variants.
        filters = [COMPLETE] + ([options["variants"]] if "variants" in options else [])
        options["variants"] = {"op": "and", "left": filters[0], "right": filters[-1]}
    expected = whole(phased, mode, options)
    blocks = stream(phased, mode, options, block_size)
    widths = [block["shape"][1] for block in blocks]
    assert all(w == block_size for w in widths[:-1]) and 1 <= widths[-1] <= block_size
    assert sum(widths) == expected["shape"][1]
    np.testing.assert_array_equal(np.concatenate([values(b, mode) for b in blocks], axis=1),
                                  values(expected, mode))
    candidates = [b["diagnostics"]["candidate_variants"] for b in blocks]
    assert candidates == sorted(candidates)
    assert [b["diagnostics"]["retained_variants"] for b in blocks] == widths
    for key in ("requested_samples", "retained_samples"):
        assert blocks[-1]["diagnostics"][key] == expected["diagnostics"][key], key
    # The last block stops at its last kept variant; records dropped after it are counted
    # by the call that finds the end.
    for key in ("candidate_variants", "dropped_metadata_variants", "dropped_genotype_variants"):
        assert blocks[-1]["diagnostics"][key] <= expected["diagnostics"][key], key
    if options.get("return_variants"):
        ids = sum((pa.table(b["variants"]).column("id").to_pylist() for b in blocks), [])
        assert ids == pa.table(expected["variants"]).column("id").to_pylist()
        rows = 2 * 21 if MODES[mode][0] == "haplo" else 21
        assert all(pa.table(b["samples"]).num_rows == rows for b in blocks)


def test_three_three_one_then_nothing(phased):
    first_seven = predicate("id_in", values=[f"snp{i}" for i in range(7)])
    blocks = stream(phased, "dense", {"missing": "nan", "variants": first_seven}, 3)
    assert [b["shape"][1] for b in blocks] == [3, 3, 1]


def test_constant_false_filter(phased):
    never = {"op": "and", "left": predicate("chrom", value="1"), "right": predicate("chrom", value="2")}
    assert reader(phased, "dense", {"missing": "nan", "variants": never}, 10).next_block() is None
    # The whole read reads every record and drops it on metadata.
    result = whole(phased, "dense", {"missing": "nan", "variants": never})
    assert result["shape"] == (21, 0)
    assert result["diagnostics"]["candidate_variants"] == result["diagnostics"]["dropped_metadata_variants"] == 120


@pytest.mark.parametrize("mode", list(MODES))
def test_huge_block_sizes_reserve_nothing_ahead(phased, mode):
    options = {"missing": "nan", "return_variants": True}
    if MODES[mode][1]:
        options["variants"] = COMPLETE
    with address_space_bounded_if_overcommitting():
        block = reader(phased, mode, options, 2**60).next_block()
    assert block["shape"][1] == whole(phased, mode, options)["shape"][1]
