"""Writes the seed corpora of the fuzz targets (tests/fuzz/corpus/<target>/) from files
made by the real tools (plink2, bcftools, bgzip, tabix) and the test writers.

Each seed is the target's selector byte followed by one member's bytes. Seeds are kept
small: a few samples and variants each. Run from the repository root:
    python3 tests/fuzz/make_seeds.py [target ...]
"""

from __future__ import annotations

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


SEEDERS = {"fuzz_bgen": seed_bgen}


def main(targets: list[str]) -> None:
    with tempfile.TemporaryDirectory() as directory:
        for target in targets or SEEDERS:
            SEEDERS[target](pathlib.Path(directory))


if __name__ == "__main__":
    main(sys.argv[1:])
