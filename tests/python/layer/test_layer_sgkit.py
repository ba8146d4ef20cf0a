"""sgkit on to_xarray's datasets, from every format, checked against plink2 and NumPy.

sgkit 0.10 needs older dask, xarray and zarr than the rest of the suite; scripts/test.sh
runs this module in the environment scripts/setup.sh makes for it (build/venv-sgkit).
"""

import pathlib
import subprocess

import numpy as np
import pytest

import tamsu

from layer_support import PHASED_HAPLOTYPES, PHASED_VCF
from bgen_files import make_index
from plink_fixtures import run

sgkit = pytest.importorskip("sgkit")

FORMATS = ["plink1", "plink2", "vcf", "bcf", "bgen"]
# how plink2 takes each format in
PLINK2_INPUT = {
    "plink1": lambda path: ["--bfile", path[: -len(".bed")]],
    "plink2": lambda path: ["--pfile", path[: -len(".pgen")]],
    "vcf": lambda path: ["--vcf", path],
    "bcf": lambda path: ["--bcf", path],
    "bgen": lambda path: ["--bgen", path, "ref-first", "--sample", path[: -len(".bgen")] + ".sample"],
}
PLINK2_INPUT["bgen_dosages"] = PLINK2_INPUT["bgen"]


@pytest.fixture(scope="module")
def bgen_dosages(tmp_path_factory):
    """A BGEN file of dosages most of which are no whole count, exported by plink2 from
    its --dummy data; its first variant lies at position 0, which no region can name."""
    out = tmp_path_factory.mktemp("bgen_dosages")
    prefix = str(out / "dosages")
    run("plink2", "--dummy", "53", "150", "0.02", "acgt", "dosage-freq=0.5", "--seed", "5",
        "--make-pgen", "--out", prefix)
    assert pathlib.Path(f"{prefix}.pvar").read_text().splitlines()[1].split("\t")[1] == "0"
    run("plink2", "--pfile", prefix, "--export", "bgen-1.2", "--out", prefix)
    make_index(pathlib.Path(f"{prefix}.bgen"))
    return f"{prefix}.bgen"


@pytest.fixture(scope="module")
def paths(fileset, indexed_exports, bgen_dosages):
    return {"plink1": str(fileset.prefix.with_suffix(".bed")), **indexed_exports, "bgen_dosages": bgen_dosages}


@pytest.fixture(scope="module")
def plink2_stats(paths, tmp_path_factory):
    """plink2 --freq, --geno-counts and --missing on each format (every sample counted,
    founder or not): its tables as column lists."""
    out = tmp_path_factory.mktemp("plink2_stats")
    stats = {}
    for fmt, path in paths.items():
        prefix = str(out / fmt)
        subprocess.run(["plink2", *PLINK2_INPUT[fmt](path), "--freq", "--geno-counts", "--missing", "--nonfounders",
                        "--out", prefix],
                       check=True, capture_output=True)
        tables = ("afreq", "gcount", "smiss", "vmiss")
        stats[fmt] = {suffix: _columns(pathlib.Path(f"{prefix}.{suffix}")) for suffix in tables}
    return stats


def _columns(path):
    rows = [line.split("\t") for line in path.read_text().splitlines()]
    return {name.lstrip("#"): [row[i] for row in rows[1:]] for i, name in enumerate(rows[0])}


@pytest.mark.parametrize("fmt", FORMATS)
def test_every_variable_passes_validation_and_matches_the_reads(paths, fmt):
    source = tamsu.open(paths[fmt])
    dataset = source.to_xarray(chunk_variants=64)
    sgkit.variables.validate(dataset)
    assert {"call_genotype", "call_genotype_mask", "call_dosage", "call_dosage_mask"} <= set(dataset)
    # every file here is unphased; a PGEN file keeps phase in its records, so says so
    if fmt == "plink2":
        assert not dataset.call_genotype_phased.values.any()
    else:
        assert "call_genotype_phased" not in dataset
    assert dataset.call_genotype.dtype == np.int8 and dataset.sizes["ploidy"] == 2
    dosages = source.read().values
    np.testing.assert_array_equal(dataset.call_dosage.values, dosages.T)
    np.testing.assert_array_equal(dataset.call_dosage_mask.values, np.isnan(dosages.T))
    calls = dataset.call_genotype.values
    assert set(np.unique(calls)) <= {-1, 0, 1}
    # the alleles of a call count a1 as its dosage does; missing is -1 in both haplotypes
    np.testing.assert_array_equal(np.where(calls[..., 0] < 0, np.nan, calls.sum(-1)), dosages.T)
    np.testing.assert_array_equal((calls < 0).all(-1), (calls < 0).any(-1))
    np.testing.assert_array_equal(dataset.call_genotype_mask.values, calls < 0)
    alleles = dataset.variant_allele.values
    assert alleles.dtype == object
    assert alleles[:, 1].tolist() == source.variants.column("a1").to_pylist()
    assert dataset.attrs["counted_allele"].startswith("a1")


@pytest.mark.parametrize("fmt", [*FORMATS, "bgen_dosages"])
def test_variant_and_sample_stats_match_plink2(paths, plink2_stats, fmt):
    """Missing calls, genotype counts and allele frequencies; on BGEN dosages too, whose
    hard calls must be plink2's (its default hard-call threshold)."""
    dataset = tamsu.open(paths[fmt]).to_xarray(chunk_variants=32)
    stats = sgkit.sample_stats(sgkit.variant_stats(dataset))
    n_samples, n_variants = dataset.sizes["samples"], dataset.sizes["variants"]
    afreq, gcount, vmiss, smiss = (plink2_stats[fmt][table] for table in ("afreq", "gcount", "vmiss", "smiss"))
    assert afreq["ID"] == dataset.variant_id.values.tolist()
    np.testing.assert_array_equal(n_samples - stats.variant_n_called.values, np.asarray(vmiss["MISSING_CT"], int))
    np.testing.assert_array_equal(n_variants - stats.sample_n_called.values, np.asarray(smiss["MISSING_CT"], int))
    # plink2's ALT may be either allele (BGEN's ref-first): compare counts of a1
    counted = np.asarray(afreq["ALT"]) == dataset.variant_allele.values[:, 1].astype(str)
    homs = [np.asarray(gcount[name], int) for name in ("HOM_REF_CT", "TWO_ALT_GENO_CTS")]
    np.testing.assert_array_equal(stats.variant_n_hom_ref.values, np.where(counted, *homs))
    np.testing.assert_array_equal(stats.variant_n_hom_alt.values, np.where(counted, *homs[::-1]))
    np.testing.assert_array_equal(stats.variant_n_het.values, np.asarray(gcount["HET_REF_ALT_CTS"], int))
    if fmt == "bgen_dosages":
        return  # plink2's frequencies are of the dosages, sgkit's of the calls
    alt = np.asarray(afreq["ALT_FREQS"], float)
    a1_freq = np.where(counted, alt, 1 - alt)
    np.testing.assert_allclose(stats.variant_allele_frequency.values[:, 1], a1_freq, atol=1e-6)
    assert stats.variant_n_called.values.sum() * 2 == sum(map(int, afreq["OBS_CT"]))


def _polymorphic_complete(source):
    values = source.read().values
    complete = ~np.isnan(values).any(axis=0)
    return complete & (np.nanstd(values, axis=0) > 0)


@pytest.mark.parametrize("fmt", FORMATS)
def test_pca_matches_an_svd_of_the_scaled_counts(paths, fmt):
    source = tamsu.open(paths[fmt])
    keep = _polymorphic_complete(source)
    dataset = source.to_xarray(chunk_variants=32).isel(variants=keep)
    result = sgkit.pca(dataset, n_components=3)
    projection = result.sample_pca_projection.values
    # Patterson's scaling of the alternate allele counts, then a plain SVD
    counts = source.read().values[:, keep].astype(np.float64)
    mean = counts.mean(axis=0)
    p = mean / 2
    scaled = (counts - mean) / np.sqrt(p * (1 - p))
    u, s, _ = np.linalg.svd(scaled, full_matrices=False)
    expected = u[:, :3] * s[:3]
    signs = np.sign((projection * expected).sum(axis=0))
    np.testing.assert_allclose(projection * signs, expected, rtol=1e-3, atol=1e-3)


@pytest.mark.parametrize("fmt", FORMATS)
def test_gwas_with_imputed_dosages_is_finite_and_matches_least_squares(paths, fmt):
    source = tamsu.open(paths[fmt])
    dataset = source.to_xarray(chunk_variants=32, missing="impute")
    rng = np.random.default_rng(7)
    n_samples = dataset.sizes["samples"]
    covariate, trait = rng.normal(size=n_samples), rng.normal(size=n_samples)
    dataset["covariate"] = ("samples", covariate)
    dataset["trait"] = ("samples", trait)
    result = sgkit.gwas_linear_regression(dataset, dosage="call_dosage", covariates=["covariate"], traits=["trait"])
    beta = result.variant_linreg_beta.values[:, 0]
    values = source.read(missing="impute").values.astype(np.float64)
    varies = values.std(axis=0) > 0
    assert varies.sum() > 100 and np.isfinite(beta[varies]).all()
    expected = [np.linalg.lstsq(np.column_stack([np.ones(n_samples), covariate, values[:, j]]), trait, rcond=None)[0][2]
                for j in np.flatnonzero(varies)]
    np.testing.assert_allclose(beta[varies], expected, rtol=1e-4, atol=1e-6)
    # without a policy, a missing dosage leaves its variant's result NaN
    plain = source.to_xarray(chunk_variants=32).assign(covariate=dataset.covariate, trait=dataset.trait)
    raw = sgkit.gwas_linear_regression(plain, dosage="call_dosage", covariates=["covariate"], traits=["trait"])
    has_missing = np.isnan(source.read().values).any(axis=0)
    assert np.isnan(raw.variant_linreg_beta.values[has_missing, 0]).all()


def test_phased_sources_give_their_haplotypes(phased):
    haplotypes = np.asarray(PHASED_HAPLOTYPES, dtype=np.int8)
    for path in (phased["vcf"], phased["plink2"]):
        source = tamsu.open(path)
        dataset = source.to_xarray()
        sgkit.variables.validate(dataset)
        np.testing.assert_array_equal(dataset.call_genotype.values, haplotypes.transpose(1, 0, 2))
        assert dataset.call_genotype_phased.values.all()
        np.testing.assert_array_equal(dataset.call_dosage.values, haplotypes.sum(-1).T)


MIXED_PHASE = PHASED_VCF.splitlines(keepends=True)[:5] + ["1\t200\tv2\tC\tT\t.\t.\t.\tGT\t1|0\t./.\t1|1\n"]


def test_a_chunk_with_an_unphased_call_comes_sorted_and_flagged_unphased(tmp_path):
    vcf = tmp_path / "mixed.vcf"
    vcf.write_text("".join(MIXED_PHASE))
    run("bgzip", str(vcf))
    run("tabix", "-p", "vcf", f"{vcf}.gz")
    dataset = tamsu.open(f"{vcf}.gz").to_xarray(chunk_variants=1)
    sgkit.variables.validate(dataset)
    assert dataset.call_genotype.values.tolist() == [[[0, 1], [1, 1], [0, 0]], [[0, 1], [-1, -1], [1, 1]]]
    assert dataset.call_genotype_phased.values.tolist() == [[True] * 3, [False] * 3]


@pytest.mark.parametrize("fmt", FORMATS)
def test_zarr_store_loads_in_sgkit_as_the_dataset(paths, fmt, tmp_path):
    source = tamsu.open(paths[fmt])
    store = source.to_zarr(tmp_path / "out.zarr", chunk_variants=48, chunk_samples=16)
    loaded = sgkit.load_dataset(store)
    sgkit.variables.validate(loaded)
    expected = source.to_xarray()
    assert set(loaded.variables) == set(expected.variables)
    for name in expected.variables:
        np.testing.assert_array_equal(loaded[name].values, expected[name].values, err_msg=name)
        assert loaded[name].dtype == expected[name].dtype, name
    assert loaded.attrs == expected.attrs
    stats = sgkit.variant_stats(loaded)
    np.testing.assert_array_equal(stats.variant_n_called.values, sgkit.variant_stats(expected).variant_n_called.values)
