"""Main job: show the native backend and the table of read representations it serves."""

import itertools

import tamsu._kiln as kiln

FORMATS = ["vcf", "bcf", "plink1", "plink2", "bgen"]


def support_answer(fmt: str, kind: str, dosage: str, sparse: bool) -> str:
    try:
        kiln.validate_read_support(fmt, kind, dosage, sparse)
    except kiln.KilnUnsupportedRepresentationError as error:
        return f"no  ({error})"
    return "yes"


def main() -> None:
    print(f"backend: {kiln.backend_name()}")
    print(f"{'format':<8}{'kind':<7}{'dosage':<10}{'layout':<8}supported")
    for fmt, kind, dosage, sparse in itertools.product(
        FORMATS, ("geno", "haplo"), ("hardcall", "dosage"), (False, True)
    ):
        layout = "sparse" if sparse else "dense"
        print(f"{fmt:<8}{kind:<7}{dosage:<10}{layout:<8}{support_answer(fmt, kind, dosage, sparse)}")


if __name__ == "__main__":
    main()
