"""threads= in the layer: reads use every available core unless told otherwise, Dask
tasks one thread each, and the CLI's --threads; results never depend on the count."""

import os

import numpy as np
import pytest

import tamsu
from tamsu import _kiln
from tamsu._cli import main
from tamsu._threads import available_cores


def test_available_cores_follow_the_affinity_mask():
    assert available_cores() == len(os.sched_getaffinity(0))


@pytest.mark.parametrize("fmt", ["plink1", "plink2", "vcf", "bcf", "bgen"])
def test_reads_are_the_same_whatever_the_thread_count(fileset, exports, fmt, monkeypatch):
    path = str(fileset.prefix.with_suffix(".bed")) if fmt == "plink1" else exports[fmt]
    source = tamsu.open(path)
    seen = []
    read_dense = _kiln.read_dense
    monkeypatch.setattr(_kiln, "read_dense", lambda f, m, o: seen.append(o.get("threads")) or read_dense(f, m, o))
    default = source.read()
    one = source.read(threads=1)
    three = source.read(threads=3)
    assert seen == [available_cores(), 1, 3]
    for other in (one, three):
        np.testing.assert_array_equal(other.values, default.values)
        assert other.variants.equals(default.variants)
    blocks = np.concatenate([b.values for b in source.iter_blocks(40, threads=2)], axis=1)
    np.testing.assert_array_equal(blocks, default.values)
    with pytest.raises(tamsu.KilnInvalidOptionError, match="thread count must be greater than zero"):
        source.read(threads=0)


def test_dask_tasks_take_one_thread_unless_asked(fileset):
    source = tamsu.open(fileset.prefix.with_suffix(".bed"))
    default = source.to_dask(chunk_variants=50)
    two = source.to_dask(chunk_variants=50, threads=2)
    reader = lambda array: next(  # noqa: E731 - the adapter dask slices
        v for v in array.dask.values() if hasattr(v, "_options"))
    assert "threads" not in reader(default)._options()
    assert reader(two)._options()["threads"] == 2
    np.testing.assert_array_equal(two.compute(), default.compute())


def test_cli_threads(fileset, tmp_path, capsys):
    bed = str(fileset.prefix.with_suffix(".bed"))
    outputs = []
    for threads in ("1", "2"):
        out = tmp_path / f"t{threads}.npy"
        assert main(["read", bed, "-o", str(out), "--threads", threads, "--no-progress"]) == 0
        outputs.append(np.load(out))
    np.testing.assert_array_equal(outputs[0], outputs[1])
    with pytest.raises(SystemExit) as stopped:
        main(["read", bed, "-o", str(tmp_path / "t0.npy"), "--threads", "0"])
    assert stopped.value.code == 2
    assert "a thread count must be 1 or more" in capsys.readouterr().err
