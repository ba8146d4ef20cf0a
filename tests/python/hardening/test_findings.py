"""Faults found by the hardening sweeps, each kept as a regression test with its
smallest reproducer."""

import os
import sys
import pathlib

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

import hardening_support as hs  # noqa: E402
import tamsu._kiln as kiln  # noqa: E402
from bgen_files import make_index, unphased, Variant, write_bgen  # noqa: E402

REGION = {"dosage": "dosage", "missing": "nan",
          "variants": {"op": "predicate", "name": "region", "params": {"value": "1:1-1000"}}}


@pytest.mark.parametrize("keep", [4097, 6000, 8191])
def test_cut_index_is_an_error_not_an_empty_region(tmp_path, keep):
    path = write_bgen(tmp_path / "two.bgen", ["a", "b"], [
        Variant(unphased((255, 0), (0, 255)), varid=f"v{i}", rsid=f"rs{i}", pos=100 * (i + 1)) for i in range(2)])
    index = make_index(path)
    assert kiln.read_dense("bgen", {"bgen": str(path)}, REGION)["shape"] == (2, 2)
    data = index.read_bytes()
    assert len(data) == 8192  # two pages of 4096 bytes: the schema, then the rows
    index.write_bytes(data[:keep])
    before = hs.open_fd_count()
    with pytest.raises(kiln.KilnInvalidSourceError) as info:
        kiln.read_dense("bgen", {"bgen": str(path)}, REGION)
    assert str(index) in str(info.value)
    assert hs.open_fd_count() == before
    os.remove(index)


@pytest.fixture(scope="module")
def sources(tmp_path_factory):
    return hs.build_sources_with_phased(tmp_path_factory.mktemp("sources"))


@pytest.mark.parametrize("name", ["plink1", "plink2_phased", "vcf", "vcf_tbi", "bcf", "bgen"])
def test_the_largest_window_reads_the_whole_source(sources, name):
    # A PLINK 2 sparse haplotype read of this window once failed with "sparse block
    # column count is out of range": its length reached the engine uncapped.
    source = sources[name]
    largest = {"start": 0, "len": 2**64 - 1}
    served = []
    for key, request in hs.format_requests(source).items():
        if request.call not in hs.READS or request.has_region:
            continue
        whole = hs.outcome(source, request)
        windowed = hs.Request(request.call, {**request.options, "variant_window": largest})
        assert hs.same_outcome(whole, hs.outcome(source, windowed)), (key, whole)
        if isinstance(whole, hs.Result):
            served.append(key)
    sparse_haplotypes = source.fmt not in ("plink1", "bgen")
    assert "dense" in served and ("haplo_sparse" in served) == sparse_haplotypes, served
