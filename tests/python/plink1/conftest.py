import pathlib
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))

from plink_fixtures import make_fileset  # noqa: E402


@pytest.fixture(scope="session")
def fileset(tmp_path_factory):
    """37 samples (not a multiple of 4 or 32) by 150 variants with ~6% missing calls."""
    return make_fileset(tmp_path_factory.mktemp("plink1"), 37, 150, 0.06, seed=11)


@pytest.fixture(scope="session")
def complete_fileset(tmp_path_factory):
    """No missing calls: sparse reads and the raise policy succeed on it."""
    return make_fileset(tmp_path_factory.mktemp("plink1_complete"), 33, 40, 0.0, seed=5)
