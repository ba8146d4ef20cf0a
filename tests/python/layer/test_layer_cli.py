"""python -m tamsu: info and read, and their exit codes."""

import json
import os
import subprocess
import sys

import numpy as np
import pytest

import tamsu
from tamsu import filters as f
from tamsu import _cli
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


# -- every command's outcome: exit code, lines on standard error, files written --------

# One row a case: the arguments ({bed}, {both}: a PLINK 1 and a PLINK 2 source at one
# prefix, {out}: an empty folder, {keep}: a sample list), the exit code, a line the
# standard output holds, the lines of standard error and the files left in {out}.
NPY_OUTPUTS = ["x.npy", "x.samples.tsv", "x.variants.tsv"]
OUTCOMES = {
    "read": (["read", "{bed}", "-o", "{out}/x.npy", "--region", "2:600-1000"], 0, "", [], NPY_OUTPUTS),
    "region on an absent contig: empty, said": (
        ["read", "{bed}", "-o", "{out}/x.npy", "--region", "chr1:1-100000000"], 0, "",
        ["tamsu: warning: region 'chr1:1-100000000': the source has no contig 'chr1'; did you mean '1'? "
         "(its contigs: '1', '2')",
         "tamsu: warning: the result has 0 variants (none of the source's 130 variants passed "
         "--region chr1:1-100000000); the outputs are written, empty"],
        NPY_OUTPUTS,
    ),
    "no variant passes a present contig's filter": (
        ["read", "{bed}", "-o", "{out}/x.npy", "--region", "1:1-2", "--maf", "0.1"], 0, "",
        ["tamsu: warning: the result has 0 variants (none of the source's 130 variants passed "
         "--region 1:1-2 and --maf 0.1); the outputs are written, empty"],
        NPY_OUTPUTS,
    ),
    "empty sample list": (
        ["read", "{bed}", "-o", "{out}/x.npz", "--samples", "{empty}"], 0, "",
        ["tamsu: warning: the result has 0 samples (the sample list {empty} names none); "
         "the outputs are written, empty"],
        ["x.npz", "x.samples.tsv", "x.variants.tsv"],
    ),
    "absent sample, named": (
        ["read", "{bed}", "-o", "{out}/x.npy", "--samples", "{keep}"], 1, "",
        ["tamsu: error: missing requested sample(s): requested=3 retained=1 missing=2; "
         "2 not in the source: 'nobody', 'nemo'"],
        [],
    ),
    "engine error": (
        ["read", "{bed}", "-o", "{out}/x.npy", "--maf", "2"], 1, "",
        ['tamsu: error: invalid source <filter>: predicate parameter "min" must be between 0 and 1'], [],
    ),
    "ambiguous prefix": (
        ["info", "{both}"], 1, "",
        ["tamsu: error: several sources at {both} (plink1: {both}.bed; plink2: {both}.pgen); "
         "choose one with --format"],
        [],
    ),
    "--format picks one": (["info", "{both}", "--format", "plink2"], 0, "format: plink2", [], []),
    "--format on read": (["read", "{both}", "--format", "plink1", "-o", "{out}/x.npy"], 0, "", [], NPY_OUTPUTS),
    "--format against the suffix": (
        ["info", "{bed}", "--format", "vcf"], 1, "",
        ["tamsu: error: {bed} has the suffix of a plink1 source, not of vcf"], [],
    ),
    "absent source": (["info", "{out}/absent"], 1, "", ["tamsu: error: no genotype source at {out}/absent; tried: "
                      + ", ".join(f"{{out}}/absent{s}" for s in (".bed", ".pgen", ".bgen", ".vcf", ".vcf.gz",
                                                                        ".vcf.bgz", ".bcf"))], []),
    "unwritable output": (
        ["read", "{bed}", "-o", "{out}/no/such/x.npy"], 1, "", None, [],
    ),
    "convert with an absent sample": (
        ["convert", "{bed}", "{out}/x.zarr", "--samples", "{keep}"], 1, "",
        ["tamsu: error: missing requested sample(s): requested=3 retained=1 missing=2; "
         "2 not in the source: 'nobody', 'nemo'"],
        [],
    ),
}


@pytest.fixture(scope="module")
def both(fileset, exports, tmp_path_factory):
    """A PLINK 1 and a PLINK 2 source sharing one prefix."""
    folder = tmp_path_factory.mktemp("both")
    for name, path in fileset.members.items():
        os.symlink(path, folder / f"set.{name}")
    for suffix in (".pgen", ".pvar", ".psam"):
        os.symlink(exports["plink2"][: -len(".pgen")] + suffix, folder / f"set{suffix}")
    return str(folder / "set")


@pytest.mark.parametrize("case", list(OUTCOMES))
def test_outcomes(bed, both, fileset, tmp_path, capsys, case):
    arguments, code, stdout, stderr, written = OUTCOMES[case]
    out = tmp_path / "out"
    out.mkdir()
    (tmp_path / "keep.txt").write_text(f"nobody\n{fileset.iids[3]}\nnemo\n")
    (tmp_path / "empty.txt").write_text("\n")
    names = {"bed": bed, "both": both, "out": out, "keep": tmp_path / "keep.txt", "empty": tmp_path / "empty.txt"}
    assert main([a.format(**names) for a in arguments]) == code
    captured = capsys.readouterr()
    assert stdout in captured.out
    lines = captured.err.splitlines()
    if stderr is None:  # the system's words: one error line
        assert len(lines) == 1 and lines[0].startswith("tamsu: error: ")
    else:
        assert lines == [line.format(**names) for line in stderr]
    assert captured.err == "" or captured.err.endswith("\n")
    assert sorted(os.listdir(out)) == written


@pytest.mark.parametrize("where", ["before", "after"])
def test_debug_adds_the_traceback(bed, tmp_path, capsys, where):
    arguments = ["read", bed, "-o", str(tmp_path / "x.npy"), "--maf", "2"]
    assert main(["--debug", *arguments] if where == "before" else [*arguments, "--debug"]) == 1
    lines = capsys.readouterr().err.splitlines()
    assert lines[0] == "Traceback (most recent call last):"
    assert lines[-1].startswith("tamsu: error: invalid source <filter>")


@pytest.mark.parametrize("debug", [False, True])
def test_a_fault_of_tamsu_is_one_line_too(bed, tmp_path, monkeypatch, capsys, debug):
    def fault(*_):
        raise RuntimeError("boom")

    monkeypatch.setattr(_cli, "_info", fault)
    assert main(["info", bed, *(["--debug"] if debug else [])]) == 1
    lines = capsys.readouterr().err.splitlines()
    if debug:
        assert lines[0] == "Traceback (most recent call last):"
        assert lines[-1] == "tamsu: error: RuntimeError: boom"
    else:
        assert lines == ["tamsu: error: RuntimeError: boom (rerun with --debug for the traceback)"]


@pytest.mark.parametrize(
    ("flags", "shown"),
    [([], False), (["--progress"], True), (["--no-progress"], False), (["--progress", "--no-progress"], False)],
)
def test_progress_flags(bed, tmp_path, capsys, flags, shown):
    pytest.importorskip("tqdm")
    # standard error is not a terminal under pytest: the bar is off unless forced
    assert main(["read", bed, "-o", str(tmp_path / "x.npy"), *flags]) == 0
    err = capsys.readouterr().err
    assert ("130/130" in err) is shown
    if not shown:
        assert err == ""


def test_progress_without_tqdm_is_said_and_skipped(bed, tmp_path, monkeypatch, capsys):
    monkeypatch.setattr(_cli._optional, "has_module", lambda name: name != "tqdm")
    assert main(["read", bed, "-o", str(tmp_path / "x.npy"), "--progress"]) == 0
    assert capsys.readouterr().err.splitlines() == [
        "tamsu: warning: --progress needs tqdm, which is not installed (pip install 'tamsu[progress]'); "
        "reading without a bar"
    ]
    assert (tmp_path / "x.npy").exists()


def test_help_documents_the_exit_codes(capsys):
    with pytest.raises(SystemExit):
        main(["read", "--help"])
    out = capsys.readouterr().out
    assert "--format FMT" in out and "--progress, --no-progress" in out and "--debug" in out
    for code in ("0 ", "1 ", "2 ", "130 "):
        assert f"\n  {code}" in out
