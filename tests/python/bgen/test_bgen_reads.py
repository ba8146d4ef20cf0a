"""BGEN whole reads against plink2's readings of its own exports, and exact values from
hand-written files."""

import numpy as np
import pyarrow as pa
import pytest

import tamsu._kiln as kiln
from bgen_files import EXPORTS, Block, Sample, Variant, make_index, unphased, write_bgen

DOSAGE = {"dosage": "dosage"}
TOLERANCE = 1e-4  # plink2 holds dosages in 1/16384 units


def dense(members, **options):
    result = kiln.read_dense("bgen", members, {**DOSAGE, **options})
    assert result["values_layout"] == "sample_major"
    return result, result["values"].reshape(result["shape"])


def haplotypes(members, **options):
    result = kiln.read_haplotypes_dense("bgen", members, {**DOSAGE, **options})
    assert result["values_layout"] == "variant_major"
    rows, cols = result["shape"]
    return result, result["values"].reshape(cols, rows).T


def predicate(name, **params):
    return {"op": "predicate", "name": name, "params": params}


def assert_close(values, reference):
    np.testing.assert_array_equal(np.isnan(values), np.isnan(reference))
    np.testing.assert_allclose(values, reference, atol=TOLERANCE, equal_nan=True)


@pytest.mark.parametrize("name", list(EXPORTS))
def test_dosages_match_plink2(exports, name):
    export = exports(name)
    members = export.members
    if name == "v2":
        members = {**members, "sample": str(export.sample)}  # no embedded identifiers
    result, values = dense(members, missing="nan", return_samples=True, return_variants=True)
    assert_close(values, export.dosages)
    assert_close(values, export.ds)
    assert np.isnan(values).any(), "the export should hold missing dosages"
    assert pa.table(result["samples"]).column("iid").to_pylist() == export.iids
    variants = pa.table(result["variants"])
    assert variants.column("a0").to_pylist() == [r.alleles[0] for r in export.records]
    assert variants.column("a1").to_pylist() == [r.alleles[1] for r in export.records]
    assert variants.column("id").to_pylist() == [r.id for r in export.records]
    assert variants.column("pos").to_pylist() == [r.pos for r in export.records]


def test_default_export_counts_the_reference_allele(exports):
    # a1 is the second allele: plink2's REF by default, its ALT with ref-first.
    default, flipped = exports("z8"), exports("r8")
    assert [r.alleles[1] for r in default.records] == [r.alleles[0] for r in flipped.records]
    _, a = dense(default.members, missing="nan")
    _, b = dense(flipped.members, missing="nan")
    np.testing.assert_allclose(a, 2 - b, atol=2 / 255)  # each export rounds to 8 bits


def test_metadata_read(z8):
    metadata = kiln.read_metadata("bgen", z8.members)
    assert pa.table(metadata["samples"]).column("iid").to_pylist() == z8.iids
    variants = pa.table(metadata["variants"])
    assert variants.num_rows == len(z8.records)
    assert variants.column("chrom").to_pylist() == [r.chrom for r in z8.records]
    assert metadata["capabilities"] == {"supports_geno": True, "supports_haplo": False, "phased": False}


def test_keep_list_comes_back_in_source_order(z8):
    keep = [z8.iids[20], z8.iids[3], z8.iids[36]]
    result, values = dense(z8.members, samples=keep, missing="nan", return_samples=True)
    assert_close(values, z8.dosages[[3, 20, 36]])
    assert pa.table(result["samples"]).column("iid").to_pylist() == [z8.iids[i] for i in (3, 20, 36)]
    with pytest.raises(kiln.KilnSampleFilterError):
        dense(z8.members, samples=["nobody"], missing="nan")


@pytest.mark.parametrize(("start", "length"), [(0, 5), (3, 2), (55, 50), (60, 4), (7, 0), (0, 2**60)])
def test_window_selects_source_variants(z8, start, length):
    result, values = dense(z8.members, variant_window={"start": start, "len": length}, missing="nan")
    expected = z8.dosages[:, start:start + length]
    assert_close(values, expected)
    diagnostics = result["diagnostics"]
    assert diagnostics["retained_variants"] == expected.shape[1]
    # The read stops right after the window's last variant; an empty window reads none.
    assert diagnostics["candidate_variants"] == (min(60, start + length) if length else 0)


def test_window_counts_variants_that_pass_the_filter(z8):
    drop_3 = {"op": "not", "expr": predicate("id_in", values=[z8.records[3].id])}
    result, values = dense(z8.members, variants=drop_3, variant_window={"start": 2, "len": 3},
                           missing="nan", return_variants=True)
    assert_close(values, z8.dosages[:, [2, 4, 5]])
    assert pa.table(result["variants"]).column("id").to_pylist() == [z8.records[i].id for i in (2, 4, 5)]


def dosage_stats(reference):
    called = (~np.isnan(reference)).sum(axis=0)
    total = np.nansum(reference, axis=0)
    minor = np.minimum(total, 2 * called - total)
    maf = minor / (2 * called)
    return minor, maf, np.isnan(reference).mean(axis=0)


def filter_cases(export):
    records = export.records
    chrom = np.array([r.chrom for r in records])
    pos = np.array([r.pos for r in records])
    minor, maf, missing_rate = dosage_stats(export.dosages)
    f32 = lambda x: float(np.float32(x))  # noqa: E731  thresholds are held as float32
    ids = [records[i].id for i in (0, 9, 41)]
    return {
        "chrom": (predicate("chrom", value="2"), chrom == "2"),
        "region": (predicate("region", value="1:1500-3000"), (chrom == "1") & (pos >= 1500) & (pos <= 3000)),
        "id_in": (predicate("id_in", values=ids), np.isin([r.id for r in records], ids)),
        "maf": (predicate("maf", min=0.25), maf >= f32(0.25)),
        "mac": (predicate("mac", min=12), minor >= 12),
        "missing_rate": (predicate("missing_rate", max=0.03), missing_rate <= f32(0.03)),
        "and": ({"op": "and", "left": predicate("chrom", value="1"), "right": predicate("maf", min=0.2)},
                (chrom == "1") & (maf >= f32(0.2))),
        "contradiction": ({"op": "and", "left": predicate("chrom", value="1"),
                           "right": predicate("chrom", value="2")}, np.zeros(len(records), bool)),
    }


FILTERS = ["chrom", "region", "id_in", "maf", "mac", "missing_rate", "and", "contradiction"]


@pytest.mark.parametrize("export_name", ["z8", "s16", "z2"])
@pytest.mark.parametrize("case", FILTERS)
def test_filters_keep_the_expected_variants(exports, export_name, case):
    export = exports(export_name)
    variant_filter, mask = filter_cases(export)[case]
    # Thresholds near a variant's value would make the oracle's rounding decide.
    assert 0 < mask.sum() < len(mask) or case == "contradiction"
    result, values = dense(export.members, variants=variant_filter, missing="nan", return_variants=True)
    assert_close(values, export.dosages[:, mask])
    assert pa.table(result["variants"]).column("id").to_pylist() == [
        r.id for r, keep in zip(export.records, mask) if keep]
    diagnostics = result["diagnostics"]
    assert diagnostics["candidate_variants"] == (0 if case == "contradiction" else len(mask))
    assert (diagnostics["dropped_metadata_variants"] + diagnostics["dropped_genotype_variants"]
            == diagnostics["candidate_variants"] - mask.sum())


@pytest.mark.parametrize("without_rowid", [True, False], ids=["without_rowid", "rowid"])
@pytest.mark.parametrize("region", ["1:1500-3000", "2:1-100000", "2:9000-9000", "3:1-10"])
def test_region_through_the_index_equals_the_sequential_read(exports, tmp_path, without_rowid, region):
    export = exports("s8")
    bgen = tmp_path / "indexed.bgen"
    bgen.write_bytes(export.bgen.read_bytes())
    options = dict(variants=predicate("region", value=region), missing="nan", return_variants=True)
    sequential, expected = dense({"bgen": str(bgen)}, **options)
    make_index(bgen, without_rowid)
    indexed, values = dense({"bgen": str(bgen)}, **options)
    np.testing.assert_array_equal(values, expected)
    assert pa.table(indexed["variants"]).equals(pa.table(sequential["variants"]))
    # Only the region's records are visited.
    assert indexed["diagnostics"]["candidate_variants"] == values.shape[1]
    assert sequential["diagnostics"]["candidate_variants"] == 60


def test_index_with_a_wrong_size_fails_after_that_record(z8, tmp_path):
    bgen = tmp_path / "bad.bgen"
    bgen.write_bytes(z8.bgen.read_bytes())
    make_index(bgen, size_delta=1)
    with pytest.raises(kiln.KilnInvalidSourceError) as info:
        dense({"bgen": str(bgen)}, variants=predicate("region", value="1:1-5000"), missing="nan")
    assert info.value.args[0].endswith("bgen index byte range does not match decoded variant record")


def test_missing_policies(z8):
    with pytest.raises(kiln.KilnMissingDataError):
        dense(z8.members)
    _, values = dense(z8.members, missing="impute")
    reference = z8.dosages
    missing = np.isnan(reference)
    np.testing.assert_allclose(values[~missing], reference[~missing], atol=TOLERANCE)
    means = np.nanmean(reference, axis=0)
    rows, cols = np.nonzero(missing)
    np.testing.assert_allclose(values[rows, cols], means[cols], atol=TOLERANCE)


def test_haplotypes_match_plink2(phased):
    unphased_ids = [r.id for r in phased.records if not r.phased]
    assert unphased_ids, "the fixture should hold an unphased block"
    keep = [r.phased for r in phased.records]
    skip_unphased = {"op": "not", "expr": predicate("id_in", values=unphased_ids)}
    result, values = haplotypes(phased.members, variants=skip_unphased, missing="nan",
                                return_samples=True)
    assert_close(values, phased.haplotypes[:, keep])
    samples = pa.table(result["samples"])
    assert samples.column("iid").to_pylist() == [iid for iid in phased.iids for _ in (0, 1)]
    assert samples.column("haplotype_index").to_pylist() == [0, 1] * len(phased.iids)
    assert samples.column("source_sample_index").to_pylist() == [i for i in range(len(phased.iids)) for _ in (0, 1)]
    # The unphased block fails the read only when it is decoded.
    with pytest.raises(kiln.KilnUnsupportedRepresentationError) as info:
        haplotypes(phased.members, missing="nan")
    assert info.value.args == ("unsupported bgen unphased probability block in retained haplotype dosage variant",)
    first_unphased = keep.index(False)
    _, before = haplotypes(phased.members, missing="nan",
                           variant_window={"start": 0, "len": first_unphased})
    assert_close(before, phased.haplotypes[:, :first_unphased])


def test_haplotype_keep_list_rows(phased):
    keep = [phased.iids[5], phased.iids[1], phased.iids[9]]
    result, values = haplotypes(phased.members, samples=keep, missing="nan", return_samples=True,
                                variant_window={"start": 0, "len": 3})
    assert values.shape == (6, 3)
    rows = [2 * i + h for i in (1, 5, 9) for h in (0, 1)]
    assert_close(values, phased.haplotypes[rows, :3])
    samples = pa.table(result["samples"])
    assert samples.column("source_sample_index").to_pylist() == [1, 1, 5, 5, 9, 9]


# ------------------------------------------------------------- hand-written files

SAMPLES = ["a", "b", "c", "d"]


def unphased_dosage(x0, x1, bits):
    """p1 + 2 * p2 in float32, clamped, as the decoder computes it."""
    m = np.float32(2**bits - 1)
    p0, p1 = np.float32(x0) / m, np.float32(x1) / m
    return float(np.clip(p1 + np.float32(2) * ((np.float32(1) - p0) - p1), 0, 2))


def phased_dosage(x0, x1, bits):
    m = 2**bits - 1
    return float(np.float32(min(max(2 - x0 / m - x1 / m, 0), 2)))


EXACT_COLUMNS = [
    (unphased((255, 0), (0, 255), (0, 0), (85, 85)), [0, 1, 2, unphased_dosage(85, 85, 8)]),
    # 2 bits, sample d missing (its values stored, as plink2 writes them)
    (unphased((3, 0), (0, 3), (1, 1), (0, 0), bits=2, missing=(3,)),
     [0, 1, unphased_dosage(1, 1, 2), np.nan]),
    # 3 bits: values straddle byte boundaries
    (unphased((5, 2), (0, 0), (7, 0), (1, 6), bits=3),
     [unphased_dosage(5, 2, 3), 2, 0, unphased_dosage(1, 6, 3)]),
    # 32 bits needs 64-bit scaling
    (Block([Sample(0, 0), Sample(2**32 - 1, 0), Sample(2**31, 2**31 - 1), Sample(0, 2**32 - 1)], bits=32),
     [2, 0, unphased_dosage(2**31, 2**31 - 1, 32), 1]),
    (Block([Sample(0, 65535), Sample(65535, 65535), Sample(0, 0), Sample(32768, 0)], phased=True, bits=16),
     [1, 0, 2, phased_dosage(32768, 0, 16)]),
    # only the called samples stored (4 packed bytes, against 5 for every sample)
    (Block([Sample(1, 0), Sample(missing=True), Sample(31, 31), Sample(0, 3)], phased=True, bits=5,
           store_missing=False),
     [phased_dosage(1, 0, 5), np.nan, 0, phased_dosage(0, 3, 5)]),
]


@pytest.mark.parametrize("compression", [0, 1, 2], ids=["stored", "zlib", "zstd"])
def test_exact_values_of_hand_written_blocks(tmp_path, compression):
    variants = [Variant(block, varid=f"v{i}") for i, (block, _) in enumerate(EXACT_COLUMNS)]
    path = write_bgen(tmp_path / "exact.bgen", SAMPLES, variants, compression=compression)
    expected = np.array([column for _, column in EXACT_COLUMNS], dtype=np.float32).T
    _, values = dense({"bgen": str(path)}, missing="nan")
    np.testing.assert_array_equal(values, expected)
    # The same values through a filter (columns collected, then transposed) and a keep list.
    _, filtered = dense({"bgen": str(path)}, missing="nan", variants=predicate("chrom", value="1"))
    np.testing.assert_array_equal(filtered, expected)
    _, kept = dense({"bgen": str(path)}, missing="nan", samples=["d", "b"])
    np.testing.assert_array_equal(kept, expected[[1, 3]])


REFUSALS = [
    (kiln.read_dense, "hardcall", 'bgen hardcall genotype reads are not implemented; use dosage="dosage"'),
    (kiln.read_sparse, "dosage", "bgen sparse genotype reads are not implemented"),
    (kiln.read_sparse, "hardcall", "bgen sparse genotype reads are not implemented"),
    (kiln.read_haplotypes_dense, "hardcall", 'bgen hardcall haplotype reads are not implemented; use '
                                             'dosage="dosage" for source-encoded phased haplotype dosage'),
    (kiln.read_haplotypes_sparse, "dosage", "bgen sparse haplotype reads are not implemented; use dense "
                                            "haplotype reads with sparse=False"),
]


@pytest.mark.parametrize(("read", "dosage", "message"), REFUSALS, ids=lambda x: getattr(x, "__name__", None))
def test_refused_representations(read, dosage, message):
    # Refused by the support table before the (absent) file is opened.
    with pytest.raises(kiln.KilnUnsupportedRepresentationError) as info:
        read("bgen", {"bgen": "/absent.bgen"}, {"dosage": dosage})
    assert info.value.args == (message,)


@pytest.fixture(scope="module")
def missing_batches(tmp_path_factory):
    """plink2's 8-bit export of calls one in six missing (stored in place, as plink2
    writes them), 64 x 160: whole batches of 16 blocks on aligned rows."""
    from bgen_files import make_dummy_fileset, run

    directory = tmp_path_factory.mktemp("missing_batches")
    base = make_dummy_fileset(directory, "m", 64, 160, 0.17, seed=11)
    run("plink2", "--pfile", str(base), "--export", "bgen-1.2", "bits=8", "--out", str(directory / "m"))
    return {"bgen": str(directory / "m.bgen")}


@pytest.mark.parametrize("samples", [None, [f"per{k}" for k in range(1, 64, 3)]])
@pytest.mark.parametrize("missing", ["nan", "impute", None])
def test_missing_calls_in_batches_read_as_one_variant_at_a_time(missing_batches, samples, missing):
    # float32 reads write batches of blocks row by row; float64 reads decode each block
    # on its own and store the same float32 values widened.
    options = {"samples": samples, "missing": missing}
    try:
        batched = dense(missing_batches, **options)[1]
    except kiln.KilnMissingDataError as error:
        with pytest.raises(kiln.KilnMissingDataError, match=str(error)):
            dense(missing_batches, dtype="float64", **options)
        assert missing is None
        return
    single = dense(missing_batches, dtype="float64", **options)[1]
    assert np.isnan(batched).any() == (missing == "nan")
    np.testing.assert_array_equal(batched.astype(np.float64), single)
