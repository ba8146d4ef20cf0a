"""PLINK 2 filesets written by plink2 at test time, with pgenlib's reading of each as
the reference."""

import dataclasses
import pathlib
import subprocess

import numpy as np
import pgenlib


def run(*args: str) -> None:
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


@dataclasses.dataclass
class Fileset:
    prefix: pathlib.Path
    pvar_suffix: str = ".pvar"

    @property
    def members(self) -> dict[str, str]:
        return {
            "pgen": f"{self.prefix}.pgen",
            "pvar": f"{self.prefix}{self.pvar_suffix}",
            "psam": f"{self.prefix}.psam",
        }

    def reader(self):
        return pgenlib.PgenReader(self.members["pgen"].encode())

    @property
    def iids(self) -> list[str]:
        lines = pathlib.Path(self.members["psam"]).read_text().splitlines()
        column = lines[0].lstrip("#").split().index("IID")
        return [line.split()[column] for line in lines[1:]]

    @property
    def variant_ids(self) -> list[str]:
        return [line.split()[2] for line in self.pvar_rows()]

    def pvar_rows(self) -> list[str]:
        if self.pvar_suffix != ".pvar":
            raise ValueError("plain .pvar only")
        lines = pathlib.Path(self.members["pvar"]).read_text().splitlines()
        return [line for line in lines if not line.startswith("#")]

    # ---- pgenlib's reading: samples x variants (haplotypes: 2 rows per sample) ----

    def hardcalls(self) -> np.ndarray:
        reader = self.reader()
        calls = np.empty((reader.get_variant_ct(), reader.get_raw_sample_ct()), np.int8)
        reader.read_range(0, reader.get_variant_ct(), calls)
        return np.where(calls == -9, np.nan, calls).astype(np.float32).T

    def dosages(self) -> np.ndarray:
        reader = self.reader()
        values = np.empty((reader.get_variant_ct(), reader.get_raw_sample_ct()), np.float32)
        reader.read_dosages_range(0, reader.get_variant_ct(), values)
        return np.where(values == -9, np.nan, values).T

    def haplotypes(self) -> tuple[np.ndarray, np.ndarray]:
        """Hard-call haplotypes (ALT = 1) and the phase-present flags (samples x variants)."""
        reader = self.reader()
        m, n = reader.get_variant_ct(), reader.get_raw_sample_ct()
        alleles = np.empty((m, 2 * n), np.int32)
        present = np.empty((m, n), np.uint8)
        reader.read_alleles_and_phasepresent_range(0, m, alleles, present)
        return np.where(alleles == -9, np.nan, alleles).astype(np.float32).T, present.T

    def haplotype_dosages(self) -> np.ndarray:
        reader = self.reader()
        m, n = reader.get_variant_ct(), reader.get_raw_sample_ct()
        values = np.empty((m, 2 * n), np.float64)
        reader.read_phased_dosages_range(0, m, values)
        return np.where(values == -9, np.nan, values).astype(np.float32).T


def dummy(directory: pathlib.Path, name: str, samples: int, variants: int, *extra: str,
          make: tuple[str, ...] = ()) -> Fileset:
    prefix = directory / name
    run("plink2", "--dummy", str(samples), str(variants), "0.04", "acgt", *extra, "--seed", "7",
        "--make-pgen", *make, "--out", str(prefix))
    return Fileset(prefix)


def write_vcf(path: pathlib.Path, samples: int, variants: int, seed: int, field: str) -> None:
    """Phased GT with missing calls, '/' hets, variants without hets and, with `field`
    DS or HDS, dosages near the calls (some equal to them, some on missing calls)."""
    rng = np.random.default_rng(seed)
    header = [
        "##fileformat=VCFv4.2",
        "##contig=<ID=1,length=100000000>",
        '##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">',
    ]
    fmt = "GT"
    if field == "DS":
        header.append('##FORMAT=<ID=DS,Number=A,Type=Float,Description="Dosage">')
        fmt = "GT:DS"
    elif field == "HDS":
        header.append('##FORMAT=<ID=HDS,Number=.,Type=Float,Description="Haplotype dosage">')
        fmt = "GT:HDS"
    names = [f"s{i}" for i in range(samples)]
    lines = header + ["#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\t" + "\t".join(names)]
    for v in range(variants):
        freq = rng.uniform(0.02, 0.6)
        no_het = v % 5 == 1
        cells = []
        for _ in range(samples):
            a, b = (rng.random(2) < freq).astype(int)
            if no_het:
                b = a
            gt = f"{a}|{b}"
            hap = [float(a), float(b)]
            r = rng.random()
            if r < 0.04:
                gt, hap = ".|.", None
            elif r < 0.07 and a != b and v % 3 == 0 and field != "HDS":
                gt = f"{a}/{b}"
            cell = gt
            if field == "DS":
                ds = sum(hap) if hap else rng.uniform(0, 2)
                if rng.random() < 0.5:
                    ds = min(2.0, max(0.0, ds + rng.uniform(-0.3, 0.3)))
                cell += f":{ds:.3f}"
            elif field == "HDS":
                if hap is None:
                    hap = list(rng.uniform(0, 1, 2))
                elif rng.random() < 0.5:
                    hap = [min(1.0, max(0.0, h + rng.uniform(-0.2, 0.2))) for h in hap]
                cell += f":{hap[0]:.3f},{hap[1]:.3f}"
            cells.append(cell)
        lines.append(f"1\t{1000 + 10 * v}\tv{v}\tA\tG\t.\tPASS\t.\t{fmt}\t" + "\t".join(cells))
    path.write_text("\n".join(lines) + "\n")


def from_vcf(directory: pathlib.Path, name: str, samples: int, variants: int, field: str,
             seed: int) -> Fileset:
    vcf = directory / f"{name}.vcf"
    write_vcf(vcf, samples, variants, seed, field)
    prefix = directory / name
    dosage = {"DS": ("dosage=DS",), "HDS": ("dosage=HDS",)}.get(field, ())
    run("plink2", "--vcf", str(vcf), *dosage, "--make-pgen", "--out", str(prefix))
    return Fileset(prefix)
