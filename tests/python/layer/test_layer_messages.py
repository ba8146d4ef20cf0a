"""Messages that name things: warnings for read arguments that name what the source
lacks (a contig, variant IDs, QUAL values), once per call and at the caller's line, with
the result unchanged; and the absent IDs of a keep list in the engine's error."""

import re
import warnings

import numpy as np
import pytest

import tamsu
from tamsu import filters as f
from plink_fixtures import run

QUAL_VCF = """##fileformat=VCFv4.2
##contig=<ID=chr1,length=100000>
##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">
#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tA\tB
chr1\t100\tq1\tA\tG\t50\t.\t.\tGT\t0/1\t1/1
chr1\t200\tq2\tC\tT\t20\t.\t.\tGT\t0/0\t0/1
"""


@pytest.fixture(scope="module")
def sources(fileset, exports, phased, tmp_path_factory):
    """Paths by name: the PLINK 1 fileset and its exports (contigs 1 and 2), a phased VCF,
    and a VCF whose QUAL values plink2 keeps in its .pvar (contig chr1)."""
    out = tmp_path_factory.mktemp("qual")
    (out / "qual.vcf").write_text(QUAL_VCF)
    run("plink2", "--vcf", str(out / "qual.vcf"), "--make-pgen", "--out", str(out / "qual"))
    return {"plink1": fileset.members["bed"], **exports, "phased": phased["vcf"],
            "qual vcf": str(out / "qual.vcf"), "qual plink2": str(out / "qual.pgen")}


def _read(where=None, variants=None):
    return lambda source: source.read(variants=variants, where=where)


ABSENT_IDS = ["snp0", "rsA", "rsB", "rsC", "rsD", "rsE", "rsF"]
# source, whether its tables are loaded first (as the command line and positional
# selections do), the call, the warning it gives (a regex) or None for none
CASES = {
    "region chr1 on contigs 1, 2": (
        "plink1", True, _read(f.region("chr1:100-500")),
        r"^region 'chr1:100-500': the source has no contig 'chr1'; did you mean '1'\? \(its contigs: '1', '2'\)$",
    ),
    "chrom CHR2 in another case, under or": (
        "plink2", True, _read(f.chrom("1") | f.chrom("CHR2")), r"^chrom 'CHR2': .* did you mean '2'\?",
    ),
    "absent contig, no near name": (
        "bgen", True, _read(f.chrom("chrZ")),
        r"^chrom 'chrZ': the source has no contig 'chrZ' \(its contigs: '1', '2'\)$",
    ),
    "VCF: its header's contigs, no table read": (
        "vcf", False, _read(f.region("chr2:1-1000")), r"^region 'chr2:1-1000': .* did you mean '2'\?",
    ),
    "BCF: its header's contigs, no table read": (
        "bcf", False, _read(~f.chrom("chr1")), r"did you mean '1'\?",
    ),
    "1 against chr1": ("qual vcf", False, _read(f.region("1:1-1000")), r"did you mean 'chr1'\?"),
    "a contig that is there": ("plink1", True, _read(f.region("2:600-1000") & f.chrom("2")), None),
    "PLINK without its table: advised once the read kept nothing": (
        "plink1", False, _read(f.chrom("chr1")), r"^chrom 'chr1': .* did you mean '1'\?",
    ),
    "PLINK without its table: a read that kept variants loads none": (
        "plink1", False, _read(f.chrom("1") | f.chrom("chrX")), None,
    ),
    "BGEN without its table: absent IDs advised once the read kept fewer": (
        "bgen", False, _read(variants=["snp1", "nope"]), r"^ids: 1 of the 2 variant IDs asked for .*: 'nope'$",
    ),
    "absent variant IDs": (
        "plink1", True, _read(f.ids(ABSENT_IDS)),
        r"^ids: 6 of the 7 variant IDs asked for are not in the source: 'rsA', 'rsB', 'rsC', 'rsD', 'rsE' "
        r"and 1 more$",
    ),
    "absent variant IDs in variants=": (
        "vcf", True, _read(variants=["snp1", "nope"]), r"^ids: 1 of the 2 variant IDs asked for .*: 'nope'$",
    ),
    "variant IDs all there": ("plink2", True, _read(f.ids(["snp0", "snp5"]), variants=["snp5"]), None),
    "qual on PLINK 1": (
        "plink1", False, _read(f.qual(min=10)),
        r"^qual: plink1 sources \(\.bim\) have no QUAL column, so no variant passes a qual filter$",
    ),
    "qual on BGEN": ("bgen", False, _read(f.maf(min=0.1) & f.qual(max=3)), r"^qual: bgen sources have no QUAL"),
    "qual on a .pvar without QUAL": ("plink2", False, _read(f.qual(min=10)), r"^qual: the \.pvar file has no QUAL"),
    "qual on a .pvar with QUAL": ("qual plink2", False, _read(f.qual(min=10)), None),
    "qual on a VCF": ("qual vcf", False, _read(f.qual(min=10)), None),
    "read_sparse": ("plink1", True, lambda s: s.read_sparse(where=f.chrom("chr1") & f.missing_rate(max=0)),
                    r"did you mean '1'"),
    "haplotypes": ("phased", False, lambda s: s.haplotypes(where=f.region("chr1:1-1000")), r"did you mean '1'"),
    "iter_blocks, once for every block": (
        "plink1", True, lambda s: list(s.iter_blocks(7, where=f.chrom("1") | f.chrom("chrX"))),
        r"^chrom 'chrX': the source has no contig 'chrX' \(its contigs: '1', '2'\)$",
    ),
}


@pytest.mark.parametrize("case", list(CASES))
def test_warnings(sources, case):
    name, loaded, call, expected = CASES[case]
    source = tamsu.open(sources[name])
    if loaded:
        source.variants
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        call(source)
    advised = [w for w in caught if issubclass(w.category, UserWarning)]
    messages = [str(w.message) for w in advised]
    if expected is None:
        assert messages == []
        assert loaded or source._metadata is None  # no table read to advise
        return
    assert len(messages) == 1 and re.search(expected, messages[0]), messages
    assert advised[0].filename == __file__  # the caller's line, not the layer's


def test_the_result_is_unchanged(sources):
    source = tamsu.open(sources["plink1"])
    source.variants
    where = f.ids(ABSENT_IDS) | f.chrom("chr2") | f.chrom("2")
    with pytest.warns(UserWarning) as warned:
        result = source.read(where=where)
    assert len(warned) == 2
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        expected = tamsu.open(sources["plink1"]).read(where=where)
    np.testing.assert_array_equal(result.values, expected.values)
    assert result.variants.equals(expected.variants)


ABSENT_SAMPLES = ["nobody", "nemo", "x1", "x2", "x3", "x4"]
SAMPLE_CALLS = {
    "read": lambda s, keep: s.read(keep),
    "read_sparse": lambda s, keep: s.read_sparse(keep),
    "haplotypes": lambda s, keep: s.haplotypes(keep),
    "iter_blocks": lambda s, keep: s.iter_blocks(10, samples=keep),
    "to_dask, before any task": lambda s, keep: s.to_dask(keep),
}


@pytest.mark.parametrize("call", list(SAMPLE_CALLS))
@pytest.mark.parametrize("loaded", [False, True])
def test_absent_samples_are_named(sources, call, loaded):
    source = tamsu.open(sources["phased"])
    if loaded:
        source.samples
    keep = ["B", *ABSENT_SAMPLES]
    expected = (
        "missing requested sample(s): requested=7 retained=1 missing=6; "
        "6 not in the source: 'nobody', 'nemo', 'x1', 'x2', 'x3' and 1 more"
    )
    with pytest.raises(tamsu.KilnSampleFilterError) as raised:
        SAMPLE_CALLS[call](source, keep)
    assert str(raised.value) == expected
