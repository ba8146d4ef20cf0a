"""The layer's edges: outputs that would overwrite an input or stay half written, files
that change under an open source, stale indexes, the cost of a lazy array over a large
source, and sizes the engine must never see."""

import hashlib
import os
import pickle
import shutil
import time
import tracemalloc
import warnings

import numpy as np
import pytest

import tamsu
from tamsu import _cli
from tamsu._cli import main
from plink_fixtures import run


def digests(folder):
    return {name: hashlib.sha256((folder / name).read_bytes()).hexdigest()
            for name in sorted(os.listdir(folder)) if (folder / name).is_file()}


def leftovers(folder):
    return [name for name in os.listdir(folder) if name.endswith(".partial")]


@pytest.fixture
def inputs(fileset, exports, tmp_path):
    """A PLINK 1 fileset (s.*) and an indexed VCF (v.vcf.gz, .tbi), copied into a folder."""
    folder = tmp_path / "in"
    folder.mkdir()
    for name, path in fileset.members.items():
        shutil.copy2(path, folder / f"s.{name}")
    shutil.copy2(exports["vcf"], folder / "v.vcf.gz")
    shutil.copy2(exports["vcf"] + ".tbi", folder / "v.vcf.gz.tbi")
    return folder


# -- the command line never writes over an input ---------------------------------------

# source read, how the output is tied to an input, the name made, the input it names, -o
REFUSALS = {
    ".npz symlinked to the .bed": ("s.bed", os.symlink, "same.npz", "s.bed", "same.npz"),
    ".npy symlinked to the .bed": ("s.bed", os.symlink, "same.npy", "s.bed", "same.npy"),
    ".npy hard-linked to the .bim": ("s.bed", os.link, "hard.npy", "s.bim", "hard.npy"),
    "side file symlinked to the .fam": ("s.bed", os.symlink, "out.samples.tsv", "s.fam", "out.npy"),
    "side file symlinked to the .bim": ("s.bed", os.symlink, "out.variants.tsv", "s.bim", "out.npz"),
    ".npz symlinked to the index": ("v.vcf.gz", os.symlink, "index.npz", "v.vcf.gz.tbi", "index.npz"),
}


@pytest.mark.parametrize("case", list(REFUSALS))
def test_cli_refuses_to_write_over_an_input(inputs, capsys, case):
    source, tie, made, target, output = REFUSALS[case]
    tie(inputs / target, inputs / made)
    before = digests(inputs)
    assert main(["read", str(inputs / source), "-o", str(inputs / output), "--no-progress"]) == 1
    assert f"refusing to write {inputs / made}" in capsys.readouterr().err
    assert digests(inputs) == before
    assert leftovers(inputs) == []


# -- a failed or interrupted read leaves the earlier outputs as they were --------------


def interrupt_after_the_header(blocks, out, n_samples):
    out.write(_cli._npy_header((n_samples, 0)))  # what np.load would read as (N, 0)
    raise KeyboardInterrupt


@pytest.mark.parametrize("suffix", [".npy", ".npz"])
@pytest.mark.parametrize("fault", ["engine error", "interrupt"])
def test_cli_failure_leaves_no_partial_output(fileset, tmp_path, monkeypatch, capsys, suffix, fault):
    out = tmp_path / f"result{suffix}"
    earlier = {out: b"earlier result", tmp_path / "result.samples.tsv": b"earlier samples"}
    for path, data in earlier.items():
        path.write_bytes(data)
    arguments = ["read", fileset.members["bed"], "-o", str(out), "--no-progress"]
    if fault == "engine error":
        arguments += ["--missing", "raise"]  # the fileset has missing calls: a block fails
    else:
        monkeypatch.setattr(_cli, "_stream_npy", interrupt_after_the_header)
    assert main(arguments) == (1 if fault == "engine error" else 130)
    capsys.readouterr()
    assert {path: path.read_bytes() for path in earlier} == earlier
    assert not (tmp_path / "result.variants.tsv").exists()
    assert leftovers(tmp_path) == []


# -- a source notices when its files change --------------------------------------------


@pytest.fixture
def replaced(fileset, inputs, tmp_path):
    """The copied fileset, opened and its samples looked at, and a function that replaces
    its files by plink2's rewrite of them in reverse sample order."""
    order = tmp_path / "order.txt"
    order.write_text("".join(f"{row[0]}\t{row[1]}\n" for row in reversed(fileset.fam)))
    prefix = tmp_path / "reversed"
    run("plink2", "--bfile", str(inputs / "s"), "--indiv-sort", "f", str(order), "--make-bed", "--out", str(prefix))
    source = tamsu.open(inputs / "s.bed")
    assert source.samples.column("iid")[0].as_py() == fileset.iids[0]

    def replace():
        for name in ("bed", "bim", "fam"):
            os.replace(f"{prefix}.{name}", inputs / f"s.{name}")

    return source, replace


def _started_stream(source):
    stream = source.iter_blocks(50)
    next(stream)
    return stream


# what is made before the files are replaced, what is done after
CHANGES = {
    "read": (lambda source: None, lambda source, _: source.read()),
    "read by position": (lambda source: None, lambda source, _: source.read([0, 3])),
    "shape": (lambda source: None, lambda source, _: source.shape),
    "a new stream": (lambda source: None, lambda source, _: source.iter_blocks(50)),
    "a running stream": (_started_stream, lambda source, stream: next(stream)),
    "a dask task": (lambda source: source.to_dask(chunk_variants=64),
                    lambda source, array: array.compute(scheduler="sync")),
    "an xarray selection": (lambda source: source.to_xarray(chunk_variants=64),
                            lambda source, data: data.sel(sample_id="per0").call_dosage.values),
}


@pytest.mark.parametrize("case", list(CHANGES))
def test_replaced_files_raise_source_changed(replaced, fileset, case):
    if case in ("a dask task", "an xarray selection"):
        pytest.importorskip("xarray")
        pytest.importorskip("dask.array")
    source, replace = replaced
    before, after = CHANGES[case]
    made = before(source)
    per0 = source.read(["per0"]).values
    replace()
    with pytest.raises(tamsu.SourceChangedError, match=r"in/s\.(bed|bim|fam) changed since it was opened"):
        after(source, made)
    # a source opened on the new files reads them, per0 by its name
    fresh = tamsu.open(source.members["bed"])
    assert fresh.samples.column("iid")[0].as_py() == fileset.iids[-1]
    np.testing.assert_array_equal(fresh.read(["per0"]).values, per0)


def test_source_changed_is_a_runtime_error_among_the_errors():
    assert issubclass(tamsu.SourceChangedError, RuntimeError)
    assert tamsu.SourceChangedError in tamsu.ERRORS and "SourceChangedError" in tamsu.__all__


# -- a stale index is reported once ----------------------------------------------------


@pytest.mark.parametrize(("fmt", "main_name", "index_suffix"), [("vcf", "v.vcf.gz", ".tbi"), ("bcf", "b.bcf", ".csi")])
@pytest.mark.parametrize("older", [True, False])
def test_an_index_older_than_its_data_warns_once(exports, tmp_path, fmt, main_name, index_suffix, older):
    data, index = tmp_path / main_name, tmp_path / (main_name + index_suffix)
    shutil.copy2(exports[fmt], data)
    shutil.copy2(exports[fmt] + index_suffix, index)
    mtime = os.stat(data).st_mtime_ns
    os.utime(index, ns=(mtime, mtime - 10**9 if older else mtime))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        source = tamsu.open(data)
        source.read([0, 1])
        source.read(where=tamsu.filters.region("1:1-10000000"))
        list(source.iter_blocks(40))
    messages = [str(w.message) for w in caught if issubclass(w.category, UserWarning)]
    if older:
        assert messages == [f"index {index} is older than its data file {data}; it may describe other data: rebuild it"]
    else:
        assert messages == []


# -- a lazy array costs what its chunks cost -------------------------------------------


@pytest.fixture(scope="module")
def million(tmp_path_factory):
    """4 samples by 10^6 variants from plink2, as a .bed fileset and an indexed VCF."""
    folder = tmp_path_factory.mktemp("million")
    prefix = str(folder / "m")
    run("plink2", "--dummy", "4", "1000000", "0", "acgt", "--seed", "5", "--make-bed", "--out", prefix)
    bim = (folder / "m.bim").read_text().splitlines()
    # plink2 numbers positions from 0, which no VCF position may be
    (folder / "m.bim").write_text("".join(
        f"{fields[0]}\t{fields[1]}\t0\t{i + 1}\t{fields[4]}\t{fields[5]}\n"
        for i, fields in enumerate(line.split() for line in bim)))
    run("plink2", "--bfile", prefix, "--export", "vcf", "bgz", "--out", prefix)
    run("tabix", "-p", "vcf", f"{prefix}.vcf.gz")
    return {"plink1": f"{prefix}.bed", "vcf": f"{prefix}.vcf.gz"}


@pytest.mark.parametrize("fmt", ["plink1", "vcf"])
def test_lazy_array_costs_follow_its_chunks(million, fmt):
    pytest.importorskip("dask.array")
    source = tamsu.open(million[fmt])
    source.variants  # the source's metadata read, made once
    source.to_dask()  # and the first import of dask
    builds = []
    for _ in range(3):  # the best of three, so that a busy machine does not fail it
        start = time.perf_counter()
        array = source.to_dask()
        builds.append(time.perf_counter() - start)
    assert min(builds) < 1.0  # generous: it takes under a tenth of that
    assert array.shape == (4, 1_000_000)
    assert len(pickle.dumps(dict(array.__dask_graph__()))) < 16_000  # no array per variant

    chunked = source.to_dask(chunk_variants=1000)
    assert len(pickle.dumps(dict(chunked.__dask_graph__()))) < 1_000_000
    expected = source.read(variants=slice(500_000, 500_064)).values
    chunked[:, :64].compute(scheduler="sync")  # warms up the compute path
    tracemalloc.start()
    try:
        values = chunked[:, 500_000:500_064].compute(scheduler="sync")
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    np.testing.assert_array_equal(values, expected)
    assert peak < 1 << 20  # a task of 1000 variants; one array per variant would be 8 MB


# -- sizes the engine must never see ---------------------------------------------------

SIZES = {
    "iter_blocks(0)": (lambda s: s.iter_blocks(0), ValueError),
    "iter_blocks(-1)": (lambda s: s.iter_blocks(-1), ValueError),
    "iter_blocks(2.5)": (lambda s: s.iter_blocks(2.5), TypeError),
    "to_dask(chunk_variants=0)": (lambda s: s.to_dask(chunk_variants=0), ValueError),
    "to_dask(chunk_variants=-64)": (lambda s: s.to_dask(chunk_variants=-64), ValueError),
    "to_xarray(chunk_variants='big')": (lambda s: s.to_xarray(chunk_variants="big"), ValueError),
}


@pytest.mark.parametrize("case", list(SIZES))
def test_sizes_are_refused_in_the_layer(fileset, case):
    call, error = SIZES[case]
    if "dask" in case or "xarray" in case:
        pytest.importorskip("xarray")
        pytest.importorskip("dask.array")
    with pytest.raises(error, match="block size|chunk_variants"):
        call(tamsu.open(fileset.members["bed"]))


def test_sizes_beyond_any_source_read_everything(fileset):
    source = tamsu.open(fileset.members["bed"])
    assert [block.shape for block in source.iter_blocks(2**64)] == [(41, 130)]
    assert source.read(variants=slice(2**64, None)).shape == (41, 0)
