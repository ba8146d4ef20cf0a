"""Pickling, Dask arrays and xarray Datasets over a source."""

import os
import pickle
import shutil

import numpy as np
import pytest

import tamsu
import tamsu._kiln as kiln
from tamsu._lazy import _region_chunks, _region_runs, auto_chunk_variants

da = pytest.importorskip("dask.array")

SAMPLES = [12, 0, 33, 7, 21]


@pytest.fixture(scope="module")
def source(fileset):
    return tamsu.open(fileset.prefix.with_suffix(".bed"))


@pytest.fixture
def counted(monkeypatch):
    """Counts the engine's genotype reads."""
    calls = {"dense": 0}
    original = kiln.read_dense

    def read_dense(*args):
        calls["dense"] += 1
        return original(*args)

    monkeypatch.setattr(kiln, "read_dense", read_dense)
    return calls


def test_pickle_round_trip(source):
    clone = pickle.loads(pickle.dumps(source))
    assert clone == source and clone is not source
    np.testing.assert_array_equal(clone.read(SAMPLES).values, source.read(SAMPLES).values)


def test_auto_chunks_are_about_128_mib_in_multiples_of_64():
    for n_samples in (1, 41, 100_000, 487_409, 10_000_000):
        width = auto_chunk_variants(n_samples)
        assert width % 64 == 0 and width >= 64
        assert width * n_samples * 4 <= 128 << 20 or width == 64
        assert (width + 64) * n_samples * 4 > 128 << 20


@pytest.mark.parametrize("scheduler", ["threads", "processes"])
def test_to_dask_equals_read(source, scheduler):
    array = source.to_dask(SAMPLES, chunk_variants=32)
    assert array.shape == (5, 130) and array.dtype == np.float32
    assert array.chunks == ((5,), (32, 32, 32, 32, 2))
    expected = source.read(SAMPLES).values
    np.testing.assert_array_equal(array.compute(scheduler=scheduler), expected)
    # slices and masks of the lazy array select variants
    np.testing.assert_array_equal(array[1:3, 40:75].compute(scheduler=scheduler), expected[1:3, 40:75])
    np.testing.assert_array_equal(array[:, ::9].compute(scheduler=scheduler), expected[:, ::9])


def test_to_dask_on_a_distributed_cluster(source):
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster, distributed.Client(cluster) as client:
        array = source.to_dask(SAMPLES, chunk_variants=64, missing="impute")
        np.testing.assert_array_equal(client.compute(array).result(), source.read(SAMPLES, missing="impute").values)


def test_building_the_graph_reads_no_genotypes(source, counted):
    source.shape  # the metadata read is allowed and cached
    array = source.to_dask(chunk_variants=64)
    dataset = source.to_xarray(chunk_variants=64)
    assert counted["dense"] == 0
    array.compute(scheduler="sync")
    assert counted["dense"] == len(array.chunks[1])
    assert dataset.call_dosage.data.npartitions == 3


def test_name_is_stable_and_follows_mtime(fileset, tmp_path):
    for name, path in fileset.members.items():
        shutil.copy2(path, tmp_path / f"s.{name}")
    source = tamsu.open(tmp_path / "s.bed")
    first = source.to_dask(SAMPLES, chunk_variants=32).name
    assert tamsu.open(source.members["bed"]).to_dask(SAMPLES, chunk_variants=32).name == first
    assert source.to_dask(SAMPLES, chunk_variants=32, missing="impute").name != first
    assert source.to_dask(SAMPLES[::-1], chunk_variants=32).name != first
    bim = source.members["bim"]
    stat = os.stat(bim)
    os.utime(bim, ns=(stat.st_atime_ns, stat.st_mtime_ns + 10**9))
    with pytest.raises(tamsu.SourceChangedError, match="changed since it was opened"):
        source.to_dask(SAMPLES, chunk_variants=32)
    assert tamsu.open(bim[:-4] + ".bed").to_dask(SAMPLES, chunk_variants=32).name != first


@pytest.mark.parametrize(("fmt", "name", "hint"), [("vcf", "copy.vcf.gz", "tabix -p vcf"),
                                                   ("bcf", "copy.bcf", "bcftools index")])
def test_unindexed_sources_are_refused(exports, tmp_path, fmt, name, hint):
    copy = tmp_path / name
    copy.write_bytes(open(exports[fmt], "rb").read())
    with pytest.raises(ValueError, match=hint):
        tamsu.open(copy).to_dask()


def test_unindexed_bgen_reads_windows_from_offsets_on_a_cluster(exports, counted):
    distributed = pytest.importorskip("distributed")
    assert not os.path.exists(exports["bgen"] + ".bgi")
    source = tamsu.open(exports["bgen"])
    array = source.to_dask(SAMPLES, chunk_variants=32)
    assert array.chunks == ((5,), (32, 32, 32, 32, 2)) and counted["dense"] == 0
    expected = source.read(SAMPLES).values
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster, distributed.Client(cluster) as client:
        np.testing.assert_array_equal(client.compute(array).result(), expected)
        np.testing.assert_array_equal(client.compute(array[1:4, 30:97]).result(), expected[1:4, 30:97])
    np.testing.assert_array_equal(array[:, ::7].compute(scheduler="threads"), expected[:, ::7])
    xr = pytest.importorskip("xarray")
    dataset = source.to_xarray(chunk_variants=50)
    assert isinstance(dataset, xr.Dataset)
    np.testing.assert_array_equal(dataset["call_dosage"].values.T, source.read().values)


def test_region_chunks_cut_between_distinct_positions():
    chrom = ["1"] * 7 + ["2"] * 3
    pos = np.array([5, 5, 5, 8, 9, 9, 12, 1, 1, 4])
    runs = _region_runs(chrom, pos)
    assert runs == [(0, 7), (7, 10)]
    assert _region_chunks(runs, pos, 2) == [3, 1, 2, 1, 2, 1]
    assert _region_chunks(runs, pos, 4) == [4, 3, 3]
    with pytest.raises(ValueError, match="sorted"):
        _region_runs(["1", "2", "1"], np.array([1, 2, 3]))
    with pytest.raises(ValueError, match="sorted"):
        _region_runs(["1", "1"], np.array([9, 3]))


@pytest.mark.parametrize("fmt", ["vcf", "bcf"])
def test_indexed_sources_chunk_by_region(source, exports, fmt):
    other = tamsu.open(exports[fmt])
    array = other.to_dask(slice(None, None, -1), chunk_variants=20)
    assert sum(array.chunks[1]) == 130
    values = array.compute(scheduler="threads")
    np.testing.assert_array_equal(values, other.read(slice(None, None, -1)).values)
    np.testing.assert_array_equal(array[:, 15:47].compute(), values[:, 15:47])


def test_to_xarray_names_and_sel(source, fileset):
    xr = pytest.importorskip("xarray")
    dataset = source.to_xarray(SAMPLES, chunk_variants=32)
    assert isinstance(dataset, xr.Dataset)
    call = dataset["call_dosage"]
    assert call.dims == ("variants", "samples")
    assert isinstance(call.data, da.Array)
    for name in ("sample_id", "variant_id", "variant_position", "variant_contig", "contig_id", "variant_allele"):
        assert isinstance(dataset[name].values, np.ndarray), name
    assert dataset["contig_id"].values.tolist() == ["1", "2"]
    assert dataset["variant_allele"].values[3].tolist() == [fileset.bim[3][5], fileset.bim[3][4]]
    assert dataset["variant_position"].values[:2].tolist() == [100, 110]

    expected = source.read(SAMPLES).values
    picked = dataset.sel(variant_id=[fileset.bim[90][1], fileset.bim[5][1]], sample_id=fileset.iids[33])
    assert isinstance(picked["call_dosage"].data, da.Array)  # still lazy
    np.testing.assert_array_equal(picked["call_dosage"].values, expected[2, [90, 5]])
    on_chrom2 = dataset.isel(variants=dataset["variant_contig"].values == 1)
    np.testing.assert_array_equal(on_chrom2["call_dosage"].values.T, expected[:, 78:])
