import pathlib
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from bcf_files import make_dataset  # noqa: E402


@pytest.fixture(scope="session")
def dataset(tmp_path_factory):
    """43 samples by 300 variants, ~5% missing calls and some fractional dosages."""
    return make_dataset(tmp_path_factory.mktemp("bcf"), 43, 300, 0.05, seed=7)


@pytest.fixture(scope="session")
def phased(tmp_path_factory):
    """Every genotype phased (missing ones as .|.), no fractional dosages."""
    return make_dataset(tmp_path_factory.mktemp("bcf_phased"), 21, 120, 0.02, seed=3, phase_freq=1,
                        dosage_freq=0)
