"""python -m tamsu: info and read, and their exit codes."""

import json
import subprocess
import sys

import numpy as np
import pytest

import tamsu
from tamsu import filters as f
from tamsu._cli import main


@pytest.fixture(scope="module")
def bed(fileset):
    return str(fileset.prefix.with_suffix(".bed"))


def test_info_text_and_json(bed, fileset, capsys):
    assert main(["info", bed]) == 0
    text = capsys.readouterr().out
    assert "format: plink1" in text
    assert f"  fam: {fileset.prefix}.fam" in text
    assert "samples: 41\nvariants: 130\n" in text
    assert "capabilities: supports_geno=yes, supports_haplo=no, phased=no" in text
    assert "indexes: not used" in text
    assert "reads: geno/hardcall/dense, geno/hardcall/sparse\n" in text

    assert main(["info", str(fileset.prefix), "--json"]) == 0
    report = json.loads(capsys.readouterr().out)
    assert report == {
        "format": "plink1",
        "members": fileset.members,
        "samples": 41,
        "variants": 130,
        "capabilities": {"supports_geno": True, "supports_haplo": False, "phased": False},
        "indexes": [],
        "reads": ["geno/hardcall/dense", "geno/hardcall/sparse"],
    }


def test_info_lists_indexes(exports, capsys):
    # the VCF reader is not built yet: the info fails after discovery, with exit code 1
    code = main(["info", exports["vcf"], "--json"])
    captured = capsys.readouterr()
    if code == 0:
        assert json.loads(captured.out)["indexes"] == [exports["vcf"] + ".tbi"]
    else:
        assert code == 1 and "vcf reads are not implemented" in captured.err


@pytest.mark.parametrize("suffix", [".npy", ".npz"])
def test_read_round_trip(bed, fileset, tmp_path, suffix):
    keep = [fileset.iids[i] for i in (30, 4, 17)]
    (tmp_path / "keep.txt").write_text("\n".join(keep) + "\n")
    out = tmp_path / f"result{suffix}"
    code = main(["read", bed, "-o", str(out), "--samples", str(tmp_path / "keep.txt"),
                 "--region", "2:600-1000", "--maf", "0.1", "--missing", "impute", "--no-progress"])
    assert code == 0
    expected = tamsu.open(bed).read(keep, where=f.region("2:600-1000") & f.maf(min=0.1), missing="impute")
    values = np.load(out) if suffix == ".npy" else np.load(out)["values"]
    np.testing.assert_array_equal(values, expected.values)
    samples = (tmp_path / "result.samples.tsv").read_text().splitlines()
    assert samples[0].split("\t") == ["fid", "iid", "father", "mother", "sex", "phenotype"]
    assert [line.split("\t")[1] for line in samples[1:]] == keep
    variants = (tmp_path / "result.variants.tsv").read_text().splitlines()
    assert variants[0] == "chrom\tpos\tid\ta0\ta1"
    assert [line.split("\t")[2] for line in variants[1:]] == expected.variants.column("id").to_pylist()


def test_read_sparse_round_trip(complete, tmp_path):
    scipy_sparse = pytest.importorskip("scipy.sparse")
    out = tmp_path / "sparse.npz"
    assert main(["read", str(complete.prefix), "-o", str(out), "--sparse", "--no-progress"]) == 0
    expected = tamsu.open(complete.prefix.with_suffix(".bed")).read_sparse()
    np.testing.assert_array_equal(scipy_sparse.load_npz(out).toarray(), expected.values.toarray())
    a1 = [line.split("\t")[4] for line in (tmp_path / "sparse.variants.tsv").read_text().splitlines()[1:]]
    assert a1 == expected.variants.column("a1").to_pylist()


def test_read_with_no_variant_left_writes_empty_outputs(bed, tmp_path):
    out = tmp_path / "none.npy"
    assert main(["read", bed, "-o", str(out), "--region", "9", "--no-progress"]) == 0
    assert np.load(out).shape == (41, 0)
    assert len((tmp_path / "none.samples.tsv").read_text().splitlines()) == 42


@pytest.mark.parametrize(
    ("arguments", "code", "message"),
    [
        (["read", "{bed}", "-o", "{tmp}/x.npy", "--maf", "2"], 1, 'predicate parameter "min" must be between 0 and 1'),
        (["read", "{bed}", "-o", "{tmp}/x.npz", "--sparse"], 1, "sparse missing values are not stored"),
        (["info", "{tmp}/absent"], 1, "no genotype source"),
        (["read", "{bed}", "-o", "{tmp}/x.csv"], 2, ".npy or .npz"),
        (["read", "{bed}", "-o", "{tmp}/x.npy", "--sparse"], 2, "need an .npz"),
        (["read", "{bed}", "--missing", "drop", "-o", "{tmp}/x.npy"], 2, "invalid choice"),
        (["read", "{bed}"], 2, "-o/--output"),
        (["frobnicate"], 2, "invalid choice"),
    ],
)
def test_exit_codes(bed, tmp_path, capsys, arguments, code, message):
    argv = [a.format(bed=bed, tmp=tmp_path) for a in arguments]
    if code == 2:
        with pytest.raises(SystemExit) as info:
            main(argv)
        assert info.value.code == 2
    else:
        assert main(argv) == 1
    err = capsys.readouterr().err
    assert message in err
    assert "Traceback" not in err


def test_python_dash_m(bed):
    ran = subprocess.run([sys.executable, "-m", "tamsu", "read", bed, "-o", "/nonexistent/dir/x.npy",
                          "--no-progress"], capture_output=True, text=True)
    assert ran.returncode == 1
    assert ran.stderr.startswith("tamsu: error: ") and "Traceback" not in ran.stderr
    ran = subprocess.run([sys.executable, "-m", "tamsu", "info", bed], capture_output=True, text=True)
    assert ran.returncode == 0 and "format: plink1" in ran.stdout
