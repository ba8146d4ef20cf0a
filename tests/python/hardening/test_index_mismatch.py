"""An index beside a file it was not built for: a region read names the index in an
invalid-source error, never answers with part of the region."""

from __future__ import annotations

import os
import pathlib
import shutil
import sqlite3
import subprocess
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

import hardening_support as hs  # noqa: E402
import tamsu  # noqa: E402
from tamsu import filters as f  # noqa: E402

SAMPLES = 6
VARIANTS = 1001
PREFIX = 700  # the stale index's file: the first records only
REGION = ("2", 90000, 100000)  # chromosome 2 lies past the prefix


@pytest.fixture(scope="module")
def exports(tmp_path_factory):
    """One plink2 fileset as VCF (the whole file and its prefix) and as BGEN."""
    directory = tmp_path_factory.mktemp("exports")
    # (plink2 writes this fileset's BGEN; some seeds stop it on an assertion)
    base = str(hs.make_dummy_fileset(directory, "base", SAMPLES, VARIANTS, 0.0, seed=7, phase_freq=1))
    hs.run("plink2", "--pfile", base, "--export", "vcf", "--out", str(directory / "full"))
    hs.run("plink2", "--pfile", base, "--export", "bgen-1.2", "bits=8", "--out", str(directory / "b"))
    lines = (directory / "full.vcf").read_text().splitlines(keepends=True)
    header = [line for line in lines if line.startswith("#")]
    (directory / "prefix.vcf").write_text("".join(header + lines[len(header):len(header) + PREFIX]))
    chrom, start, end = REGION
    in_region = [r for r in lines[len(header):]
                 if r.split("\t")[0] == chrom and start <= int(r.split("\t")[1]) <= end]
    assert in_region
    return directory, len(in_region)


def bgzip(text: pathlib.Path, out: pathlib.Path) -> pathlib.Path:
    with open(out, "wb") as sink:
        subprocess.run(["bgzip", "-c", str(text)], check=True, stdout=sink)
    return out


def text_vcf(tool: list[str], suffix: str):
    """The whole file with its index, and the index `tool` writes for the prefix."""
    def build(directory: pathlib.Path, tmp: pathlib.Path):
        full = bgzip(directory / "full.vcf", tmp / "full.vcf.gz")
        prefix = bgzip(directory / "prefix.vcf", tmp / "prefix.vcf.gz")
        for path in (full, prefix):
            hs.run(*tool, str(path))
        return full, suffix, pathlib.Path(f"{prefix}{suffix}")
    return build


def bcf(directory: pathlib.Path, tmp: pathlib.Path):
    paths = []
    for name in ("full", "prefix"):
        out = tmp / f"{name}.bcf"
        hs.run("bcftools", "view", "-Ob", "-o", str(out), str(directory / f"{name}.vcf"))
        hs.run("bcftools", "index", str(out))
        paths.append(out)
    return paths[0], ".csi", pathlib.Path(f"{paths[1]}.csi")


def bgen_every_other_variant(directory: pathlib.Path, tmp: pathlib.Path):
    path = tmp / "b.bgen"
    shutil.copy(directory / "b.bgen", path)
    shutil.copy(directory / "b.sample", tmp / "b.sample")
    index = hs.make_index(path)
    half = tmp / "half.bgi"
    shutil.copy(index, half)
    with sqlite3.connect(half) as db:
        starts = [(r.offset,) for r in hs.walk_records(path)[1::2]]
        db.executemany("DELETE FROM Variant WHERE file_start_position = ?", starts)
    db.close()
    return path, ".bgi", half


# case: (how the files are built, whether the stale index is consulted at all)
CASES = {
    "tbi": (text_vcf(["tabix", "-p", "vcf"], ".tbi"), True),
    "csi": (text_vcf(["bcftools", "index"], ".csi"), True),
    # BCF region reads walk the file and never open the index: the full region comes back.
    "bcf": (bcf, False),
    "bgi": (bgen_every_other_variant, True),
}


@pytest.mark.parametrize("case", sorted(CASES))
def test_an_index_of_another_file_is_never_a_partial_region(exports, tmp_path, case):
    directory, expected = exports
    build, consulted = CASES[case]
    path, suffix, stale = build(directory, tmp_path)
    where = f.region(*REGION)
    # Its own index answers with the whole region.
    assert tamsu.open(path).read(where=where).values.shape == (SAMPLES, expected)

    index = pathlib.Path(f"{path}{suffix}")
    os.replace(stale, index)
    if not consulted:
        assert tamsu.open(path).read(where=where).values.shape == (SAMPLES, expected)
        return
    with pytest.raises(tamsu.ERRORS) as info:
        tamsu.open(path).read(where=where)
    assert isinstance(info.value, tamsu.KilnInvalidSourceError)
    assert f"invalid source {index}: " in str(info.value)
    assert "does not match its data file" in str(info.value) or "does not cover" in str(info.value)
