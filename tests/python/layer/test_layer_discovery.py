"""Finding a source's files from a path: suffixes, prefixes, companions, overrides."""

import os
import pickle

import pytest

import tamsu

# (files present, path given, keywords) -> (format, members by suffix) or (error, text)
CASES = {
    "bed": (["s.bed", "s.bim", "s.fam"], "s.bed", {}, ("plink1", {"bed": "s.bed", "bim": "s.bim", "fam": "s.fam"})),
    "pgen": (["s.pgen", "s.pvar", "s.psam"], "s.pgen", {}, ("plink2", {"pgen": "s.pgen", "pvar": "s.pvar", "psam": "s.psam"})),
    "pvar.zst": (["s.pgen", "s.pvar.zst", "s.psam"], "s.pgen", {}, ("plink2", {"pgen": "s.pgen", "pvar": "s.pvar.zst", "psam": "s.psam"})),
    "pvar first": (["s.pgen", "s.pvar", "s.pvar.zst", "s.psam"], "s.pgen", {}, ("plink2", {"pgen": "s.pgen", "pvar": "s.pvar", "psam": "s.psam"})),
    "bgen+sample": (["s.bgen", "s.sample"], "s.bgen", {}, ("bgen", {"bgen": "s.bgen", "sample": "s.sample"})),
    "bgen alone": (["s.bgen", "s.bgen.bgi"], "s.bgen", {}, ("bgen", {"bgen": "s.bgen"})),
    "bgen sample=None": (["s.bgen", "s.sample"], "s.bgen", {"sample": None}, ("bgen", {"bgen": "s.bgen"})),
    "vcf": (["s.vcf"], "s.vcf", {}, ("vcf", {"vcf": "s.vcf"})),
    "vcf.gz": (["s.vcf.gz", "s.vcf.gz.tbi"], "s.vcf.gz", {}, ("vcf", {"vcf": "s.vcf.gz"})),
    "vcf upper, gz lower": (["s.VCF.bgz"], "s.VCF.bgz", {}, ("vcf", {"vcf": "s.VCF.bgz"})),
    # suffixes match in any letter case, companions' included
    "vcf.bgz upper": (["s.VCF.BGZ"], "s.VCF.BGZ", {}, ("vcf", {"vcf": "s.VCF.BGZ"})),
    "vcf.gz upper": (["V.VCF.GZ"], "V.VCF.GZ", {}, ("vcf", {"vcf": "V.VCF.GZ"})),
    "bed upper": (["X.BED", "X.BIM", "X.FAM"], "X.BED", {}, ("plink1", {"bed": "X.BED", "bim": "X.BIM", "fam": "X.FAM"})),
    "pgen upper": (["x.PGEN", "x.pvar", "x.Psam"], "x.PGEN", {}, ("plink2", {"pgen": "x.PGEN", "pvar": "x.pvar", "psam": "x.Psam"})),
    "prefix, upper suffix": (["s.BCF"], "s", {}, ("bcf", {"bcf": "s.BCF"})),
    "bcf": (["s.bcf"], "s.bcf", {}, ("bcf", {"bcf": "s.bcf"})),
    "bcf upper": (["s.BCF"], "s.BCF", {}, ("bcf", {"bcf": "s.BCF"})),
    "prefix": (["s.pgen", "s.pvar", "s.psam", "other.bed"], "s", {}, ("plink2", {"pgen": "s.pgen", "pvar": "s.pvar", "psam": "s.psam"})),
    "dotted prefix": (["s.chr1.bcf"], "s.chr1", {}, ("bcf", {"bcf": "s.chr1.bcf"})),
    "prefix with format": (["s.bed", "s.bim", "s.fam", "s.vcf.gz"], "s", {"format": "vcf"}, ("vcf", {"vcf": "s.vcf.gz"})),
    "override": (["s.bed", "s.fam", "x.bim"], "s.bed", {"bim": "x.bim"}, ("plink1", {"bed": "s.bed", "bim": "x.bim", "fam": "s.fam"})),
    "override narrows prefix": (["s.bed", "s.bim", "s.fam", "s.pgen", "s.pvar", "s.psam"], "s", {"psam": "s.psam"}, ("plink2", {"pgen": "s.pgen", "pvar": "s.pvar", "psam": "s.psam"})),
    "ambiguous": (["s.bed", "s.bim", "s.fam", "s.bcf"], "s", {}, (ValueError, "several sources")),
    "two vcfs": (["s.vcf", "s.vcf.gz"], "s", {}, (ValueError, "several sources")),
    "missing companion": (["s.bed", "s.bim"], "s.bed", {}, (FileNotFoundError, "s.fam")),
    "no pvar": (["s.pgen", "s.psam"], "s.pgen", {}, (FileNotFoundError, "s.pvar.zst")),
    "missing override": (["s.bed", "s.bim", "s.fam"], "s.bed", {"fam": "nope.fam"}, (FileNotFoundError, "nope.fam")),
    "nothing": (["s.txt"], "s", {}, (FileNotFoundError, "s.bgen")),
    "url": ([], "https://example.org/s.bed", {}, (ValueError, "URL")),
    "s3 url": ([], "s3://bucket/s.vcf.gz", {}, (ValueError, "URL")),
    "suffix vs format": (["s.bed", "s.bim", "s.fam"], "s.bed", {"format": "vcf"}, (ValueError, "plink1")),
    "unknown member": (["s.bed", "s.bim", "s.fam"], "s.bed", {"psam": "s.bim"}, (TypeError, "no member psam")),
    "required None": (["s.bed", "s.bim", "s.fam"], "s.bed", {"bim": None}, (TypeError, "required")),
}


@pytest.mark.parametrize("case", list(CASES))
def test_discovery(tmp_path, monkeypatch, case):
    files, path, keywords, expected = CASES[case]
    for name in files:
        (tmp_path / name).touch()
    monkeypatch.chdir(tmp_path)  # relative paths are stored absolute
    keywords = dict(keywords)
    if isinstance(expected[0], type):
        with pytest.raises(expected[0], match=expected[1]):
            tamsu.open(path, **keywords)
        return
    source = tamsu.open(path, **keywords)
    fmt, members = expected
    assert source.format == fmt
    assert source.members == {name: str(tmp_path / file) for name, file in members.items()}
    assert all(os.path.isabs(p) for p in source.members.values())


def test_not_found_lists_every_path_tried(tmp_path):
    with pytest.raises(FileNotFoundError) as info:
        tamsu.open(tmp_path / "s")
    for suffix in (".bed", ".pgen", ".bgen", ".vcf", ".vcf.gz", ".vcf.bgz", ".bcf"):
        assert f"{tmp_path / 's'}{suffix}" in str(info.value)


def test_source_repr_and_pickle_do_no_io(tmp_path):
    for name in ("s.bed", "s.bim", "s.fam"):
        (tmp_path / name).write_text("not a table\n")  # any metadata read would fail
    source = tamsu.open(tmp_path / "s.bed")
    assert repr(source).startswith("Source(format='plink1', bed=")
    clone = pickle.loads(pickle.dumps(source))
    assert (clone.format, clone.members) == (source.format, source.members)
    assert len(pickle.dumps(source)) < 1000
    with pytest.raises(tamsu.KilnInvalidSourceError):
        clone.shape
