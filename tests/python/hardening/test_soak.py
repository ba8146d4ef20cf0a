"""A short soak: threads read one format at once, each result equal to the
single-threaded read of the same request, shared block readers drained and closed early
by several threads, no file descriptor left open (bench/bench_soak.py is the long run)."""

import pathlib
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

import hardening_support as hs  # noqa: E402
from soak import Soak  # noqa: E402


@pytest.fixture(scope="module")
def sources(tmp_path_factory):
    return hs.build_sources(tmp_path_factory.mktemp("soak"), samples=23, variants=120, seed=4)


@pytest.mark.concurrency
@pytest.mark.parametrize("fmt", hs.FORMATS)
def test_threaded_reads_equal_single_threaded_reads(sources, fmt):
    soak = Soak(sources, [fmt], requests_per_format=40, seed=11)
    assert not all(isinstance(outcome, tuple) for outcome in soak.expected), soak.expected[:3]
    figures = soak.run(threads=4, reads=50, seed=5)
    assert figures.mismatches == 0, "\n".join(figures.problems)
    assert figures.reads == 200
    assert figures.shared_blocks > 0
    assert figures.fds["end"] == figures.fds["start"]
