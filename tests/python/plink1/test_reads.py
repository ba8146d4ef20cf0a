"""PLINK 1 whole reads against the real tools' additive exports."""

import numpy as np
import pyarrow as pa
import pytest

import tamsu._kiln as kiln
from plink_fixtures import plink19_reference

HARDCALL = {"dosage": "hardcall"}


def dense(fileset, **options):
    result = kiln.read_dense("plink1", fileset.members, {**HARDCALL, **options})
    assert result["values_layout"] == "sample_major"
    return result, result["values"].reshape(result["shape"])


def test_whole_read_matches_both_tools(fileset):
    _, values = dense(fileset, missing="nan")
    np.testing.assert_array_equal(values, fileset.reference.astype(np.float32))
    np.testing.assert_array_equal(values, plink19_reference(fileset).astype(np.float32))
    assert np.isnan(values).any(), "the fixture should hold missing calls"


def test_keep_list_comes_back_in_source_order(fileset):
    keep = [fileset.iids[20], fileset.iids[3], fileset.iids[36]]
    result, values = dense(fileset, samples=keep, missing="nan", return_samples=True)
    np.testing.assert_array_equal(values, fileset.reference[[3, 20, 36]].astype(np.float32))
    assert pa.table(result["samples"]).column("iid").to_pylist() == [
        fileset.iids[3], fileset.iids[20], fileset.iids[36]
    ]
    diagnostics = result["diagnostics"]
    assert (diagnostics["requested_samples"], diagnostics["retained_samples"]) == (3, 3)


def test_keep_list_errors(fileset):
    with pytest.raises(kiln.KilnSampleFilterError) as info:
        dense(fileset, samples=[fileset.iids[0], "nobody"], missing="nan")
    assert info.value.args == ("missing requested sample(s): requested=2 retained=1 missing=1",)
    with pytest.raises(kiln.KilnInvalidSourceError, match="must not contain duplicate sample IDs"):
        dense(fileset, samples=[fileset.iids[0]] * 2, missing="nan")


@pytest.mark.parametrize(("start", "length"), [(0, 5), (2, 3), (140, 50), (150, 4), (7, 0)])
def test_window_selects_source_variants(fileset, start, length):
    result, values = dense(fileset, variant_window={"start": start, "len": length}, missing="nan")
    expected = fileset.reference[:, start : start + length].astype(np.float32)
    np.testing.assert_array_equal(values, expected)
    assert result["diagnostics"]["retained_variants"] == expected.shape[1]


def test_window_counts_variants_that_pass_the_filter(fileset):
    drop_3 = {"op": "not", "expr": {"op": "predicate", "name": "id_in", "params": {"values": [fileset.bim[3][1]]}}}
    result, values = dense(
        fileset, variants=drop_3, variant_window={"start": 2, "len": 3}, missing="nan",
        return_variants=True,
    )
    np.testing.assert_array_equal(values, fileset.reference[:, [2, 4, 5]].astype(np.float32))
    assert pa.table(result["variants"]).column("id").to_pylist() == [
        fileset.bim[i][1] for i in (2, 4, 5)
    ]


def observed_stats(reference):
    called = (~np.isnan(reference)).sum(axis=0)
    a1 = np.nansum(reference, axis=0)
    minor = np.minimum(a1, 2 * called - a1)
    with np.errstate(invalid="ignore", divide="ignore"):
        maf = minor / (2 * called)
    missing_rate = np.isnan(reference).sum(axis=0) / reference.shape[0]
    return called, minor, maf, missing_rate


def predicate(name, **params):
    return {"op": "predicate", "name": name, "params": params}


def expected_masks(fileset):
    bim = fileset.bim
    called, minor, maf, missing_rate = observed_stats(fileset.reference)
    chrom = np.array([row[0] for row in bim])
    pos = np.array([int(row[3]) for row in bim])
    single_base = np.array([len(row[4]) == 1 and len(row[5]) == 1 for row in bim])
    f32 = lambda x: float(np.float32(x))  # noqa: E731  thresholds are held as float32
    ids = [bim[i][1] for i in (0, 9, 77, 149)]
    return [
        ("chrom", predicate("chrom", value="2"), chrom == "2"),
        ("region", predicate("region", value="1:200-505"), (chrom == "1") & (pos >= 200) & (pos <= 505)),
        ("id_in", predicate("id_in", values=ids), np.isin([row[1] for row in bim], ids)),
        ("snp", predicate("snp"), single_base),
        ("biallelic", predicate("biallelic"), np.ones(len(bim), bool)),
        ("maf", predicate("maf", min=0.2), (called > 0) & (maf >= f32(0.2))),
        ("maf_range", predicate("maf", min=0.05, max=0.3), (called > 0) & (maf >= f32(0.05)) & (maf <= f32(0.3))),
        ("mac", predicate("mac", min=10), (called > 0) & (minor >= 10)),
        ("missing_rate", predicate("missing_rate", max=0.05), missing_rate <= f32(0.05)),
        ("polymorphic", predicate("polymorphic"), (called > 0) & (minor > 0)),
        ("and", {"op": "and", "left": predicate("chrom", value="1"), "right": predicate("maf", min=0.25)},
         (chrom == "1") & (called > 0) & (maf >= f32(0.25))),
        ("or", {"op": "or", "left": predicate("snp"), "right": predicate("mac", max=3)},
         single_base | ((called > 0) & (minor <= 3))),
        ("not", {"op": "not", "expr": predicate("missing_rate", max=0.05)}, ~(missing_rate <= f32(0.05))),
        ("contradiction", {"op": "and", "left": predicate("chrom", value="1"), "right": predicate("chrom", value="2")},
         np.zeros(len(bim), bool)),
    ]


def filter_cases():
    # The masks need the fixture, so the cases are indexed and resolved in the test.
    return [pytest.param(i, id=name) for i, name in enumerate(
        ["chrom", "region", "id_in", "snp", "biallelic", "maf", "maf_range", "mac",
         "missing_rate", "polymorphic", "and", "or", "not", "contradiction"])]


@pytest.mark.parametrize("case", filter_cases())
def test_filters_keep_the_expected_variants(fileset, case):
    name, variant_filter, mask = expected_masks(fileset)[case]
    assert 0 < mask.sum() < len(mask) or name in ("biallelic", "contradiction")
    result, values = dense(fileset, variants=variant_filter, missing="nan", return_variants=True)
    np.testing.assert_array_equal(values, fileset.reference[:, mask].astype(np.float32))
    kept_ids = pa.table(result["variants"]).column("id").to_pylist()
    assert kept_ids == [row[1] for row, keep in zip(fileset.bim, mask) if keep]
    diagnostics = result["diagnostics"]
    assert diagnostics["retained_variants"] == mask.sum()
    if name == "contradiction":
        # A filter that can never pass ends the read before any variant is visited.
        assert diagnostics["candidate_variants"] == 0
        return
    assert diagnostics["candidate_variants"] == len(mask)
    assert (
        diagnostics["dropped_metadata_variants"] + diagnostics["dropped_genotype_variants"]
        == len(mask) - mask.sum()
    )


def test_filter_on_a_keep_list_counts_only_selected_samples(fileset):
    keep_rows = list(range(0, 37, 3))
    reference = fileset.reference[keep_rows]
    _, minor, _, _ = observed_stats(reference)
    result, values = dense(
        fileset, samples=[fileset.iids[i] for i in keep_rows], variants=predicate("polymorphic"),
        missing="nan",
    )
    np.testing.assert_array_equal(values, reference[:, minor > 0].astype(np.float32))


def test_metadata_filter_drops_are_counted(fileset):
    result, values = dense(fileset, variants=predicate("chrom", value="X"), missing="nan")
    assert values.shape == (37, 0)
    assert result["diagnostics"]["dropped_metadata_variants"] == 150
    assert result["diagnostics"]["candidate_variants"] == 150


@pytest.mark.parametrize("policy", ["raise", None])
def test_raise_policy_refuses_missing_calls(fileset, policy):
    options = {} if policy is None else {"missing": policy}
    with pytest.raises(kiln.KilnMissingDataError) as info:
        dense(fileset, **options)
    assert info.value.args == ("missing genotype calls are present in retained data",)


def test_impute_policy_writes_the_column_mean(fileset):
    _, values = dense(fileset, missing="impute")
    reference = fileset.reference.astype(np.float32)
    missing = np.isnan(reference)
    means = np.nanmean(reference, axis=0)
    np.testing.assert_array_equal(values[~missing], reference[~missing])
    rows, cols = np.nonzero(missing)
    np.testing.assert_allclose(values[rows, cols], means[cols], rtol=1e-6)


def test_complete_source_reads_under_raise(complete_fileset):
    _, values = dense(complete_fileset)
    np.testing.assert_array_equal(values, complete_fileset.reference.astype(np.float32))


def test_sparse_equals_dense_after_minor_allele_flip(complete_fileset):
    options = {**HARDCALL, "return_variants": True, "return_samples": True}
    sparse = kiln.read_sparse("plink1", complete_fileset.members, options)
    rows, cols = sparse["shape"]
    matrix = np.zeros((rows, cols), np.float32)
    for c in range(cols):
        start, end = sparse["indptr"][c], sparse["indptr"][c + 1]
        matrix[sparse["indices"][start:end], c] = sparse["data"][start:end]
    assert sparse["indices"].dtype == np.int32 and sparse["indptr"].dtype == np.int32
    reference = complete_fileset.reference.astype(np.float32)
    flipped = reference.sum(axis=0) > reference.shape[0]
    assert flipped.any() and not flipped.all()
    np.testing.assert_array_equal(matrix, np.where(flipped, 2 - reference, reference))
    assert not (sparse["data"] == 0).any()
    variants = pa.table(sparse["variants"])
    for i, row in enumerate(complete_fileset.bim):
        a0, a1 = (row[4], row[5]) if flipped[i] else (row[5], row[4])
        assert (variants.column("a0")[i].as_py(), variants.column("a1")[i].as_py()) == (a0, a1)
    assert pa.table(sparse["samples"]).num_rows == rows


def test_sparse_refuses_missing_calls_whatever_the_policy(fileset):
    with pytest.raises(kiln.KilnMissingDataError) as info:
        kiln.read_sparse("plink1", fileset.members, {**HARDCALL, "missing": "nan"})
    assert info.value.args == ("sparse missing values are not stored in this release",)


def test_empty_results(fileset):
    sparse = kiln.read_sparse(
        "plink1", fileset.members, {**HARDCALL, "variant_window": {"start": 0, "len": 0}}
    )
    assert sparse["indptr"].tolist() == [0]
    assert sparse["indices"].size == 0 and sparse["data"].size == 0
    assert sparse["shape"] == (37, 0)
    result, _ = dense(fileset, variant_window={"start": 200, "len": 10}, return_variants=True)
    assert result["values"].size == 0 and result["shape"] == (37, 0)
    assert pa.table(result["variants"]).num_rows == 0


def test_metadata_read_matches_the_text_files(fileset):
    metadata = kiln.read_metadata("plink1", fileset.members)
    assert metadata["capabilities"] == {"supports_geno": True, "supports_haplo": False, "phased": False}
    samples = pa.table(metadata["samples"])
    assert samples.column_names == ["fid", "iid", "father", "mother", "sex", "phenotype"]
    assert samples.column("iid").to_pylist() == fileset.iids
    assert samples.column("fid").to_pylist() == [row[0] for row in fileset.fam]
    assert samples.column("father").to_pylist() == [None if row[2] == "0" else row[2] for row in fileset.fam]
    assert samples.column("sex").to_pylist() == [row[4] for row in fileset.fam]
    variants = pa.table(metadata["variants"])
    assert variants.schema == pa.schema(
        [pa.field("chrom", pa.string(), False), pa.field("pos", pa.int64(), False),
         pa.field("id", pa.string(), False), pa.field("a0", pa.string(), False),
         pa.field("a1", pa.string(), False)]
    )
    assert variants.to_pylist() == [
        {"chrom": r[0], "pos": int(r[3]), "id": r[1], "a0": r[5], "a1": r[4]} for r in fileset.bim
    ]
