"""Session-wide PLINK 2 fixtures (see plink2_fixtures.py)."""

import pathlib
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))

from plink2_fixtures import Fileset, dummy, from_vcf, run  # noqa: E402


@pytest.fixture(scope="session")
def plink2_dir(tmp_path_factory):
    return tmp_path_factory.mktemp("plink2")


@pytest.fixture(scope="session")
def hardcall_set(plink2_dir):
    """41 samples x 300 variants of hard calls with ~4% missing (every main-track type)."""
    return dummy(plink2_dir, "hardcall", 41, 300)


@pytest.fixture(scope="session")
def dosage_set(plink2_dir):
    """Dummy dosages: some variants carry no dosage track (equal to their calls)."""
    return dummy(plink2_dir, "dosage", 41, 300, "dosage-freq=0.3")


@pytest.fixture(scope="session")
def phased_set(plink2_dir):
    """Phased GT from a VCF: missing calls, '/' hets (phase-present flags), no-het variants."""
    return from_vcf(plink2_dir, "phased", 37, 200, "GT", seed=3)


@pytest.fixture(scope="session")
def ds_set(plink2_dir):
    return from_vcf(plink2_dir, "ds", 37, 200, "DS", seed=4)


@pytest.fixture(scope="session")
def hds_set(plink2_dir):
    return from_vcf(plink2_dir, "hds", 37, 200, "HDS", seed=5)


@pytest.fixture(scope="session")
def complete_set(plink2_dir):
    """No missing calls: sparse reads succeed on it."""
    prefix = plink2_dir / "complete"
    run("plink2", "--dummy", "33", "120", "0", "acgt", "--seed", "5", "--make-pgen", "--out",
        str(prefix))
    return Fileset(prefix)
