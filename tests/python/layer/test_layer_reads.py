"""Whole reads through Source: selections against the engine, sparse and haplotype views."""

import contextlib
import subprocess
import sys
import textwrap

import numpy as np
import pyarrow as pa
import pytest

import tamsu
import tamsu._kiln as kiln
from tamsu import filters as f
from layer_support import PHASED_HAPLOTYPES


@pytest.fixture(scope="module")
def source(fileset):
    return tamsu.open(fileset.prefix.with_suffix(".bed"))


@pytest.fixture(scope="module")
def whole(fileset):
    """The engine's own read of everything: the oracle of every selection."""
    result = kiln.read_dense("plink1", fileset.members, {"dosage": "hardcall", "missing": "nan"})
    return result["values"].reshape(result["shape"])


def variant_columns(fileset, keep):
    return [i for i, row in enumerate(fileset.bim) if keep(i, row)]


def chrom2_not_snp(i, row):
    return row[0] == "2" and len(row[4]) > 1


# name -> (read arguments, expected rows (source positions), expected columns) given the fileset
SELECTIONS = {
    "shuffled iids": lambda fs, n, v: (
        dict(samples=[fs.iids[i] for i in (17, 2, 40, 0, 9, 33)]), [17, 2, 40, 0, 9, 33], range(v)),
    "positions": lambda fs, n, v: (dict(samples=[5, -1, 0, 17]), [5, n - 1, 0, 17], range(v)),
    "numpy positions": lambda fs, n, v: (dict(samples=np.array([30, 3, 12])), [30, 3, 12], range(v)),
    "mask": lambda fs, n, v: (dict(samples=np.arange(n) % 3 == 1), list(range(1, n, 3)), range(v)),
    "list mask": lambda fs, n, v: (dict(samples=[i % 2 == 0 for i in range(n)]), list(range(0, n, 2)), range(v)),
    "slice": lambda fs, n, v: (dict(samples=slice(3, 30, 4)), list(range(3, 30, 4)), range(v)),
    "reversed slice": lambda fs, n, v: (dict(samples=slice(None, None, -2)), list(range(n - 1, -1, -2)), range(v)),
    "no samples": lambda fs, n, v: (dict(samples=[]), [], range(v)),
    "ids": lambda fs, n, v: (
        dict(variants=[fs.bim[50][1], fs.bim[3][1], fs.bim[3][1], fs.bim[77][1], "absent"]), range(n), [3, 50, 77]),
    "where": lambda fs, n, v: (
        dict(where=f.chrom("2") & ~f.snp()), range(n), variant_columns(fs, chrom2_not_snp)),
    "raw where": lambda fs, n, v: (
        dict(where={"op": "predicate", "name": "chrom", "params": {"value": "1"}}),
        range(n), variant_columns(fs, lambda i, row: row[0] == "1")),
    "window": lambda fs, n, v: (dict(variants=slice(10, 25)), range(n), range(10, 25)),
    "negative window": lambda fs, n, v: (dict(variants=slice(-5, None)), range(n), range(v - 5, v)),
    "window after where": lambda fs, n, v: (
        dict(variants=slice(2, 6), where=f.chrom("2") & ~f.snp()),
        range(n), variant_columns(fs, chrom2_not_snp)[2:6]),
    "ids and where, shuffled": lambda fs, n, v: (
        dict(samples=[fs.iids[8], fs.iids[1]], variants=[fs.bim[i][1] for i in (100, 4, 90)], where=f.chrom("2")),
        [8, 1], [90, 100]),
}


@pytest.mark.parametrize("order", [None, "C", "F"])
@pytest.mark.parametrize("name", list(SELECTIONS))
def test_selection_matches_the_engine(source, fileset, whole, name, order):
    n, v = whole.shape
    arguments, rows, columns = SELECTIONS[name](fileset, n, v)
    # the "ids" case asks for one ID the source lacks, which the layer names
    absent = name == "ids"
    with pytest.warns(UserWarning, match="'absent'") if absent else contextlib.nullcontext():
        genotypes = source.read(**arguments, order=order)
    expected = whole[np.ix_(list(rows), list(columns))]
    np.testing.assert_array_equal(genotypes.values, expected)
    assert genotypes.values.dtype == np.float32
    assert genotypes.samples.column("iid").to_pylist() == [fileset.iids[r] for r in rows]
    assert genotypes.variants.column("id").to_pylist() == [fileset.bim[c][1] for c in columns]
    assert genotypes.diagnostics["retained_variants"] == len(columns)
    if order == "F":
        assert genotypes.values.flags.f_contiguous
    else:  # the engine's PLINK 1 values are sample-major: already C-ordered
        assert genotypes.values.flags.c_contiguous
    np.testing.assert_array_equal(np.asarray(genotypes), expected)


@pytest.mark.parametrize(
    ("variants", "error", "text"),
    [
        (np.array([1, 2]), TypeError, "where="),
        ([True, False], TypeError, "where="),
        ([3, 4], TypeError, "where="),
        ("rs1", TypeError, "list"),
        (slice(0, 10, 2), ValueError, "step 1"),
    ],
)
def test_variant_selections_that_are_refused(source, variants, error, text):
    with pytest.raises(error, match=text):
        source.read(variants=variants)


def test_tables_go_to_data_frames_and_back_into_reads(source, fileset):
    polars = pytest.importorskip("polars")
    samples = polars.DataFrame(source.samples)
    assert samples["iid"].to_list() == fileset.iids
    variants = source.variants.to_pandas()
    assert variants["id"].tolist() == [row[1] for row in fileset.bim]
    # a column of a table selects samples as it stands
    picked = source.read(samples["iid"][5:2:-1])
    assert picked.samples.column("iid").to_pylist() == fileset.iids[5:2:-1]
    assert source.read(source.samples.column("iid")[10:12]).shape == (2, 130)


def test_sample_selection_errors(source, fileset):
    with pytest.raises(TypeError, match="wrap"):
        source.read("per0")
    with pytest.raises(IndexError):
        source.read([41])
    with pytest.raises(ValueError, match="mask"):
        source.read(np.ones(5, dtype=bool))
    with pytest.raises(tamsu.KilnSampleFilterError):
        source.read([fileset.iids[0], "nobody"])
    with pytest.raises(tamsu.KilnMissingDataError):
        source.read(missing="raise")


def test_values_are_the_engines_buffer(source, fileset, monkeypatch):
    captured = []
    original = kiln.read_dense

    def capture(*args):
        result = original(*args)
        captured.append(result["values"])
        return result

    monkeypatch.setattr(kiln, "read_dense", capture)
    plain = source.read(slice(2, 20))
    shuffled = source.read([fileset.iids[i] for i in (9, 4, 30, 1)])
    assert np.shares_memory(plain.values, captured[0])
    # reordering moves rows inside the same buffer
    assert np.shares_memory(shuffled.values, captured[1])
    assert source.read(order="C").values.base is not None


def test_shuffled_read_peak_memory_stays_near_one_matrix(tmp_path):
    n_samples, n_variants = 1500, 12000
    prefix = tmp_path / "big"
    subprocess.run(["plink2", "--dummy", str(n_samples), str(n_variants), "0.01", "acgt", "--seed", "7",
                    "--make-bed", "--out", str(prefix)], check=True, capture_output=True)
    script = textwrap.dedent(f"""
        import gc, resource, random
        import numpy as np
        import tamsu
        source = tamsu.open({str(prefix)!r})
        iids = source.samples.column("iid").to_pylist()
        random.Random(1).shuffle(iids)
        gc.collect()
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        genotypes = source.read(iids)
        after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        assert genotypes.samples.column("iid").to_pylist() == iids
        print((after - before) * 1024 / genotypes.values.nbytes)
    """)
    out = subprocess.run([sys.executable, "-c", script], check=True, capture_output=True, text=True)
    growth = float(out.stdout.strip())
    assert growth < 1.3, f"peak memory grew by {growth:.2f} matrices"


# -- sparse -----------------------------------------------------------------------------


@pytest.mark.parametrize("samples", [None, [7, 0, 20, 3]])
def test_sparse_equals_dense_after_the_minor_allele_flip(complete, samples):
    source = tamsu.open(complete.prefix.with_suffix(".bed"))
    sparse = source.read_sparse(samples, where=~f.chrom("2") | f.maf(min=0.2))
    dense = source.read(samples, where=~f.chrom("2") | f.maf(min=0.2))
    assert sparse.variants.column("id").to_pylist() == dense.variants.column("id").to_pylist()
    assert sparse.samples.column("iid").to_pylist() == dense.samples.column("iid").to_pylist()
    flipped = np.array(sparse.variants.column("a1").to_pylist()) != np.array(dense.variants.column("a1").to_pylist())
    assert flipped.any() and not flipped.all()
    expected = dense.values.copy()
    expected[:, flipped] = 2 - expected[:, flipped]
    values = sparse.values
    assert type(values).__name__ == "csc_array" and values.has_sorted_indices
    np.testing.assert_array_equal(values.toarray(), expected)
    n = expected.shape[0]
    assert np.all(expected.sum(axis=0) <= n)  # a1 is the minor allele


def test_sparse_without_scipy_is_a_tuple(complete, monkeypatch):
    source = tamsu.open(complete.prefix.with_suffix(".bed"))
    with_scipy = source.read_sparse([4, 1])
    monkeypatch.setitem(sys.modules, "scipy", None)
    monkeypatch.setitem(sys.modules, "scipy.sparse", None)
    bare = source.read_sparse([4, 1])
    data, indices, indptr, shape = bare.values
    assert shape == with_scipy.values.shape == bare.shape
    np.testing.assert_array_equal(data, with_scipy.values.data)
    np.testing.assert_array_equal(indices, with_scipy.values.indices)
    np.testing.assert_array_equal(indptr, with_scipy.values.indptr)
    np.testing.assert_array_equal(np.asarray(bare), with_scipy.values.toarray())


def test_sparse_refuses_missing_calls_and_plink1_refuses_haplotypes(source):
    with pytest.raises(tamsu.KilnMissingDataError, match="sparse missing values"):
        source.read_sparse()
    for sparse in (False, True):
        with pytest.raises(tamsu.KilnUnsupportedRepresentationError, match="unsupported haplotype format: plink1"):
            source.haplotypes(sparse=sparse)


# -- formats the engine is still gaining ----------------------------------------------


@pytest.mark.parametrize("fmt", ["vcf", "plink2"])
def test_phased_haplotypes_view_rows_2j_plus_h(phased, fmt):
    source = tamsu.open(phased[fmt])
    order = [2, 0, 1]
    dense = source.haplotypes(order, missing="raise")
    assert dense.values.shape == (3, 3, 2)
    expected = np.array(PHASED_HAPLOTYPES, dtype=np.float32)[order]
    np.testing.assert_array_equal(dense.values, expected)
    rows = kiln.read_haplotypes_dense(fmt, source.members, {"dosage": "hardcall"})
    flat = rows["values"].reshape(rows["shape"]) if rows["values_layout"] == "sample_major" else \
        rows["values"].reshape(rows["shape"][::-1]).T
    for j, source_j in enumerate(order):
        for h in (0, 1):
            np.testing.assert_array_equal(dense.values[j, :, h], flat[2 * source_j + h])
    assert dense.samples.num_rows == 3
    sparse = source.haplotypes(order, sparse=True)
    assert sparse.values.shape == (6, 3)
    assert sparse.samples.column("haplotype_index").to_pylist() == [0, 1] * 3


@pytest.mark.parametrize("fmt", ["plink2", "vcf", "bcf", "bgen"])
def test_every_format_agrees_with_plink1(source, exports, fmt):
    other = tamsu.open(exports[fmt])
    assert other.format == fmt
    reference = source.read(slice(None, None, -1), where=f.chrom("2"))
    genotypes = other.read(slice(None, None, -1), where=f.chrom("2"))
    assert genotypes.variants.column("id").to_pylist() == reference.variants.column("id").to_pylist()
    values = genotypes.values.copy()
    flip = np.array(genotypes.variants.column("a1").to_pylist()) != np.array(reference.variants.column("a1").to_pylist())
    values[:, flip] = 2 - values[:, flip]
    np.testing.assert_allclose(values, reference.values, atol=1e-3)
