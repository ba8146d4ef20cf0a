"""The extension module's surface: names, exception classes, signatures, support table."""

import inspect

import pytest

import tamsu._kiln as kiln

EXCEPTION_NAMES = [
    "KilnInvalidSourceError",
    "KilnUnsupportedRepresentationError",
    "KilnInvalidOptionError",
    "KilnMissingDataError",
    "KilnSampleFilterError",
    "KilnInternalError",
]


def test_backend_name():
    assert kiln.backend_name() == "tamsu-io"
    with pytest.raises(TypeError):
        kiln.backend_name(1)


def test_exception_classes_come_first_and_are_plain_exceptions():
    public = [name for name in vars(kiln) if not name.startswith("__")]
    assert public[:6] == EXCEPTION_NAMES
    for name in EXCEPTION_NAMES:
        cls = getattr(kiln, name)
        assert cls.__module__ == "tamsu_py"
        assert cls.__qualname__ == name
        assert cls.__bases__ == (Exception,)
        assert cls.__doc__ is None
    assert not issubclass(kiln.KilnSampleFilterError, (ValueError, KeyError))


@pytest.mark.parametrize(
    ("function", "signature", "description"),
    [
        ("backend_name", "()", "Return the Kiln IO backend name for Python diagnostics."),
        (
            "validate_read_support",
            "(format, kind, dosage, sparse)",
            "Validate whether a source/read representation is supported by the Kiln backend.",
        ),
    ],
)
def test_text_signatures(function, signature, description):
    fn = getattr(kiln, function)
    assert fn.__text_signature__ == signature
    assert str(inspect.signature(fn)) == signature
    assert fn.__doc__ == description
    assert fn.__module__ == "tamsu._kiln"


ACCEPT = None
FORMATS = ["vcf", "bcf", "plink1", "plink2", "bgen"]
SPARSE_DOSAGE = "sparse dosage-backed genotype reads are intentionally unsupported"
BGEN_SPARSE_GENO = "bgen sparse genotype reads are not implemented"
BGEN_SPARSE_HAPLO = (
    "bgen sparse haplotype reads are not implemented; use dense haplotype reads with sparse=False"
)
PLINK1_HAPLO = "unsupported haplotype format: plink1"

# (kind, dosage) -> format -> (dense answer, sparse answer); None means accepted.
SUPPORT_TABLE = {
    ("geno", "hardcall"): {
        "vcf": (ACCEPT, ACCEPT),
        "bcf": (ACCEPT, ACCEPT),
        "plink1": (ACCEPT, ACCEPT),
        "plink2": (ACCEPT, ACCEPT),
        "bgen": (
            'bgen hardcall genotype reads are not implemented; use dosage="dosage"',
            BGEN_SPARSE_GENO,
        ),
    },
    ("geno", "dosage"): {
        "vcf": (ACCEPT, SPARSE_DOSAGE),
        "bcf": (ACCEPT, SPARSE_DOSAGE),
        "plink1": ("plink1 does not support dosage-backed genotype reads", SPARSE_DOSAGE),
        "plink2": (ACCEPT, SPARSE_DOSAGE),
        "bgen": (ACCEPT, BGEN_SPARSE_GENO),
    },
    ("haplo", "hardcall"): {
        "vcf": (ACCEPT, ACCEPT),
        "bcf": (ACCEPT, ACCEPT),
        "plink1": (PLINK1_HAPLO, PLINK1_HAPLO),
        "plink2": (ACCEPT, ACCEPT),
        "bgen": (
            'bgen hardcall haplotype reads are not implemented; use dosage="dosage" for '
            "source-encoded phased haplotype dosage",
            BGEN_SPARSE_HAPLO,
        ),
    },
    ("haplo", "dosage"): {
        "vcf": (
            "VCF haplotype dosage reads are unsupported because VCF haplotype support is "
            "hardcall GT-based",
            "sparse haplotype reads are intentionally unsupported for dosage-backed sources; "
            "use dense haplotype reads with sparse=False",
        ),
        "plink1": (PLINK1_HAPLO, PLINK1_HAPLO),
        "plink2": (
            ACCEPT,
            "plink2 sparse haplotype reads are intentionally unsupported for dosage-backed "
            "sources; use dense haplotype reads with sparse=False",
        ),
        "bgen": (ACCEPT, BGEN_SPARSE_HAPLO),
    },
}
SUPPORT_TABLE[("haplo", "dosage")]["bcf"] = SUPPORT_TABLE[("haplo", "dosage")]["vcf"]


def support_cases():
    for (kind, dosage), by_format in SUPPORT_TABLE.items():
        for fmt in FORMATS:
            for sparse, expected in zip((False, True), by_format[fmt]):
                yield pytest.param(
                    fmt, kind, dosage, sparse, expected, id=f"{fmt}-{kind}-{dosage}-sparse{sparse}"
                )


@pytest.mark.parametrize(("fmt", "kind", "dosage", "sparse", "expected"), support_cases())
def test_validate_read_support_table(fmt, kind, dosage, sparse, expected):
    if expected is ACCEPT:
        assert kiln.validate_read_support(fmt, kind, dosage, sparse) is None
    else:
        with pytest.raises(kiln.KilnUnsupportedRepresentationError) as info:
            kiln.validate_read_support(fmt, kind, dosage, sparse)
        assert info.value.args == (expected,)


def test_support_table_covers_every_combination():
    assert len(list(support_cases())) == 2 * 2 * len(FORMATS) * 2


@pytest.mark.parametrize(
    ("args", "exc", "message"),
    [
        (("PLINK1", "geno", "hardcall", False), ValueError, "unsupported source format: PLINK1"),
        ((" vcf", "geno", "hardcall", False), ValueError, "unsupported source format:  vcf"),
        (
            ("vcf", "genotype", "hardcall", False),
            kiln.KilnUnsupportedRepresentationError,
            "unsupported genotype kind: genotype",
        ),
        (
            ("vcf", "Geno", "hardcall", False),
            kiln.KilnUnsupportedRepresentationError,
            "unsupported genotype kind: Geno",
        ),
        (
            ("vcf", "geno", "dosages", False),
            kiln.KilnInvalidOptionError,
            "unsupported dosage source: dosages",
        ),
        # The format is converted first, then the kind, then the dosage source.
        (("nope", "bad", "bad", True), ValueError, "unsupported source format: nope"),
        (
            ("vcf", "bad", "bad", True),
            kiln.KilnUnsupportedRepresentationError,
            "unsupported genotype kind: bad",
        ),
    ],
)
def test_validate_read_support_bad_spellings(args, exc, message):
    with pytest.raises(exc) as info:
        kiln.validate_read_support(*args)
    assert type(info.value) is exc
    assert info.value.args == (message,)


@pytest.mark.parametrize(
    ("args", "kwargs"),
    [
        (("vcf", "geno", "hardcall", 1), {}),
        (("vcf", "geno", "hardcall", None), {}),
        ((b"vcf", "geno", "hardcall", False), {}),
        (("vcf", 0, "hardcall", False), {}),
        (("vcf", "geno", "hardcall"), {}),
        (("vcf", "geno", "hardcall", False, True), {}),
        (("vcf", "geno", "hardcall"), {"sparse": False, "extra": 1}),
    ],
)
def test_validate_read_support_binding_type_errors(args, kwargs):
    with pytest.raises(TypeError):
        kiln.validate_read_support(*args, **kwargs)


def test_validate_read_support_accepts_keywords():
    assert (
        kiln.validate_read_support(sparse=False, dosage="dosage", kind="haplo", format="bgen")
        is None
    )

