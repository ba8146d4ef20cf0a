"""The "dosage_fallback" read option on files as plink2 writes them: its default DS
export drops the DS piece wherever the dosage equals the hard call ("0/1" beside
"./.:0.8478" in one record), and a dosage read with {"dosage_fallback": "hardcall"}
takes the called GT there."""

import pathlib
import subprocess
import sys

import numpy as np
import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

import hardening_support as hs  # noqa: E402
import tamsu._kiln as kiln  # noqa: E402
from bgen_files import make_dummy_fileset  # noqa: E402

DOSAGE = {"dosage": "dosage", "missing": "nan"}
FALLBACK = {**DOSAGE, "dosage_fallback": "hardcall"}
# DS is written with at most five significant digits.
DS_PRECISION = 1e-4


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    """A dummy fileset with missing calls and dosages, its plink2 DS export (DS dropped
    where it equals the call) as plain and BGZF text and as BCF, and its BGEN export."""
    directory = tmp_path_factory.mktemp("fallback")
    base = str(make_dummy_fileset(directory, "d", 40, 30, 0.1, seed=11))
    hs.run("plink2", "--pfile", base, "--export", "vcf", "vcf-dosage=DS", "--out", str(directory / "d"))
    vcf = directory / "d.vcf"
    with open(directory / "d.vcf.gz", "wb") as out:
        subprocess.run(["bgzip", "-c", str(vcf)], check=True, stdout=out)
    hs.run("bcftools", "view", "-Ob", "-o", str(directory / "d.bcf"), str(vcf))
    hs.run("plink2", "--pfile", base, "--export", "bgen-1.2", "bits=8", "--out", str(directory / "b"))
    return {
        "plink2": {"pgen": f"{base}.pgen", "pvar": f"{base}.pvar", "psam": f"{base}.psam"},
        "vcf": {"vcf": str(vcf)},
        "vcf.gz": {"vcf": str(directory / "d.vcf.gz")},
        "bcf": {"bcf": str(directory / "d.bcf")},
        "bgen": {"bgen": str(directory / "b.bgen")},
    }


def fmt(name: str) -> str:
    return name.split(".")[0]


def dense(out: dict) -> np.ndarray:
    return hs.matrix(out)


def blocks(fmt_name: str, members: dict, options: dict) -> np.ndarray:
    reader = kiln._BlockReader(fmt_name, members, "geno", False, options, 7)
    try:
        parts = []
        while (block := reader.next_block()) is not None:
            parts.append(dense(block))
        return np.concatenate(parts, axis=1)
    finally:
        reader.close()


def test_the_export_drops_ds_beside_kept_ds(files):
    # The fixture shows the fault only if some record holds both shapes of column.
    records = [line.split("\t")[9:] for line in pathlib.Path(files["vcf"]["vcf"]).read_text().splitlines()
               if not line.startswith("#")]
    mixed = [r for r in records if any(":" in c for c in r) and any(":" not in c.strip() for c in r)]
    assert mixed
    assert any(c.strip() in ("./.", ".") for r in records for c in r)  # neither GT nor DS


@pytest.mark.parametrize("name", ["vcf", "vcf.gz", "bcf"])
@pytest.mark.parametrize("read", ["dense", "blocks"])
def test_fallback_reads_back_the_pgen_dosages(files, name, read):
    want = dense(kiln.read_dense("plink2", files["plink2"], DOSAGE))
    members = files[name]
    got = (dense(kiln.read_dense(fmt(name), members, FALLBACK)) if read == "dense"
           else blocks(fmt(name), members, FALLBACK))
    assert got.shape == want.shape
    # Missing exactly where the .pgen has neither a call nor a dosage.
    assert np.array_equal(np.isnan(got), np.isnan(want))
    assert np.nanmax(np.abs(got - want)) <= DS_PRECISION
    # The hard calls taken are exact (whole numbers), not rounded text.
    calls = dense(kiln.read_dense("plink2", files["plink2"], {"dosage": "hardcall", "missing": "nan"}))
    taken = want == calls
    assert taken.any() and np.array_equal(got[taken], want[taken])


def test_without_fallback_text_refuses_and_bcf_gives_nan(files):
    with pytest.raises(kiln.KilnInvalidSourceError, match="sample is missing DS value"):
        kiln.read_dense("vcf", files["vcf"], DOSAGE)
    want = dense(kiln.read_dense("plink2", files["plink2"], DOSAGE))
    plain = dense(kiln.read_dense("bcf", files["bcf"], DOSAGE))
    assert np.isnan(plain).sum() > np.isnan(want).sum()
    # Where DS was written both reads agree.
    kept = ~np.isnan(plain)
    assert np.array_equal(plain[kept], dense(kiln.read_dense("bcf", files["bcf"], FALLBACK))[kept])


@pytest.mark.parametrize("name", ["vcf", "bcf"])
def test_the_missing_policy_applies_to_samples_with_neither(files, name):
    with pytest.raises(kiln.KilnMissingDataError):
        kiln.read_dense(fmt(name), files[name], {**FALLBACK, "missing": "raise"})
    imputed = dense(kiln.read_dense(fmt(name), files[name], {**FALLBACK, "missing": "impute"}))
    filled = dense(kiln.read_dense(fmt(name), files[name], FALLBACK))
    means = np.nanmean(filled, axis=0)
    gaps = np.isnan(filled)
    assert gaps.any() and not np.isnan(imputed).any()
    np.testing.assert_allclose(imputed[gaps], np.broadcast_to(means, filled.shape)[gaps], rtol=1e-6)


@pytest.mark.parametrize("name", ["vcf", "bcf"])
def test_dosage_filters_judge_the_values_returned(files, name):
    threshold = 0.3
    whole = kiln.read_dense(fmt(name), files[name], {**FALLBACK, "return_variants": True})
    values = dense(whole)
    frequency = np.nanmean(values, axis=0) / 2
    maf = np.minimum(frequency, 1 - frequency)
    assert np.min(np.abs(maf - threshold)) > 1e-4  # no variant on the edge
    ids = np.array(hs.table(whole["variants"])["id"])
    maf_filter = hs.predicate("maf", min=threshold)
    kept = kiln.read_dense(fmt(name), files[name], {**FALLBACK, "return_variants": True, "variants": maf_filter})
    assert hs.table(kept["variants"])["id"] == list(ids[maf >= threshold])
    # Judged on the DS alone, the filter keeps another set: the case shows the fault.
    if name == "bcf":
        alone = dense(kiln.read_dense("bcf", files["bcf"], DOSAGE))
        frequency = np.nanmean(alone, axis=0) / 2
        assert not np.array_equal(np.minimum(frequency, 1 - frequency) >= threshold, maf >= threshold)


@pytest.mark.parametrize("name", ["plink2", "bgen"])
def test_pgen_and_bgen_reads_are_unchanged(files, name):
    plain = kiln.read_dense(name, files[name], DOSAGE)
    fallback = kiln.read_dense(name, files[name], FALLBACK)
    assert hs.same_values(dense(plain), dense(fallback))


@pytest.mark.parametrize("value, error", [
    ("hardcalls", kiln.KilnInvalidOptionError),
    ("", kiln.KilnInvalidOptionError),
    (1, TypeError),
])
def test_invalid_fallback_is_refused(files, value, error):
    with pytest.raises(error, match="dosage_fallback"):
        kiln.read_dense("vcf", files["vcf"], {**DOSAGE, "dosage_fallback": value})


def test_none_is_the_default(files):
    assert hs.same_values(dense(kiln.read_dense("bcf", files["bcf"], DOSAGE)),
                          dense(kiln.read_dense("bcf", files["bcf"], {**DOSAGE, "dosage_fallback": None})))


@pytest.mark.parametrize("name", ["vcf.gz", "bcf"])
def test_the_layer_reads_dosages_with_the_fallback_by_default(files, name):
    """tamsu.open(...).read(dosage=True), its blocks and its Dask array all give the
    .pgen's dosages for plink2's default DS export."""
    import tamsu

    want = dense(kiln.read_dense("plink2", files["plink2"], DOSAGE))
    path = next(iter(files[name].values()))
    hs.run(*(["tabix", "-f", "-p", "vcf"] if name == "vcf.gz" else ["bcftools", "index", "-f"]), path)
    source = tamsu.open(path)
    for got in (source.read(dosage=True).values,
                np.concatenate([block.values for block in source.iter_blocks(7, dosage=True)], axis=1),
                source.to_dask(dosage=True).compute(scheduler="synchronous")):
        np.testing.assert_allclose(got, want, atol=DS_PRECISION)
