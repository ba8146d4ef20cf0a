"""Block streams: they concatenate to the whole read, drive a progress bar to its
total and close their files when left early."""

import io
import os

import numpy as np
import pytest

import tamsu
from tamsu import filters as f


@pytest.fixture(scope="module")
def source(fileset):
    return tamsu.open(fileset.prefix.with_suffix(".bed"))


def open_files(source):
    """The files of the source this process holds open (other threads' files aside)."""
    folder = os.path.dirname(source.members["bed"])
    held = []
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:
            continue
        if target.startswith(folder):
            held.append(target)
    return sorted(held)


@pytest.mark.parametrize(
    ("size", "arguments"),
    [
        (7, {}),
        (64, {"samples": [30, 2, 11, 40], "where": f.maf(min=0.2) | f.chrom("2")}),
        (1000, {"missing": "impute", "where": ~f.snp()}),
    ],
)
def test_blocks_concatenate_to_the_whole_read(source, size, arguments):
    whole = source.read(**arguments)
    blocks = list(source.iter_blocks(size, **arguments))
    assert all(isinstance(b, tamsu.Genotypes) for b in blocks)
    assert all(1 <= b.shape[1] <= size for b in blocks)
    np.testing.assert_array_equal(np.concatenate([b.values for b in blocks], axis=1), whole.values)
    ids = sum((b.variants.column("id").to_pylist() for b in blocks), [])
    assert ids == whole.variants.column("id").to_pylist()
    assert all(b.samples.equals(whole.samples) for b in blocks)


def test_sparse_blocks_concatenate(complete):
    source = tamsu.open(complete.prefix.with_suffix(".bed"))
    whole = source.read_sparse([5, 1, 9])
    blocks = list(source.iter_blocks(16, samples=[5, 1, 9], sparse=True))
    np.testing.assert_array_equal(np.concatenate([b.values.toarray() for b in blocks], axis=1), whole.values.toarray())


def test_progress_reaches_the_total_under_a_filter(source, fileset):
    tqdm = pytest.importorskip("tqdm")
    # The last variants are on chromosome 2, so the filter drops the stream's tail; with
    # blocks that divide the kept count, the last block ends before the tail is examined.
    on_chrom1 = sum(row[0] == "1" for row in fileset.bim)
    size = next(d for d in range(9, on_chrom1) if on_chrom1 % d == 0)
    bar = tqdm.tqdm(file=io.StringIO())
    blocks = list(source.iter_blocks(size, where=f.chrom("1"), progress=bar))
    kept = sum(b.shape[1] for b in blocks)
    assert 0 < kept < len(fileset.bim)
    assert bar.total == len(fileset.bim)
    assert bar.n == bar.total
    examined = [b.diagnostics["candidate_variants"] for b in blocks]
    assert examined[-1] < len(fileset.bim)  # the bar went past what the blocks reported
    bar.close()


def test_early_close_leaks_no_file(source):
    assert open_files(source) == []
    blocks = source.iter_blocks(5)
    next(blocks)
    assert open_files(source) != []
    blocks.close()
    assert open_files(source) == []
    assert list(blocks) == []

    with source.iter_blocks(5) as blocks:
        for _ in blocks:
            break
    assert open_files(source) == []

    first, second = source.iter_blocks(3), source.iter_blocks(4)
    next(first), next(second)
    source.close()  # ends every stream the source still has open
    assert open_files(source) == []
    with tamsu.open(source.members["bed"]) as scoped:
        next(scoped.iter_blocks(3))
    assert open_files(source) == []


class RecordingBar:
    """A bar that records each advance; ``fail_at`` makes the n-th advance raise."""

    def __init__(self, fail_at=None):
        self.n, self.total, self.steps, self.fail_at = 0, None, [], fail_at

    def update(self, step):
        if len(self.steps) + 1 == self.fail_at:
            raise RuntimeError("stopped by the bar")
        self.steps.append(step)
        self.n += step


@pytest.mark.parametrize("threads", [1, 2])
@pytest.mark.parametrize(
    "read",
    [
        lambda source, **kw: source.read(**kw),
        lambda source, **kw: source.read(where=f.chrom("2"), **kw),
        lambda source, **kw: source.read_sparse(**kw),
    ],
    ids=["dense", "filtered", "sparse"],
)
def test_whole_reads_report_progress(complete, read, threads):
    source = tamsu.open(complete.prefix.with_suffix(".bed"))
    source.variants  # the bar's total comes from a loaded table only
    bar = RecordingBar()
    expected = read(source, progress=False, threads=threads)
    got = read(source, progress=bar, threads=threads)
    np.testing.assert_array_equal(
        *(g.values.toarray() if hasattr(g.values, "toarray") else g.values for g in (got, expected))
    )
    # the engine called back (a few times a second, and once at the end of the read)
    assert bar.steps and bar.total == bar.n == source.shape[1]

    # a bar that raises stops the read with its error, every thread joined
    with pytest.raises(RuntimeError, match="stopped by the bar"):
        read(source, progress=RecordingBar(fail_at=1), threads=threads)


@pytest.mark.parametrize("threads", [1, 2])
def test_the_engine_counts_every_record_and_no_table_is_loaded(complete, threads):
    # Without the table the bar counts records without a total (no scan of the file
    # before the read), so its count is the engine's alone: every share's records.
    source = tamsu.open(complete.prefix.with_suffix(".bed"))
    bar = RecordingBar()
    source.read(progress=bar, threads=threads)
    assert source._metadata is None
    assert bar.total is None and bar.n == source.shape[1]


def test_engine_refuses_a_progress_that_is_not_callable(complete):
    source = tamsu.open(complete.prefix.with_suffix(".bed"))
    with pytest.raises(TypeError, match="progress must be a callable or None"):
        tamsu._kiln.read_dense("plink1", dict(source.members), {"dosage": "hardcall", "progress": 3})
