import pathlib
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from bgen_files import EXPORTS, make_dummy_fileset, make_export  # noqa: E402


@pytest.fixture(scope="session")
def export_dir(tmp_path_factory):
    directory = tmp_path_factory.mktemp("bgen")
    make_dummy_fileset(directory, "d", 37, 60, 0.05, seed=5)
    make_dummy_fileset(directory, "t", 12, 30, 0.1, seed=5)
    make_dummy_fileset(directory, "p", 23, 40, 0.05, seed=3, phase_freq=1)
    return directory


@pytest.fixture(scope="session")
def exports(export_dir):
    cache = {}

    def get(name):
        if name not in cache:
            fileset, args = EXPORTS[name]
            cache[name] = make_export(export_dir, export_dir / fileset, name, args)
        return cache[name]

    return get


@pytest.fixture(scope="session")
def phased(export_dir):
    """Mostly phased 16-bit blocks, with haplotype oracles."""
    return make_export(export_dir, export_dir / "p", "p16", "bgen-1.2 bits=16", haplotypes=True)


@pytest.fixture(scope="session")
def z8(exports):
    return exports("z8")
