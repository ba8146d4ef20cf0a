import pathlib
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from vcf_fixtures import VcfSet, make_vcf_set  # noqa: E402


@pytest.fixture(scope="session")
def vcf_set(tmp_path_factory) -> VcfSet:
    """31 samples x 400 variants (two chromosomes) with missing calls and DS dosages,
    as plain text, BGZF + tabix, bcftools BGZF + CSI and ordinary gzip."""
    return make_vcf_set(tmp_path_factory.mktemp("vcf"))
