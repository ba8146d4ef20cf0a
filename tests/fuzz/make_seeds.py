"""Writes the seed corpora of the fuzz targets (tests/fuzz/corpus/<target>/) from files
made by the real tools (plink2, bcftools, bgzip, tabix) and the test writers.

Each seed is the target's selector byte followed by one member's bytes. Seeds are kept
small: a few samples and variants each. Run from the repository root:
    python3 tests/fuzz/make_seeds.py [target ...]
"""

from __future__ import annotations

import gzip
import pathlib
import sqlite3
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[2]
CORPUS = ROOT / "tests" / "fuzz" / "corpus"
sys.path.insert(0, str(ROOT / "tests" / "python" / "bgen"))


def run(*args: str, cwd: pathlib.Path | None = None) -> None:
    subprocess.run(args, check=True, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def write_seed(target: str, name: str, selector: int, data: bytes) -> None:
    directory = CORPUS / target
    directory.mkdir(parents=True, exist_ok=True)
    (directory / name).write_bytes(bytes([selector]) + data)


def dummy_pgen(work: pathlib.Path, name: str, *extra: str) -> pathlib.Path:
    """A 6-sample, 8-variant plink2 dummy fileset with dosages and phase."""
    prefix = work / name
    run("plink2", "--dummy", "6", "8", "0.1", "dosage-freq=0.5", "phase-freq=0.5", "acgt",
        "--seed", "7", *extra, "--out", str(prefix))
    return prefix


def seed_bgen(work: pathlib.Path) -> None:
    import bgen_files

    prefix = dummy_pgen(work, "d", "--make-pgen")
    for name, args in {"z8": "bgen-1.2 bits=8", "s16": "bgen-1.3 bits=16",
                       "z3": "bgen-1.2 bits=3 ref-first"}.items():
        run("plink2", "--pfile", str(prefix), "--export", *args.split(), "--out", str(work / name))
        bgen = work / f"{name}.bgen"
        write_seed("fuzz_bgen", f"bgen_{name}", 0, bgen.read_bytes())
        write_seed("fuzz_bgen", f"bgen_{name}_sample", 1, bgen.read_bytes())
        write_seed("fuzz_bgen", f"sample_{name}", 2, (work / f"{name}.sample").read_bytes())
        if name == "z8":
            index = bgen_files.make_index(bgen)
            write_seed("fuzz_bgen", f"bgi_{name}", 4, index.read_bytes())
    # Index rows of the target's own file: (chromosome 1, position, kinds, offset, size).
    rows = b""
    for position, offset, size in ((5, 24, 62), (20, 86, 63)):
        rows += bytes([0, position, 0, offset & 0xFF, offset >> 8, size & 0xFF, size >> 8, 0])
    write_seed("fuzz_bgen", "bgi_rows", 3, rows)


def seed_plink2(work: pathlib.Path) -> None:
    """4 samples x 6 variants like the target's own fileset, in several encodings."""
    def dummy(name: str, *extra: str) -> pathlib.Path:
        prefix = work / name
        run("plink2", "--dummy", "4", "6", "0.1", "dosage-freq=0.5", "phase-freq=0.5", "acgt",
            "--seed", "3", *extra, "--out", str(prefix))
        return prefix

    d = dummy("d", "--make-pgen")
    write_seed("fuzz_plink2", "pgen_dosage_phase", 0, d.with_suffix(".pgen").read_bytes())
    write_seed("fuzz_plink2", "pvar", 1, d.with_suffix(".pvar").read_bytes())
    write_seed("fuzz_plink2", "pvar_text_zst", 3, d.with_suffix(".pvar").read_bytes())
    write_seed("fuzz_plink2", "psam", 4, d.with_suffix(".psam").read_bytes())
    fixed = work / "fixed"
    run("plink2", "--pfile", str(d), "--make-pgen", "format=2", "--out", str(fixed))
    write_seed("fuzz_plink2", "pgen_fixed_width", 0, fixed.with_suffix(".pgen").read_bytes())
    hard = dummy("h", "--make-pgen", "erase-dosage")
    write_seed("fuzz_plink2", "pgen_hardcalls", 0, hard.with_suffix(".pgen").read_bytes())
    zst = dummy("z", "--make-pgen", "vzs")
    write_seed("fuzz_plink2", "pvar_zst", 2, pathlib.Path(f"{zst}.pvar.zst").read_bytes())
    # A phased VCF with haplotype dosages imported, and the .pvar with QUAL/FILTER/INFO.
    vcf = work / "hds.vcf"
    run("plink2", "--pfile", str(d), "--export", "vcf", "vcf-dosage=HDS-force", "--out",
        str(work / "hds"))
    imported = work / "imported"
    run("plink2", "--vcf", str(vcf), "dosage=HDS", "--make-pgen", "pvar-cols=+qual,+filter,+info",
        "--out", str(imported))
    write_seed("fuzz_plink2", "pgen_hds", 0, imported.with_suffix(".pgen").read_bytes())
    write_seed("fuzz_plink2", "pvar_qual_info", 1, imported.with_suffix(".pvar").read_bytes())


def dummy_vcf(work: pathlib.Path, name: str, *dummy: str, dosage: str) -> pathlib.Path:
    """A plink2 dummy dataset exported as VCF with the given DS mode."""
    prefix = work / name
    run("plink2", "--dummy", *dummy, "--export", "vcf", dosage, "--out", str(prefix))
    # The dummy positions are all 0; space them so that indexes and regions mean something.
    vcf = prefix.with_suffix(".vcf")
    lines = vcf.read_text().splitlines()
    body = [line.split("\t") for line in lines if not line.startswith("#")]
    for i, row in enumerate(body):
        row[1] = str(1 + 7 * i)
    # Samples named as the targets' keep lists name them.
    head = [line.replace("per", "s") for line in lines if line.startswith("#")]
    vcf.write_text("\n".join(head + ["\t".join(row) for row in body]) + "\n")
    return vcf


def make_vcf(work: pathlib.Path) -> pathlib.Path:
    """A small VCF with GT and DS from plink2, normalised by bcftools."""
    return dummy_vcf(work, "v", "4", "8", "0.1", "dosage-freq=0.5", "phase-freq=0.5", "acgt",
                     "--seed", "5", dosage="vcf-dosage=DS")


def make_wide_vcf(work: pathlib.Path) -> pathlib.Path:
    """40 samples with a DS for every call: records long enough for the whole-record
    column walks that leave a record's last bytes to the general walk."""
    return dummy_vcf(work, "wide", "40", "6", "0.1", "dosage-freq=0.5", "acgt", "--seed", "9",
                     dosage="vcf-dosage=DS-force")


def seed_wide_vcf(work: pathlib.Path) -> None:
    write_seed("fuzz_vcf", "wide_plain", 0, make_wide_vcf(work).read_bytes())


def seed_vcf(work: pathlib.Path) -> None:
    seed_wide_vcf(work)
    vcf = make_vcf(work)
    write_seed("fuzz_vcf", "plain", 0, vcf.read_bytes())
    write_seed("fuzz_vcf", "text_bgzf", 1, vcf.read_bytes())
    gz = work / "v.vcf.gz"
    run("bcftools", "view", "-Oz", "-o", str(gz), str(vcf))
    write_seed("fuzz_vcf", "bgzf", 2, gz.read_bytes())
    write_seed("fuzz_vcf", "gzip", 2, gzip.compress(vcf.read_bytes()))
    run("tabix", "-f", "-p", "vcf", str(gz))
    write_seed("fuzz_vcf", "tbi", 3, pathlib.Path(f"{gz}.tbi").read_bytes())
    run("tabix", "-f", "-C", "-p", "vcf", str(gz))
    write_seed("fuzz_vcf", "csi", 4, pathlib.Path(f"{gz}.csi").read_bytes())


def seed_bcf(work: pathlib.Path) -> None:
    vcf = make_vcf(work)
    framed = work / "u.bcf"
    run("bcftools", "view", "-Ou", "-o", str(framed), str(vcf))
    # -Ou still frames the stream in (stored) BGZF blocks; the seed is the bare stream.
    raw = subprocess.run(["bgzip", "-dc", str(framed)], check=True, capture_output=True).stdout
    write_seed("fuzz_bcf", "uncompressed", 0, raw)
    write_seed("fuzz_bcf", "stream_bgzf", 1, raw)
    packed = work / "c.bcf"
    run("bcftools", "view", "-Ob", "-o", str(packed), str(vcf))
    write_seed("fuzz_bcf", "bgzf", 0, packed.read_bytes())


SEEDERS = {"fuzz_bgen": seed_bgen, "fuzz_plink2": seed_plink2, "fuzz_vcf": seed_vcf,
           "fuzz_bcf": seed_bcf}


def main(targets: list[str]) -> None:
    with tempfile.TemporaryDirectory() as directory:
        for target in targets or SEEDERS:
            SEEDERS[target](pathlib.Path(directory))


if __name__ == "__main__":
    main(sys.argv[1:])
