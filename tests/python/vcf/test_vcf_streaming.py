"""Streaming text VCF with _BlockReader: blocks concatenate to the whole read."""

import numpy as np
import pyarrow as pa
import pytest

import tamsu._kiln as kiln
from vcf_fixtures import SAMPLES, VARIANTS, header, records


def predicate(name, **params):
    return {"op": "predicate", "name": name, "params": params}


# kind, sparse, dosage source, the file (of the fixture) and options that the mode needs
MODES = {
    "dense_hardcall": ("geno", False, "hardcall", "bgzf", {"missing": "nan"}),
    "dense_dosage": ("geno", False, "dosage", "plain", {"missing": "impute"}),
    "sparse_hardcall": ("geno", True, "hardcall", "complete", {"variants": predicate("maf", min=0.1)}),
    "dense_haplotype": ("haplo", False, "hardcall", "phased_bgzf", {"missing": "nan"}),
    "sparse_haplotype": ("haplo", True, "hardcall", "complete_phased", {"variants": predicate("maf", min=0.1)}),
}

WHOLE = {
    (False, "geno"): kiln.read_dense,
    (True, "geno"): kiln.read_sparse,
    (False, "haplo"): kiln.read_haplotypes_dense,
    (True, "haplo"): kiln.read_haplotypes_sparse,
}


def columns(block):
    rows, cols = block["shape"]
    if "values" in block:
        return block["values"].reshape(cols, rows)
    matrix = np.zeros((cols, rows), np.float32)
    for c in range(cols):
        start, end = block["indptr"][c], block["indptr"][c + 1]
        matrix[c, block["indices"][start:end]] = block["data"][start:end]
    return matrix


def stream(path, kind, sparse, options, block_size):
    reader = kiln._BlockReader("vcf", {"vcf": str(path)}, kind, sparse, options, block_size)
    blocks = []
    while (block := reader.next_block()) is not None:
        blocks.append(block)
    for _ in range(2):
        assert reader.next_block() is None
    return blocks


@pytest.mark.parametrize("block_size", [1, 7, 64, 10_000])
@pytest.mark.parametrize("mode", list(MODES))
def test_blocks_concatenate_to_the_whole_read(vcf_set, mode, block_size):
    kind, sparse, dosage, file_name, extra = MODES[mode]
    path = getattr(vcf_set, file_name)
    options = {"dosage": dosage, "return_samples": True, "return_variants": True,
               "samples": vcf_set.samples[1::2], **extra}
    whole = WHOLE[(sparse, kind)]("vcf", {"vcf": str(path)}, options)
    blocks = stream(path, kind, sparse, options, block_size)
    widths = [block["shape"][1] for block in blocks]
    assert sum(widths) == whole["shape"][1] > 0
    assert all(w == block_size for w in widths[:-1]) and 1 <= widths[-1] <= block_size
    np.testing.assert_array_equal(np.concatenate([columns(b) for b in blocks]), columns(whole))
    ids = sum((pa.table(b["variants"]).column("id").to_pylist() for b in blocks), [])
    assert ids == pa.table(whole["variants"]).column("id").to_pylist()
    a0 = sum((pa.table(b["variants"]).column("a0").to_pylist() for b in blocks), [])
    assert a0 == pa.table(whole["variants"]).column("a0").to_pylist()
    rows = whole["shape"][0]
    assert all(pa.table(b["samples"]).num_rows == rows for b in blocks)
    candidates = [b["diagnostics"]["candidate_variants"] for b in blocks]
    assert candidates == sorted(candidates)
    assert [b["diagnostics"]["retained_variants"] for b in blocks] == widths
    for key in ("candidate_variants", "dropped_genotype_variants", "retained_samples"):
        assert blocks[-1]["diagnostics"][key] == whole["diagnostics"][key], key


def test_indexed_streams_read_only_the_region(vcf_set):
    options = {"dosage": "hardcall", "missing": "nan", "variants": predicate("region", value="2:1000-7000"),
               "return_variants": True}
    for path in (vcf_set.bgzf, vcf_set.csi, vcf_set.plain):
        blocks = stream(path, "geno", False, options, 5)
        whole = kiln.read_dense("vcf", {"vcf": str(path)}, options)
        assert [b["shape"][1] for b in blocks][:-1] == [5] * (len(blocks) - 1)
        np.testing.assert_array_equal(np.concatenate([columns(b) for b in blocks]), columns(whole))
        expected_candidates = VARIANTS if path == vcf_set.plain else whole["shape"][1]
        assert blocks[-1]["diagnostics"]["candidate_variants"] == expected_candidates
    missing_chromosome = {**options, "variants": predicate("region", value="7:1-100")}
    assert stream(vcf_set.bgzf, "geno", False, missing_chromosome, 5) == []


def test_filter_that_never_passes_yields_nothing(vcf_set):
    never = {"op": "and", "left": predicate("chrom", value="1"), "right": predicate("chrom", value="2")}
    assert stream(vcf_set.bgzf, "geno", False, {"dosage": "hardcall", "variants": never}, 10) == []


def test_an_error_ends_the_stream(tmp_path):
    path = tmp_path / "bad.vcf"
    lines = [(1, p, f"r{p}", "A", "G", ".", ".", ".", "GT", "0/1", "1|1") for p in range(1, 8)]
    lines[4] = (1, 5, "r5", "A", "G", ".", ".", ".", "GT", "0/1", "2/1")
    path.write_text(header(["a", "b"]) + records(*lines))
    reader = kiln._BlockReader("vcf", {"vcf": str(path)}, "geno", False, {"dosage": "hardcall"}, 3)
    assert reader.next_block()["shape"] == (2, 3)
    with pytest.raises(kiln.KilnInvalidSourceError) as info:
        reader.next_block()
    assert info.value.args == (f"invalid source {path}: vcf record 1:5 has unsupported GT: multiallelic GT",)
    assert reader.next_block() is None


def test_refusals_before_any_file_is_opened(tmp_path):
    absent = {"vcf": str(tmp_path / "absent.vcf")}
    with pytest.raises(kiln.KilnUnsupportedRepresentationError) as info:
        kiln._BlockReader("vcf", absent, "geno", True, {"dosage": "dosage"}, 5)
    assert info.value.args == ("sparse dosage-backed genotype reads are intentionally unsupported",)
    with pytest.raises(kiln.KilnInvalidSourceError, match="vcf open error"):
        kiln._BlockReader("vcf", absent, "geno", False, {"dosage": "hardcall"}, 5)
    # A .bcf path given as "vcf" is opened by the BCF reader, as every read of it is.
    bcf = str(tmp_path / "x.bcf")
    with pytest.raises(kiln.KilnInvalidSourceError) as info:
        kiln._BlockReader("vcf", {"vcf": bcf}, "geno", False, {"dosage": "hardcall"}, 5)
    assert info.value.args == (f"invalid source {bcf}: bcf open error: No such file or directory",)


def test_haplotype_rows_in_every_block(vcf_set):
    blocks = stream(vcf_set.phased, "haplo", False,
                    {"dosage": "hardcall", "missing": "nan", "return_samples": True, "samples": vcf_set.samples[:2]},
                    150)
    assert [b["shape"] for b in blocks] == [(4, 150), (4, 150), (4, 100)]
    for block in blocks:
        table = pa.table(block["samples"])
        assert table.column("haplotype_index").to_pylist() == [0, 1, 0, 1]
        assert table.column("source_sample_index").to_pylist() == [0, 0, 1, 1]
    assert SAMPLES > 2
