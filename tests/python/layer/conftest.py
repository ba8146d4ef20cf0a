import pathlib
import shutil
import sys

import pytest

import tamsu

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "bgen"))

from layer_support import PHASED_VCF  # noqa: E402
from bgen_files import make_index  # noqa: E402
from plink_fixtures import make_fileset, run  # noqa: E402

@pytest.fixture(scope="session")
def fileset(tmp_path_factory):
    """41 samples by 130 variants with ~5% missing calls, made by plink2."""
    return make_fileset(tmp_path_factory.mktemp("layer"), 41, 130, 0.05, seed=23)


@pytest.fixture(scope="session")
def complete(tmp_path_factory):
    """No missing calls: sparse reads succeed on it."""
    return make_fileset(tmp_path_factory.mktemp("layer_complete"), 29, 70, 0.0, seed=3)


@pytest.fixture(scope="session")
def exports(fileset, tmp_path_factory):
    """The fileset in every other format, exported by plink2, tabix and bcftools."""
    out = tmp_path_factory.mktemp("exports")
    prefix = str(out / "set")
    bfile = str(fileset.prefix)
    run("plink2", "--bfile", bfile, "--make-pgen", "--out", prefix)
    run("plink2", "--bfile", bfile, "--export", "vcf", "bgz", "--out", prefix)
    run("tabix", "-p", "vcf", f"{prefix}.vcf.gz")
    run("bcftools", "view", "-Ob", "-o", f"{prefix}.bcf", f"{prefix}.vcf.gz")
    run("bcftools", "index", f"{prefix}.bcf")
    run("plink2", "--bfile", bfile, "--export", "bgen-1.2", "--out", prefix)
    return {"plink2": f"{prefix}.pgen", "vcf": f"{prefix}.vcf.gz", "bcf": f"{prefix}.bcf",
            "bgen": f"{prefix}.bgen"}


@pytest.fixture(scope="session")
def indexed_exports(exports, tmp_path_factory):
    """The exports with a .bgi beside a copy of the BGEN file (in the published schema),
    so that every format can be read by region."""
    out = tmp_path_factory.mktemp("indexed")
    bgen = out / "set.bgen"
    for suffix in (".bgen", ".sample"):
        shutil.copy(exports["bgen"][: -len(".bgen")] + suffix, out / f"set{suffix}")
    make_index(bgen)
    return {**exports, "bgen": str(bgen)}


@pytest.fixture(scope="session")
def phased(tmp_path_factory):
    """A phased VCF (bgzipped, indexed) and its plink2 conversion."""
    out = tmp_path_factory.mktemp("phased")
    vcf = out / "phased.vcf"
    vcf.write_text(PHASED_VCF)
    run("bgzip", "-f", str(vcf))
    run("tabix", "-p", "vcf", f"{vcf}.gz")
    run("plink2", "--vcf", f"{vcf}.gz", "--make-pgen", "--out", str(out / "phased"))
    return {"vcf": f"{vcf}.gz", "plink2": str(out / "phased.pgen")}
