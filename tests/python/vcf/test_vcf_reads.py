"""Whole text VCF reads from Python against bcftools and plink2's PLINK 1 import."""

import numpy as np
import pyarrow as pa
import pytest

import tamsu._kiln as kiln
from vcf_fixtures import CHROM1, SAMPLES, VARIANTS, gt_matrix, header, query_rows, records, run

NAN = {"dosage": "hardcall", "missing": "nan"}


def predicate(name, **params):
    return {"op": "predicate", "name": name, "params": params}


def dense(path, options, haplotype=False):
    read = kiln.read_haplotypes_dense if haplotype else kiln.read_dense
    result = read("vcf", {"vcf": str(path)}, options)
    assert result["values_layout"] == "variant_major"
    rows, cols = result["shape"]
    return result, result["values"].reshape(cols, rows)  # variants x rows


def sparse_matrix(result):
    rows, cols = result["shape"]
    matrix = np.zeros((cols, rows), np.float32)
    for c in range(cols):
        start, end = result["indptr"][c], result["indptr"][c + 1]
        matrix[c, result["indices"][start:end]] = result["data"][start:end]
    return matrix


def ids(result):
    return pa.table(result["variants"]).column("id").to_pylist()


def orient_on_minor_allele(values, ploidy):
    """The sparse reads' orientation: a variant whose ALT total exceeds half the alleles
    counts REF instead (ties keep ALT)."""
    out = values.copy()
    flipped = out.sum(axis=1, dtype=np.float64) > ploidy * out.shape[1] / 2
    out[flipped] = ploidy - out[flipped]
    return out, flipped


@pytest.mark.parametrize("kind", ["plain", "bgzf_tbi", "bgz_csi", "gzip"])
def test_every_compression_reads_the_same_values_as_bcftools(vcf_set, kind):
    path = vcf_set.compressions[kind]
    result, values = dense(path, {**NAN, "return_samples": True, "return_variants": True})
    np.testing.assert_array_equal(values, vcf_set.gt)
    assert pa.table(result["samples"]).column("iid").to_pylist() == vcf_set.samples
    variants = pa.table(result["variants"])
    for column, name in enumerate(("chrom", "pos", "id", "a0", "a1")):
        assert [str(x) for x in variants.column(name).to_pylist()] == [row[column] for row in vcf_set.metadata]
    _, dosages = dense(path, {"dosage": "dosage", "missing": "nan"})
    np.testing.assert_array_equal(dosages, vcf_set.ds)
    assert np.isnan(values).any() and np.isnan(dosages).any(), "the fixture should hold missing values"


def test_hard_calls_equal_the_plink1_import(vcf_set):
    plink1 = kiln.read_dense("plink1", vcf_set.plink1, NAN)
    reference = plink1["values"].reshape(plink1["shape"]).T  # both count ALT copies
    _, values = dense(vcf_set.bgzf, NAN)
    np.testing.assert_array_equal(values, reference)


@pytest.mark.parametrize("path_name", ["phased", "phased_bgzf"])
def test_haplotypes_equal_bcftools(vcf_set, path_name):
    path = getattr(vcf_set, path_name)
    result, values = dense(path, {**NAN, "return_samples": True}, haplotype=True)
    np.testing.assert_array_equal(values, vcf_set.haplotypes)
    samples = pa.table(result["samples"])
    assert samples.column("iid").to_pylist()[:4] == [vcf_set.samples[0]] * 2 + [vcf_set.samples[1]] * 2
    assert samples.column("haplotype_index").to_pylist()[:4] == [0, 1, 0, 1]
    assert samples.column("source_sample_index").to_pylist()[:4] == [0, 0, 1, 1]


def test_sparse_reads_are_the_dense_reads_oriented_on_the_minor_allele(vcf_set):
    options = {"dosage": "hardcall", "return_variants": True}
    result = kiln.read_sparse("vcf", {"vcf": str(vcf_set.complete)}, options)
    _, values = dense(vcf_set.complete, options)
    np.testing.assert_array_equal(values, gt_matrix(query_rows(vcf_set.complete, "[%GT\\t]\\n")))
    expected, flipped = orient_on_minor_allele(values, 2)
    assert flipped.any() and not flipped.all()
    np.testing.assert_array_equal(sparse_matrix(result), expected)
    variants = pa.table(result["variants"])
    alleles = query_rows(vcf_set.complete, "%REF\\t%ALT\\n")
    for c, (ref, alt) in enumerate(alleles):
        assert (variants.column("a0")[c].as_py(), variants.column("a1")[c].as_py()) == (
            (alt, ref) if flipped[c] else (ref, alt)
        )

    haplotypes = kiln.read_haplotypes_sparse("vcf", {"vcf": str(vcf_set.complete_phased)}, options)
    _, dense_haplotypes = dense(vcf_set.complete_phased, options, haplotype=True)
    expected, flipped = orient_on_minor_allele(dense_haplotypes, 1)
    assert flipped.any()
    np.testing.assert_array_equal(sparse_matrix(haplotypes), expected)
    assert haplotypes["shape"] == (2 * SAMPLES, VARIANTS)


def test_keep_lists_come_back_in_source_order(vcf_set):
    keep = [vcf_set.samples[29], vcf_set.samples[2], vcf_set.samples[11]]
    for path in (vcf_set.plain, vcf_set.bgzf):
        result, values = dense(path, {**NAN, "samples": keep, "return_samples": True})
        np.testing.assert_array_equal(values, vcf_set.gt[:, [2, 11, 29]])
        assert pa.table(result["samples"]).column("iid").to_pylist() == [vcf_set.samples[i] for i in (2, 11, 29)]
        _, dosages = dense(path, {"dosage": "dosage", "missing": "nan", "samples": keep})
        np.testing.assert_array_equal(dosages, vcf_set.ds[:, [2, 11, 29]])
    result, haplotypes = dense(vcf_set.phased, {**NAN, "samples": keep, "return_samples": True}, haplotype=True)
    columns = [2 * s + h for s in (2, 11, 29) for h in range(2)]
    np.testing.assert_array_equal(haplotypes, vcf_set.haplotypes[:, columns])
    assert pa.table(result["samples"]).column("source_sample_index").to_pylist() == [2, 2, 11, 11, 29, 29]
    with pytest.raises(kiln.KilnSampleFilterError):
        dense(vcf_set.plain, {**NAN, "samples": [vcf_set.samples[0], "nobody"]})


@pytest.mark.parametrize(("start", "length"), [(0, 5), (3, 7), (395, 50), (400, 3), (7, 0)])
def test_windows(vcf_set, start, length):
    result, values = dense(vcf_set.bgzf, {**NAN, "variant_window": {"start": start, "len": length}})
    np.testing.assert_array_equal(values, vcf_set.gt[start : start + length])
    assert result["diagnostics"]["retained_variants"] == values.shape[0]


@pytest.mark.parametrize("length", [2**60, 2**40 * SAMPLES, 2**64 - 1])
def test_huge_windows_neither_allocate_nor_overflow(vcf_set, length):
    for read in (kiln.read_dense, kiln.read_sparse, kiln.read_haplotypes_dense):
        options = {"dosage": "hardcall", "variant_window": {"start": 0, "len": length}, "missing": "nan",
                   "variants": predicate("id_in", values=["snp7"])}
        assert read("vcf", {"vcf": str(vcf_set.complete_phased)}, options)["shape"][1] == 1


def test_policies(vcf_set):
    with pytest.raises(kiln.KilnMissingDataError, match="missing genotype calls are present in retained data"):
        dense(vcf_set.plain, {"dosage": "hardcall"})
    _, imputed = dense(vcf_set.plain, {"dosage": "dosage", "missing": "impute"})
    means = np.nanmean(vcf_set.ds.astype(np.float64), axis=1)
    expected = np.where(np.isnan(vcf_set.ds), means[:, None], vcf_set.ds).astype(np.float32)
    np.testing.assert_allclose(imputed, expected, rtol=1e-6)


FILTERS = {
    "chrom": (predicate("chrom", value="2"), lambda m, gt: m[0] == "2"),
    "maf": (predicate("maf", min=0.2), None),
    "id_and_missing": (
        {"op": "and", "left": predicate("missing_rate", max=0.02),
         "right": {"op": "not", "expr": predicate("id_in", values=["snp5", "snp6"])}},
        lambda m, gt: np.isnan(gt).mean() <= np.float32(0.02) and m[2] not in ("snp5", "snp6"),
    ),
}


def maf_of(gt):
    present = gt[~np.isnan(gt)]
    frequency = present.sum(dtype=np.float64) / (2 * present.size)
    return min(frequency, 1 - frequency)


@pytest.mark.parametrize("name", list(FILTERS))
@pytest.mark.parametrize("metadata", [False, True])
def test_filters_keep_the_expected_variants(vcf_set, name, metadata):
    expression, keeps = FILTERS[name]
    if keeps is None:
        keeps = lambda m, gt: maf_of(gt) >= np.float32(0.2)  # noqa: E731
    wanted = [v for v in range(VARIANTS) if keeps(vcf_set.metadata[v], vcf_set.gt[v])]
    options = {**NAN, "variants": expression, "return_variants": metadata}
    for path in (vcf_set.plain, vcf_set.csi):
        result, values = dense(path, options)
        np.testing.assert_array_equal(values, vcf_set.gt[wanted])
        diagnostics = result["diagnostics"]
        assert diagnostics["candidate_variants"] == VARIANTS
        dropped = diagnostics["dropped_metadata_variants"] + diagnostics["dropped_genotype_variants"]
        assert dropped == VARIANTS - len(wanted)
    _, haplotypes = dense(vcf_set.phased, options, haplotype=True)
    np.testing.assert_array_equal(haplotypes, vcf_set.haplotypes[wanted])


REGIONS = ["1:1-1000", "1:16385-16385", "1:16321-16449", "1:4000-9000", "2:1-1", "2:5000-99999", "3:1-100"]


@pytest.mark.parametrize("region", REGIONS)
def test_regions_equal_bcftools_kept_to_positions_in_range(vcf_set, region):
    chrom, span = region.split(":")
    start, end = (int(x) for x in span.split("-"))
    expected = [
        row[1] for row in query_rows(vcf_set.bgzf, "%POS\\t%ID\\n", f"-r {region}") if start <= int(row[0]) <= end
    ]
    options = {**NAN, "variants": predicate("region", value=region), "return_variants": True,
               "return_samples": True, "samples": vcf_set.samples[:3]}
    results = {kind: dense(path, options) for kind, path in vcf_set.compressions.items() if kind != "gzip"}
    for kind, (result, values) in results.items():
        assert ids(result) == expected, kind
        assert pa.table(result["samples"]).num_rows == 3
        assert result["diagnostics"]["candidate_variants"] == (VARIANTS if kind == "plain" else len(expected))
        np.testing.assert_array_equal(values, results["plain"][1])


def test_region_on_compressed_vcf_needs_an_index(vcf_set):
    with pytest.raises(kiln.KilnInvalidSourceError) as info:
        kiln.read_dense("vcf", {"vcf": str(vcf_set.gzip)}, {**NAN, "variants": predicate("region", value="1:1-99")})
    assert info.value.args == (f"invalid source {vcf_set.gzip}: region filter on compressed VCF requires an index",)


def test_metadata_read(vcf_set):
    for path in (vcf_set.plain, vcf_set.gzip, vcf_set.bgzf):
        metadata = kiln.read_metadata("vcf", {"vcf": str(path)})
        assert metadata["capabilities"] == {"supports_geno": True, "supports_haplo": False, "phased": False}
        variants = pa.table(metadata["variants"])
        assert variants.column("id").to_pylist() == [row[2] for row in vcf_set.metadata]
        assert pa.table(metadata["samples"]).column("iid").to_pylist() == vcf_set.samples
    phased = kiln.read_metadata("vcf", {"vcf": str(vcf_set.phased)})
    assert phased["capabilities"] == {"supports_geno": True, "supports_haplo": True, "phased": True}


def test_a_phased_record_at_the_end_is_found(tmp_path):
    path = tmp_path / "late.vcf"
    lines = [(1, p, f"r{p}", "A", "G", ".", ".", ".", "GT", "0/1", "1/1") for p in range(1, 50)]
    lines.append((1, 60, "last", "A", "G", ".", ".", ".", "GT", "0/1", "1|1"))
    path.write_text(header(["a", "b"]) + records(*lines))
    assert kiln.read_metadata("vcf", {"vcf": str(path)})["capabilities"]["phased"] is True


def write_small(tmp_path, body, samples=("a", "b"), name="x.vcf"):
    path = tmp_path / name
    path.write_text(header(list(samples)) + body)
    return {"vcf": str(path)}, str(path)


def test_crlf_lines_and_empty_sample_names(tmp_path):
    members, _ = write_small(
        tmp_path, records((1, 5, "rs1;rs2", "A", "G", "nan", ".", ".", "GT:DS", "0/1:1", "1|1:2")).replace("\n", "\r\n"),
        samples=("a", ""),
    )
    result, values = dense(members["vcf"], {**NAN, "return_samples": True, "return_variants": True})
    np.testing.assert_array_equal(values, [[1, 2]])
    assert pa.table(result["samples"]).column("iid").to_pylist() == ["a", ""]
    assert ids(result) == ["rs1"]
    _, dosages = dense(members["vcf"], {"dosage": "dosage"})
    np.testing.assert_array_equal(dosages, [[1, 2]])
    # QUAL nan is missing: a quality filter rejects it rather than failing.
    filtered, _ = dense(members["vcf"], {**NAN, "variants": predicate("qual", min=1)})
    assert filtered["shape"] == (2, 0)


def test_zero_samples(tmp_path):
    members, _ = write_small(tmp_path, records((1, 5, "x", "A", "G", ".", ".", ".")), samples=())
    metadata = kiln.read_metadata("vcf", members)
    assert pa.table(metadata["samples"]).num_rows == 0
    assert pa.table(metadata["variants"]).num_rows == 1
    with pytest.raises(kiln.KilnInvalidSourceError, match="vcf record 1:5 is missing FORMAT/GT"):
        kiln.read_dense("vcf", members, NAN)


def test_a_deletion_overlapping_the_region_start_is_not_returned(tmp_path):
    path = tmp_path / "del.vcf"
    path.write_text(
        header(["a"]) + records((1, 95, "del", "ACGTACGTAC", "A", ".", ".", ".", "GT", "0/1"),
                                (1, 120, "in", "A", "G", ".", ".", ".", "GT", "1/1"))
    )
    bgz = tmp_path / "del.vcf.gz"
    run(f"bgzip -c '{path}' > '{bgz}' && tabix -p vcf '{bgz}'")
    assert [r[0] for r in query_rows(bgz, "%ID\\n", "-r 1:100-200")] == ["del", "in"]
    options = {**NAN, "variants": predicate("region", value="1:100-200"), "return_variants": True}
    for p in (path, bgz):
        result, _ = dense(p, options)
        assert ids(result) == ["in"]


def read_dense_nan(members):
    return kiln.read_dense("vcf", members, NAN)


def read_ds(members):
    return kiln.read_dense("vcf", members, {"dosage": "dosage"})


def read_haplotypes(members):
    return kiln.read_haplotypes_dense("vcf", members, NAN)


def read_metadata(members):
    return kiln.read_metadata("vcf", members)


# Kept as they are: these inputs are refused, with these messages.
REFUSED = [
    ("dropped_trailing_ds", "1\t5\tx\tA\tG\t.\t.\t.\tGT:DS\t0/1\t1/1:2", read_ds,
     kiln.KilnInvalidSourceError, "vcf record x has unsupported FORMAT/DS: sample is missing DS value"),
    ("alt_dot_ends_metadata", "1\t5\tx\tA\t.\t.\t.\t.\tGT\t0/1\t1/1", read_metadata,
     kiln.KilnInvalidSourceError, "vcf record 1:5 has fewer than two alleles"),
    ("haploid", "1\t5\tx\tA\tG\t.\t.\t.\tGT\t0\t1", read_dense_nan,
     kiln.KilnInvalidSourceError, "vcf record 1:5 has unsupported GT: non-diploid GT"),
    ("unphased_haplotype", "1\t5\tx\tA\tG\t.\t.\t.\tGT\t0/1\t1|1", read_haplotypes,
     kiln.KilnUnsupportedRepresentationError,
     "vcf record 1:5 has unsupported GT: contains an unphased GT separator in a retained haplotype variant"),
    ("kept_multi_alt", "1\t5\tx\tA\tG,T\t.\t.\t.\tGT\t0/1\t1/1", read_dense_nan,
     kiln.KilnInvalidSourceError,
     "vcf dense reads require biallelic records; record 1:5 has multi-ALT alleles: multi-ALT records are not supported"),
    ("pos_zero", "1\t0\tx\tA\tG\t.\t.\t.\tGT\t0/1\t1/1", read_dense_nan,
     kiln.KilnInvalidSourceError, "vcf record position is missing"),
]


@pytest.mark.parametrize(("case", "line", "read", "exc", "message"), REFUSED, ids=[c[0] for c in REFUSED])
def test_kept_refusals(tmp_path, case, line, read, exc, message):
    members, path = write_small(tmp_path, line + "\n")
    with pytest.raises(exc) as info:
        read(members)
    prefix = "" if exc is kiln.KilnUnsupportedRepresentationError else f"invalid source {path}: "
    assert info.value.args == (prefix + message,)


def test_multi_alt_fails_only_when_kept(tmp_path):
    members, _ = write_small(tmp_path, "1\t5\tx\tA\tG,T\t.\t.\t.\tGT\t0/1\t1/1\n")
    assert kiln.read_dense("vcf", members, {**NAN, "variants": predicate("chrom", value="9")})["shape"] == (2, 0)
    assert kiln.read_dense("vcf", members, {**NAN, "variant_window": {"start": 1, "len": 1}})["shape"] == (2, 0)


def test_plink2_ds_force_exports_read(vcf_set):
    # DS-force writes every DS; plain DS drops the ones equal to the call and is refused.
    _, dosages = dense(vcf_set.plain, {"dosage": "dosage", "missing": "nan"})
    assert dosages.shape == (VARIANTS, SAMPLES)
    with pytest.raises(kiln.KilnInvalidSourceError, match="sample is missing DS value"):
        dense(vcf_set.dropped_ds, {"dosage": "dosage", "missing": "nan"})


def test_gt_only_file_refuses_dosage_reads(vcf_set):
    _, values = dense(vcf_set.gt_only, NAN)
    np.testing.assert_array_equal(values, vcf_set.gt)
    with pytest.raises(kiln.KilnUnsupportedRepresentationError) as info:
        dense(vcf_set.gt_only, {"dosage": "dosage"})
    assert info.value.args == ("vcf dosage reads require FORMAT/DS values",)


def test_chromosome_split_of_the_fixture(vcf_set):
    assert sum(row[0] == "1" for row in vcf_set.metadata) == CHROM1
    assert any(row[1] == "16385" for row in vcf_set.metadata)
