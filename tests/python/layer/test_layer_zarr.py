"""Zarr stores of the sgkit dataset: contents, chunks and codecs, and the output rules
(staged under a temporary name, never over an input). Runs with zarr 3 in the main
suite and with zarr 2 in sgkit's environment."""

import os
import subprocess
import sys

import numpy as np
import pytest

import tamsu
import tamsu._kiln as kiln
from tamsu._cli import main

zarr = pytest.importorskip("zarr")
xr = pytest.importorskip("xarray")
numcodecs = pytest.importorskip("numcodecs")

FORMATS = ["plink1", "plink2", "vcf", "bcf", "bgen"]
# dosage reads where the engine serves them (PLINK filesets made from hard calls have none)
DOSAGE = {"plink1": None, "plink2": None, "vcf": True, "bcf": True, "bgen": True}


@pytest.fixture(scope="module")
def paths(fileset, indexed_exports):
    return {"plink1": str(fileset.prefix.with_suffix(".bed")), **indexed_exports}


def _open(store):
    return xr.open_zarr(store, concat_characters=False)


def _leftovers(folder):
    return [name for name in os.listdir(folder) if name.startswith(".")]


@pytest.mark.parametrize("fmt", FORMATS)
def test_store_holds_the_dataset_in_the_chunks_asked(paths, fmt, tmp_path):
    source = tamsu.open(paths[fmt])
    store = str(tmp_path / "out.zarr")
    assert source.to_zarr(store, chunk_variants=48, chunk_samples=16, dosage=DOSAGE[fmt], missing="impute") == store
    loaded = _open(store)
    expected = source.to_xarray(dosage=DOSAGE[fmt], missing="impute")
    assert set(loaded.variables) == set(expected.variables)
    for name in expected.variables:
        np.testing.assert_array_equal(loaded[name].values, expected[name].values, err_msg=name)
    assert loaded.attrs == expected.attrs
    group = zarr.open_group(store, mode="r")
    assert group["call_genotype"].chunks == (48, 16, 2)
    assert group["call_dosage"].chunks == (48, 16)
    assert group["variant_position"].chunks == (48,)
    # every chunk is stored, even one of zeros: zarr 2 reads an absent one as garbage
    for name, array in group.arrays():
        grid = [-(-n // c) for n, c in zip(array.shape, array.chunks)]
        stored = [f for f in os.listdir(os.path.join(store, name)) if not f.startswith(".")]
        assert len(stored) == int(np.prod(grid)), name
    assert _leftovers(tmp_path) == []


def test_samples_compressor_and_progress_options(paths, tmp_path, capsys):
    source = tamsu.open(paths["vcf"])
    picked = [5, 0, 33]
    plain, packed = str(tmp_path / "plain.zarr"), str(tmp_path / "packed.zarr")
    source.to_zarr(plain, picked, compressor=None)
    assert capsys.readouterr().err == ""
    source.to_zarr(packed, picked, compressor=numcodecs.Zstd(level=3), progress=True)
    assert "100% Completed" in capsys.readouterr().err
    expected = source.to_xarray(picked)
    for store in (plain, packed):
        loaded = _open(store)
        assert loaded.sample_id.values.tolist() == expected.sample_id.values.tolist()
        np.testing.assert_array_equal(loaded.call_genotype.values, expected.call_genotype.values)
    codecs = [zarr.open_group(store, mode="r")["call_genotype"] for store in (plain, packed)]
    compressors = [array.compressors if hasattr(array, "compressors") else (array.compressor,) for array in codecs]
    assert compressors[0] in ((), (None,)) and isinstance(compressors[1][0], numcodecs.Zstd)


def test_a_failed_write_leaves_no_store_and_an_old_one_untouched(paths, tmp_path, monkeypatch):
    source = tamsu.open(paths["plink1"])
    store = tmp_path / "out.zarr"
    source.to_zarr(store, chunk_variants=64)
    before = _open(store).call_dosage.values
    calls = {"n": 0}
    original = kiln.read_dense

    def failing(*args):  # the second chunk's read fails, after the first was written
        calls["n"] += 1
        if calls["n"] == 2:
            raise kiln.KilnInvalidSourceError("invalid source: cut short")
        return original(*args)

    monkeypatch.setattr(kiln, "read_dense", failing)
    for target in (store, tmp_path / "new.zarr"):
        calls["n"] = 0
        with pytest.raises(kiln.KilnInvalidSourceError, match="cut short"):
            source.to_zarr(target, chunk_variants=64, overwrite=True, scheduler="sync")
    assert not (tmp_path / "new.zarr").exists() and _leftovers(tmp_path) == []
    np.testing.assert_array_equal(_open(store).call_dosage.values, before)


def test_existing_stores_and_inputs_are_refused(paths, fileset, tmp_path):
    source = tamsu.open(paths["plink1"])
    store = tmp_path / "out.zarr"
    source.to_zarr(store)
    with pytest.raises(FileExistsError, match="overwrite"):
        source.to_zarr(store)
    source.to_zarr(store, overwrite=True, missing="impute")
    assert _open(store).attrs["missing"] == "impute"
    bed = paths["plink1"]
    with pytest.raises(ValueError, match="it is the source's bed member"):
        source.to_zarr(bed, overwrite=True)
    # replacing the folder that holds the source would remove it
    with pytest.raises(ValueError, match="it holds the source's"):
        source.to_zarr(fileset.prefix.parent, overwrite=True)
    vcf = tamsu.open(paths["vcf"])
    with pytest.raises(ValueError, match="an index of the source"):
        vcf.to_zarr(paths["vcf"] + ".tbi", overwrite=True)
    assert os.path.isfile(bed) and os.path.isfile(paths["vcf"] + ".tbi")


def test_convert_command(paths, tmp_path, capsys):
    store = str(tmp_path / "cli.zarr")
    assert main(["convert", paths["bgen"], store, "--chunk-variants", "64", "--compressor", "lz4:3"]) == 0
    group = zarr.open_group(store, mode="r")
    assert group["call_dosage"].chunks[0] == 64
    np.testing.assert_array_equal(_open(store).call_dosage.values, tamsu.open(paths["bgen"]).read().values.T)
    assert main(["convert", paths["bgen"], store]) == 1
    assert "exists" in capsys.readouterr().err
    assert main(["convert", paths["bgen"], paths["bgen"], "--overwrite"]) == 1
    assert "refusing to write" in capsys.readouterr().err
    keep = tmp_path / "keep.txt"
    keep.write_text("per0\n")
    assert main(["convert", paths["bgen"], str(keep), "--samples", str(keep), "--overwrite"]) == 1
    assert "it is the sample list" in capsys.readouterr().err and keep.read_text() == "per0\n"
    assert main(["convert", paths["bgen"], str(tmp_path / "x.zarr"), "--compressor", "nope"]) == 1
    assert "unknown compressor" in capsys.readouterr().err


def test_without_zarr_the_message_names_the_extra(paths, tmp_path):
    script = f"""
import sys
class Block:
    def find_spec(self, name, path=None, target=None):
        if name.split(".")[0] in ("zarr", "numcodecs"):
            raise ModuleNotFoundError(name, name=name)
sys.meta_path.insert(0, Block())
import tamsu
try:
    tamsu.open({paths['plink1']!r}).to_zarr({str(tmp_path / 'x.zarr')!r})
except ImportError as error:
    print(error)
"""
    ran = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    assert "tamsu[zarr]" in ran.stdout, ran.stderr
    assert not (tmp_path / "x.zarr").exists() and _leftovers(tmp_path) == []
