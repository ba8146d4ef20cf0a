"""Random bytes in place of each PLINK 1 member: a clean error or a result, never a crash."""

import os
import shutil

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import tamsu._kiln as kiln

OPTIONS = {"dosage": "hardcall", "missing": "nan", "return_samples": True, "return_variants": True}

# Mostly text-like bytes (digits, letters, white space) with some arbitrary ones.
text_bytes = st.lists(
    st.one_of(st.sampled_from(b"0123456789 \t\n\r+-.ACGTx"), st.integers(0, 255)), max_size=400
).map(bytes)


@pytest.fixture(scope="module")
def workdir(tmp_path_factory, complete_fileset):
    directory = tmp_path_factory.mktemp("random")
    for ext in ("bed", "bim", "fam"):
        shutil.copy(f"{complete_fileset.prefix}.{ext}", directory / f"x.{ext}")
    return directory


def read_with(workdir, complete_fileset, member, data):
    members = {ext: str(workdir / f"x.{ext}") for ext in ("bed", "bim", "fam")}
    path = workdir / f"x.{member}"
    path.write_bytes(data)
    try:
        for read in (kiln.read_dense, kiln.read_sparse):
            try:
                read("plink1", members, OPTIONS)
            except (kiln.KilnInvalidSourceError, kiln.KilnMissingDataError):
                pass
        try:
            kiln.read_metadata("plink1", members)
        except kiln.KilnInvalidSourceError:
            pass
    finally:
        shutil.copy(f"{complete_fileset.prefix}.{member}", path)


@pytest.mark.parametrize("member", ["bim", "fam"])
@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(data=text_bytes)
def test_random_text_tables(workdir, complete_fileset, member, data):
    before = len(os.listdir("/proc/self/fd"))
    read_with(workdir, complete_fileset, member, data)
    assert len(os.listdir("/proc/self/fd")) == before


@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(payload=st.binary(max_size=400), header=st.sampled_from([b"", b"\x6c\x1b\x01", b"\x6c\x1b\x00", b"\x6c"]))
def test_random_bed(workdir, complete_fileset, header, payload):
    read_with(workdir, complete_fileset, "bed", header + payload)
