"""Main job: read the bundled PLINK 1 fileset and show what the native backend returns."""

import pathlib

import numpy as np
import pyarrow as pa

import tamsu._kiln as kiln

DATA = pathlib.Path(__file__).resolve().parent / "data"


def main() -> None:
    members = {ext: str(DATA / f"toy.{ext}") for ext in ("bed", "bim", "fam")}
    print(f"backend: {kiln.backend_name()}")
    result = kiln.read_dense(
        "plink1",
        members,
        {"dosage": "hardcall", "missing": "nan", "return_samples": True, "return_variants": True},
    )
    n_samples, n_variants = result["shape"]
    values = result["values"].reshape(n_samples, n_variants)
    print(f"shape: {result['shape']} ({result['values_layout']})")
    print("copies of a1 per sample (rows) and variant (columns), nan = missing:")
    print(np.array2string(values, precision=0, floatmode="fixed"))
    variants = pa.table(result["variants"])
    print("variants:")
    print("  " + "\t".join(variants.column_names))
    for row in variants.to_pylist():
        print("  " + "\t".join(str(value) for value in row.values()))
    print("diagnostics:", result["diagnostics"])


if __name__ == "__main__":
    main()
