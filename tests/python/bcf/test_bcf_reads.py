"""BCF whole reads and metadata against bcftools and the PLINK 1 read of the same data."""

import pathlib
import subprocess
import threading
import time

import numpy as np
import pyarrow as pa
import pytest

import tamsu._kiln as kiln
from bcf_files import (ds_matrix, gt_matrix, haplotype_matrix, make_dataset, matrix, predicate, query, run,
                       sparse_matrix)

REWRITES = ["gt.bcf", "ds.bcf", "bcftools.bcf", "raw.bcf", "indexed.bcf"]


def read(dataset, name, kind="dense", **options):
    function = {"dense": kiln.read_dense, "sparse": kiln.read_sparse,
                "haplo": kiln.read_haplotypes_dense, "haplo_sparse": kiln.read_haplotypes_sparse}[kind]
    return function("bcf", {"bcf": dataset.path(name)}, {"dosage": "hardcall", **options})


@pytest.mark.parametrize("name", REWRITES)
def test_hard_calls_equal_bcftools(dataset, name):
    result = read(dataset, name, missing="nan")
    assert result["values_layout"] == "variant_major"
    expected = gt_matrix(pathlib.Path(dataset.path(name)))
    np.testing.assert_array_equal(matrix(result), expected)
    assert np.isnan(expected).any()


def test_keep_list_in_source_order(dataset):
    keep = [dataset.samples[30], dataset.samples[2], dataset.samples[17]]
    result = read(dataset, "ds.bcf", missing="nan", samples=keep, return_samples=True)
    expected = gt_matrix(pathlib.Path(dataset.path("ds.bcf")))[[2, 17, 30]]
    np.testing.assert_array_equal(matrix(result), expected)
    samples = pa.table(result["samples"])
    assert samples.column("iid").to_pylist() == [dataset.samples[i] for i in (2, 17, 30)]
    assert "haplotype_index" not in samples.column_names


def test_hard_calls_equal_the_plink1_read(dataset):
    bcf = read(dataset, "gt.bcf", missing="nan", return_variants=True)
    members = {ext: dataset.path(f"p1.{ext}") for ext in ("bed", "bim", "fam")}
    plink = kiln.read_dense("plink1", members, {"dosage": "hardcall", "missing": "nan", "return_variants": True})
    ours, theirs = matrix(bcf), matrix(plink)
    counted = pa.table(bcf["variants"]).column("a1").to_pylist()
    theirs_counted = pa.table(plink["variants"]).column("a1").to_pylist()
    flip = np.array([a != b for a, b in zip(counted, theirs_counted)])
    theirs = np.where(flip, 2 - theirs, theirs)
    np.testing.assert_array_equal(ours, theirs)


@pytest.mark.parametrize("name", ["ds.bcf", "bcftools.bcf", "raw.bcf"])
def test_dosages_equal_bcftools(dataset, name):
    result = read(dataset, name, dosage="dosage", missing="nan")
    expected = ds_matrix(pathlib.Path(dataset.path(name)))
    np.testing.assert_allclose(matrix(result), expected, atol=1e-5)
    assert np.isnan(expected).any() and (expected % 1 != 0).any()


def test_dosages_dropped_for_hard_calls_are_missing(dataset):
    full = matrix(read(dataset, "ds.bcf", dosage="dosage", missing="nan"))
    dropped = matrix(read(dataset, "drop.bcf", dosage="dosage", missing="nan"))
    kept = ~np.isnan(dropped)
    np.testing.assert_array_equal(dropped[kept], full[kept])
    # Hard-call samples have no DS in this export: they read as missing entries.
    assert np.isnan(dropped).sum() > np.isnan(full).sum()


def test_haplotypes_equal_bcftools(phased):
    path = pathlib.Path(phased.path("ds.bcf"))
    dense = read(phased, "ds.bcf", "haplo", missing="nan", return_samples=True)
    expected = haplotype_matrix(path)
    np.testing.assert_array_equal(matrix(dense), expected)
    samples = pa.table(dense["samples"])
    assert samples.column("haplotype_index").to_pylist() == [0, 1] * len(phased.samples)
    assert samples.column("iid").to_pylist() == [s for s in phased.samples for _ in (0, 1)]
    # Sparse haplotypes of the complete variants: minor-allele oriented.
    complete = ~np.isnan(expected).any(axis=0)
    only_complete = {"variants": predicate("missing_rate", max=0.0), "return_variants": True}
    sparse = read(phased, "ds.bcf", "haplo_sparse", **only_complete)
    alt = expected[:, complete]
    flipped = alt.sum(axis=0) > alt.shape[0] - alt.sum(axis=0)
    np.testing.assert_array_equal(sparse_matrix(sparse), np.where(flipped, 1 - alt, alt))
    variants = pa.table(sparse["variants"])
    refs = [row[0] for row, ok in zip(query(path, "%REF\n"), complete) if ok]
    assert [a0 == r for a0, r in zip(variants.column("a0").to_pylist(), refs)] == list(~flipped)


def test_sparse_hard_calls_are_minor_allele_counts(phased):
    expected = gt_matrix(pathlib.Path(phased.path("gt.bcf")))
    complete = ~np.isnan(expected).any(axis=0)
    result = read(phased, "gt.bcf", "sparse", variants=predicate("missing_rate", max=0.0))
    calls = expected[:, complete]
    flipped = calls.sum(axis=0) > 2 * calls.shape[0] - calls.sum(axis=0)
    np.testing.assert_array_equal(sparse_matrix(result), np.where(flipped, 2 - calls, calls))
    assert flipped.any() and not flipped.all()
    with pytest.raises(kiln.KilnMissingDataError, match="^sparse missing values are not stored in this release$"):
        read(phased, "gt.bcf", "sparse")


def test_metadata_equals_bcftools(dataset, phased):
    for source, name, is_phased in ((dataset, "bcftools.bcf", False), (phased, "ds.bcf", True)):
        path = pathlib.Path(source.path(name))
        metadata = kiln.read_metadata("bcf", {"bcf": str(path)})
        assert metadata["capabilities"] == {"supports_geno": True, "supports_haplo": is_phased,
                                            "phased": is_phased}
        listed = run("bcftools", "query", "-l", str(path), stdout=subprocess.PIPE).stdout.decode().split()
        assert pa.table(metadata["samples"]).column("iid").to_pylist() == listed == source.samples
        variants = pa.table(metadata["variants"])
        rows = query(path, "%CHROM\t%POS\t%ID\t%REF\t%ALT{0}\n")
        assert variants.column("chrom").to_pylist() == [r[0] for r in rows]
        assert variants.column("pos").to_pylist() == [int(r[1]) for r in rows]
        assert variants.column("id").to_pylist() == [r[2] for r in rows]
        assert variants.column("a0").to_pylist() == [r[3] for r in rows]
        assert variants.column("a1").to_pylist() == [r[4] for r in rows]


def test_filters_and_windows(dataset):
    full = matrix(read(dataset, "bcftools.bcf", missing="nan"))
    called = ~np.isnan(full)
    freq = np.nansum(full, axis=0) / (2 * called.sum(axis=0))
    maf = np.minimum(freq, 1 - freq)
    result = read(dataset, "bcftools.bcf", missing="nan", variants=predicate("maf", min=0.3),
                  return_variants=True)
    # The bound is a 32-bit float: a maf of exactly 0.3 lies below it.
    kept = maf >= float(np.float32(0.3))
    np.testing.assert_array_equal(matrix(result), full[:, kept])
    assert result["diagnostics"]["dropped_genotype_variants"] == int((~kept).sum())
    # A region on an indexed file: the .csi beside it is not consulted.
    region = predicate("region", value="2:1300-1800")
    for name in ("bcftools.bcf", "indexed.bcf"):
        windowed = read(dataset, name, missing="nan", variants=region, variant_window={"start": 3, "len": 5},
                        return_variants=True)
        positions = pa.table(windowed["variants"]).column("pos").to_pylist()
        chroms = set(pa.table(windowed["variants"]).column("chrom").to_pylist())
        assert chroms == {"2"} and len(positions) == 5 and all(1300 <= p <= 1800 for p in positions)
        assert windowed["diagnostics"]["candidate_variants"] < 300


def test_a_corrupt_index_beside_the_file_is_never_opened(dataset, tmp_path):
    path = tmp_path / "x.bcf"
    path.write_bytes(pathlib.Path(dataset.path("bcftools.bcf")).read_bytes())
    (tmp_path / "x.bcf.csi").write_bytes(b"not an index")
    result = kiln.read_dense("bcf", {"bcf": str(path)},
                             {"dosage": "hardcall", "missing": "nan", "variants": predicate("chrom", value="1")})
    assert result["shape"] == (43, 180)


@pytest.mark.concurrency
def test_two_threads_read_at_the_same_time(tmp_path_factory):
    datasets = [make_dataset(tmp_path_factory.mktemp(f"threads{i}"), 1500, 3000, 0.01, seed=i) for i in (1, 2)]
    spans = {}
    ticks = []

    def work(i):
        start = time.perf_counter()
        kiln.read_dense("bcf", {"bcf": datasets[i].path("ds.bcf")}, {"dosage": "dosage", "missing": "nan"})
        spans[i] = (start, time.perf_counter())

    threads = [threading.Thread(target=work, args=(i,)) for i in (0, 1)]
    for thread in threads:
        thread.start()
    while any(thread.is_alive() for thread in threads):
        ticks.append(time.perf_counter())  # runs only while the readers let go of the lock
        time.sleep(0.0005)
    for thread in threads:
        thread.join()
    (s0, e0), (s1, e1) = spans[0], spans[1]
    assert max(s0, s1) < min(e0, e1), "the reads did not overlap"
    assert sum(1 for t in ticks if max(s0, s1) < t < min(e0, e1)) >= 2


@pytest.mark.parametrize("name", ["gt.bcf", "GT.BCF"])
def test_format_vcf_reads_bcf_paths_through_the_bcf_reader(phased, tmp_path, name):
    path = tmp_path / name
    path.write_bytes(pathlib.Path(phased.path("gt.bcf")).read_bytes())
    options = {"dosage": "hardcall", "missing": "nan", "return_variants": True}
    def outcome(function, fmt):
        try:
            return function(fmt, {fmt: str(path)}, options)
        except kiln.KilnMissingDataError as error:  # sparse reads of missing calls
            return str(error)

    for function in (kiln.read_dense, kiln.read_sparse, kiln.read_haplotypes_dense):
        as_vcf, as_bcf = outcome(function, "vcf"), outcome(function, "bcf")
        if isinstance(as_bcf, str):
            assert as_vcf == as_bcf
            continue
        assert as_vcf.keys() == as_bcf.keys()
        for key in ("values", "indices", "indptr"):
            if key in as_bcf:
                np.testing.assert_array_equal(np.asarray(as_vcf[key]), np.asarray(as_bcf[key]))
        assert pa.table(as_vcf["variants"]).equals(pa.table(as_bcf["variants"]))
    metadata = kiln.read_metadata("vcf", {"vcf": str(path)})
    assert metadata["capabilities"]["phased"]
    assert pa.table(metadata["variants"]).equals(pa.table(kiln.read_metadata("bcf", {"bcf": str(path)})["variants"]))
    # Streams too: the source is BCF from the moment its members are resolved.
    def stream(fmt):
        reader = kiln._BlockReader(fmt, {fmt: str(path)}, "geno", False, options, 2)
        return [np.asarray(block["values"]) for block in iter(reader.next_block, None)]
    as_vcf, as_bcf = stream("vcf"), stream("bcf")
    assert len(as_vcf) == len(as_bcf) > 1
    for a, b in zip(as_vcf, as_bcf):
        np.testing.assert_array_equal(a, b)


def test_records_whose_lengths_straddle_blocks(tmp_path):
    # Both forms cut the stream into 65,280-byte blocks wherever it falls, so with
    # records of 49 to 52 bytes some records' length words are split between blocks.
    from bcf_files import Record, gt_series, header_text, write_bcf

    count = 8000
    records = [Record(i + 1, f"v{i}", series=(gt_series([(2, 2 + 2 * (i % 2)), (2 + 2 * (i // 2 % 2), 4)]),))
               for i in range(count)]
    compressed = write_bcf(tmp_path / "x.bcf", header_text(["A", "B"]), records, 2)
    bare = tmp_path / "bare.bcf"
    compressed.with_suffix(".raw").rename(bare)
    stream = bare.read_bytes()
    starts, offset = [], 9 + int.from_bytes(stream[5:9], "little")
    while offset < len(stream):
        starts.append(offset)
        offset += 8 + int.from_bytes(stream[offset:offset + 4], "little") + int.from_bytes(stream[offset + 4:offset + 8], "little")
    assert any(0xFF00 - 8 < start % 0xFF00 for start in starts)

    index = np.arange(count)
    expected = np.stack([index % 2, 1 + index // 2 % 2]).astype(np.float32)
    for path in (compressed, bare):
        result = kiln.read_dense("bcf", {"bcf": str(path)}, {"dosage": "hardcall", "missing": "nan"})
        np.testing.assert_array_equal(matrix(result), expected)
