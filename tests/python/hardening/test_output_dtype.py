"""The "dtype" read option: float64 and int8 arrays hold exactly the float32 values
(int8: missing as -127), for every format and read, and an int8 read never builds a
float32 matrix."""

import pathlib
import subprocess
import sys
import textwrap

import numpy as np
import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

import hardening_support as hs  # noqa: E402
import tamsu._kiln as kiln  # noqa: E402

INT8_MISSING = -127


@pytest.fixture(scope="module")
def sources(tmp_path_factory):
    # The dummy dosages leave some hard calls missing, so that NaN and -127 both occur.
    return hs.build_sources_with_phased(tmp_path_factory.mktemp("dtype"))


def raw_outputs(source: hs.Source, request: hs.Request, dtype: str | None) -> list[dict]:
    """The engine's result dictionaries of one request (one per block of a stream)."""
    options = dict(request.options) if dtype is None else {**request.options, "dtype": dtype}
    if request.call in hs.READS:
        return [hs.READS[request.call](source.fmt, source.members, options)]
    reader = kiln._BlockReader(source.fmt, source.members, request.kind, request.sparse, options,
                               request.block_size)
    try:
        return list(iter(reader.next_block, None))
    finally:
        reader.close()


def as_float32(out: dict) -> dict:
    """The result with its value array in float32 terms (-127 in int8 as NaN)."""
    key = "data" if "indptr" in out else "values"
    values = out[key]
    if values.dtype == np.int8:
        values = np.where(values == INT8_MISSING, np.nan, values)
    return {**out, key: values.astype(np.float32)}


def read(source: hs.Source, request: hs.Request, dtype: str | None):
    outputs = raw_outputs(source, request, dtype)
    dtypes = {(out["data"] if "indptr" in out else out["values"]).dtype for out in outputs}
    return dtypes, hs.merge_blocks([hs.reduce(as_float32(out)) for out in outputs])


HAPLOTYPE_HARDCALLS = {"haplo", "haplo_sparse", "haplo_blocks"}


def requests(name: str) -> list[str]:
    source = hs.Source(name.split("_")[0], {}, [], ["x"])
    keys = [key for key, r in hs.format_requests(source).items() if r.call != "metadata"]
    if name == "plink2":
        return [key for key in keys if key not in HAPLOTYPE_HARDCALLS]
    if name == "plink2_phased":
        return [key for key in keys if key in HAPLOTYPE_HARDCALLS]
    return keys


CASES = [(name, key) for name in hs.FORMATS + ["plink2_phased"] for key in requests(name)]


@pytest.mark.parametrize("name, key", CASES)
def test_every_dtype_holds_the_float32_values(sources, name, key):
    source = sources[name]
    request = hs.format_requests(source)[key]
    dtypes, want = read(source, request, None)
    assert dtypes == {np.dtype(np.float32)}
    assert want.values is not None and want.values.size > 0
    dtypes, wide = read(source, request, "float64")
    assert dtypes == {np.dtype(np.float64)}
    assert hs.same_outcome(wide, want)
    if request.options["dosage"] == "dosage":
        with pytest.raises(kiln.KilnInvalidOptionError, match="int8"):
            raw_outputs(source, request, "int8")
        return
    dtypes, narrow = read(source, request, "int8")
    assert dtypes == {np.dtype(np.int8)}
    assert hs.same_outcome(narrow, want)


def test_the_fixture_has_missing_values(sources):
    _, dense = read(sources["plink1"], hs.format_requests(sources["plink1"])["dense"], "int8")
    assert np.isnan(dense.values).any()


@pytest.mark.parametrize("name", ["plink1", "plink2", "vcf", "bcf"])
def test_keep_lists_and_filters_in_int8(sources, name):
    # The sample-major hard-call outputs take another path with a keep list (and with a
    # filter, which leaves the width unknown).
    source = sources[name]
    keep = source.iids[1::3]
    maf = hs.predicate("maf", min=0.1)
    for options in ({"samples": keep}, {"samples": keep, "variants": maf}, {"variants": maf}):
        request = hs.Request("dense", {"dosage": "hardcall", "missing": "nan", **options})
        _, want = read(source, request, None)
        dtypes, narrow = read(source, request, "int8")
        assert dtypes == {np.dtype(np.int8)} and hs.same_outcome(narrow, want), options


@pytest.mark.parametrize("options, error, match", [
    ({"dtype": "float16"}, kiln.KilnInvalidOptionError, "unsupported dtype: float16"),
    ({"dtype": "Int8"}, kiln.KilnInvalidOptionError, "unsupported dtype"),
    ({"dtype": 8}, TypeError, "dtype must be str"),
    ({"dtype": "int8", "missing": "impute"}, kiln.KilnInvalidOptionError, "imputed mean"),
    ({"dtype": "int8", "dosage": "dosage"}, kiln.KilnInvalidOptionError, "dosage"),
])
@pytest.mark.parametrize("call", ["dense", "blocks"])
def test_invalid_dtypes_are_refused(sources, options, error, match, call):
    source = sources["plink2"]
    request = hs.Request(call, {"dosage": "hardcall", **options})
    with pytest.raises(error, match=match):
        raw_outputs(source, request, None)


def test_none_is_float32(sources):
    source = sources["vcf"]
    request = hs.Request("dense", {"dosage": "hardcall", "missing": "nan", "dtype": None})
    assert read(source, request, None)[0] == {np.dtype(np.float32)}


PEAK = textwrap.dedent("""
    import json, resource, sys
    import tamsu._kiln as kiln
    def peak():
        for line in open("/proc/self/status"):
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    members, options = json.loads(sys.argv[1])
    before = peak()
    out = kiln.read_dense("plink1", members, options)
    print(json.dumps([peak() - before, out["values"].nbytes, str(out["values"].dtype)]))
""")


@pytest.fixture(scope="module")
def large_bed(tmp_path_factory):
    directory = tmp_path_factory.mktemp("large")
    hs.run("plink2", "--dummy", "1000", "20000", "0.01", "--seed", "5", "--make-bed", "--out",
           str(directory / "big"))
    return {e: str(directory / f"big.{e}") for e in ("bed", "bim", "fam")}


@pytest.mark.parametrize("variants", [None, hs.predicate("maf", min=0.0)])
def test_int8_peak_memory_is_the_int8_output(large_bed, variants):
    # Without a filter the values go straight into the final buffer; with one, packed
    # calls (a quarter of the int8 output) are collected first. Either way the peak is
    # far below the float32 matrix (four times the int8 output).
    import json

    options = {"dosage": "hardcall", "missing": "nan", "dtype": "int8"}
    if variants is not None:
        options["variants"] = variants
    out = subprocess.run([sys.executable, "-c", PEAK, json.dumps([large_bed, options])], check=True,
                         capture_output=True, text=True)
    grown, nbytes, dtype = json.loads(out.stdout)
    assert dtype == "int8" and nbytes == 1000 * 20000
    assert grown < 1.3 * nbytes + (16 << 20), (grown, nbytes)


@pytest.mark.parametrize("name", ["plink1", "plink2", "vcf_tbi", "bcf"])
def test_the_layer_passes_dtype_through(sources, name):
    import tamsu

    source = tamsu.open(next(iter(sources[name].members.values())))
    want = source.read().values
    got = source.read(dtype="int8").values
    assert got.dtype == np.int8
    np.testing.assert_array_equal(np.where(got == INT8_MISSING, np.nan, got), want)
    blocks = np.concatenate([b.values for b in source.iter_blocks(5, dtype="float64")], axis=1)
    assert blocks.dtype == np.float64
    np.testing.assert_array_equal(blocks, want)
    with pytest.raises(tamsu.KilnInvalidOptionError):
        source.read(dtype="int8", missing="impute")
