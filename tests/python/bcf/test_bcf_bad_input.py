"""Unusual and broken BCF input through the binding: exact classes and messages, no
crash, no file left open."""

import gzip
import os
import pathlib
import subprocess

import numpy as np
import pyarrow as pa
import pytest

import tamsu._kiln as kiln
from bcf_files import (FLOAT, FLOAT_MISSING, FLOAT_VECTOR_END, INT8, Record, Series, gt_series,
                       header_text, run, write_bcf)

NAN = {"dosage": "hardcall", "missing": "nan"}
DOSAGE = {"dosage": "dosage", "missing": "nan"}


def open_fd_count():
    return len(os.listdir("/proc/self/fd"))


@pytest.fixture
def fd_check():
    before = open_fd_count()
    yield
    assert open_fd_count() == before, "a read left a file open"


def vcf_to_bcf(directory: pathlib.Path, samples, records, name="x") -> str:
    text = header_text(samples) + "".join(
        f"{r}\n" for r in records
    )
    vcf = directory / f"{name}.vcf"
    vcf.write_text(text)
    out = directory / f"{name}.bcf"
    run("bcftools", "view", "--no-version", "-Ob", "-o", str(out), str(vcf))
    return str(out)


def record(pos, rid, genotypes, fmt="GT", alt="G"):
    return f"1\t{pos}\t{rid}\tA\t{alt}\t.\t.\t.\t{fmt}\t" + "\t".join(genotypes)


def dense(path, options=NAN, kind="geno"):
    function = kiln.read_haplotypes_dense if kind == "haplo" else kiln.read_dense
    result = function("bcf", {"bcf": path}, options)
    rows, cols = result["shape"]
    return result["values"].reshape(cols, rows).T


def raises(call, exception, message):
    with pytest.raises(exception) as info:
        call()
    assert str(info.value) == message
    return info


# ---- genotype values as the tools write them ----

@pytest.mark.parametrize(
    ("token", "expected"),
    [("./1", None), ("0/.", None), (".", None), ("<column>", None), ("0|1", 1.0), ("1/1", 2.0),
     ("1", "vcf record c has non-diploid GT with 1 alleles"),
     ("0/1/1", "vcf record c has non-diploid GT with at least 3 alleles"),
     ("0/2", "vcf record c has multiallelic GT allele index 2")],
)
def test_hard_call_tokens(tmp_path, fd_check, token, expected):
    column, fmt = (".", "GT:DS") if token == "<column>" else (token, "GT")
    path = vcf_to_bcf(tmp_path, ["S", "T"], [record(5, "c", [column, "0/0"], fmt)])
    if isinstance(expected, str):
        raises(lambda: dense(path), kiln.KilnInvalidSourceError, f"invalid source {path}: {expected}")
        # The same record dropped by the filter is not decoded.
        dropped = {**NAN, "variants": {"op": "predicate", "name": "chrom", "params": {"value": "2"}}}
        assert dense(path, dropped).shape == (2, 0)
        return
    values = dense(path)
    assert values[1, 0] == 0.0
    if expected is None:
        assert np.isnan(values[0, 0])
        raises(lambda: dense(path, {"dosage": "hardcall"}), kiln.KilnMissingDataError,
               "missing genotype calls are present in retained data")
    else:
        assert values[0, 0] == expected


def test_sixty_nine_alt_alleles_store_int16_genotypes(tmp_path, fd_check):
    alts = ",".join(f"A{'C' * i}" for i in range(1, 70))
    path = vcf_to_bcf(tmp_path, ["S", "T"], [record(5, "many", ["0|69", "1|0"], alt=alts),
                                             record(9, "two", ["0/1", "1/1"])])
    metadata = kiln.read_metadata("bcf", {"bcf": path})
    assert metadata["capabilities"]["phased"] is True
    assert pa.table(metadata["variants"]).column("a1").to_pylist() == ["AC", "G"]
    raises(lambda: dense(path), kiln.KilnInvalidSourceError,
           f"invalid source {path}: vcf dense reads require biallelic records; record 1:5 has multi-ALT "
           "alleles: multi-ALT records are not supported")
    without_it = {**NAN, "variants": {"op": "predicate", "name": "biallelic", "params": {}}}
    np.testing.assert_array_equal(dense(path, without_it), [[1.0], [2.0]])


def test_plink2_haploid_males(tmp_path, fd_check):
    prefix = tmp_path / "x"
    run("plink2", "--dummy", "4", "3", "acgt", "--seed", "2", "--out", str(prefix), "--silent")
    psam = prefix.with_suffix(".psam")
    rows = psam.read_text().splitlines()
    psam.write_text("\n".join([rows[0]] + [r.split("\t")[0] + "\t1\t1" for r in rows[1:]]) + "\n")
    pvar = prefix.with_suffix(".pvar")
    rows = pvar.read_text().splitlines()
    pvar.write_text("\n".join(rows[:1] + [f"X\t{i + 5}\t" + "\t".join(r.split("\t")[2:])
                                           for i, r in enumerate(rows[1:])]) + "\n")
    run("plink2", "--pfile", str(prefix), "--export", "bcf", "--out", str(tmp_path / "males"), "--silent")
    path = str(tmp_path / "males.bcf")
    # Haploid calls end with the vector-end value, whose low bit is set: not a phase mark.
    assert kiln.read_metadata("bcf", {"bcf": path})["capabilities"]["phased"] is False
    with pytest.raises(kiln.KilnInvalidSourceError, match="has non-diploid GT with 1 alleles$"):
        dense(path)


def test_float_genotypes_are_refused_in_every_path(tmp_path, fd_check):
    floats = Series("GT", FLOAT, 2, [0.0, 1.0, 1.0, 1.0])
    path = str(write_bcf(tmp_path / "f.bcf", header_text(["A", "B"]), [Record(5, "f", series=(floats,))], 2))
    message = (f"invalid source {path}: bcf genotype series error: FORMAT/GT holds float values; "
               "expected int8, int16 or int32")
    raises(lambda: dense(path), kiln.KilnInvalidSourceError, message)
    raises(lambda: dense(path, kind="haplo"), kiln.KilnInvalidSourceError, message)
    raises(lambda: kiln.read_metadata("bcf", {"bcf": path}), kiln.KilnInvalidSourceError, message)


@pytest.mark.parametrize(
    ("series", "expected"),
    [
        (Series("DS", FLOAT, 1, [FLOAT_MISSING, FLOAT_VECTOR_END], raw_floats=True), [None, None]),
        (Series("DS", FLOAT, 1, [0.25, 2.0]), [0.25, 2.0]),
        (Series("DS", INT8, 1, [1, 2]),
         (kiln.KilnUnsupportedRepresentationError, "vcf dosage reads require scalar FORMAT/DS float values")),
        (Series("DS", FLOAT, 1, [2.0001, 1.0]),
         (kiln.KilnInvalidSourceError, "vcf record d has invalid FORMAT/DS value 2.0001; expected finite value in [0, 2]")),
        (Series("DS", FLOAT, 1, [float("inf"), 1.0]),
         (kiln.KilnInvalidSourceError, "vcf record d has invalid FORMAT/DS value inf; expected finite value in [0, 2]")),
        (gt_series([(2, 2), (2, 2)]),
         (kiln.KilnUnsupportedRepresentationError, "vcf dosage reads require FORMAT/DS values: missing DS")),
    ],
    ids=["missing", "plain", "integer", "above_two", "infinite", "no_ds"],
)
def test_dosage_values(tmp_path, fd_check, series, expected):
    path = str(write_bcf(tmp_path / "d.bcf", header_text(["A", "B"]), [Record(5, "d", series=(series,))], 2))
    if isinstance(expected, tuple):
        exception, message = expected
        prefix = "" if exception is kiln.KilnUnsupportedRepresentationError else f"invalid source {path}: "
        raises(lambda: dense(path, DOSAGE), exception, prefix + message)
        return
    values = dense(path, DOSAGE)[:, 0]
    np.testing.assert_array_equal(values, [np.nan if v is None else v for v in expected])


def test_records_without_gt_and_with_a_missing_position(tmp_path, fd_check):
    no_gt = str(write_bcf(tmp_path / "n.bcf", header_text(["A"]), [Record(5, "n"), Record(6, "m")], 1))
    raises(lambda: dense(no_gt), kiln.KilnInvalidSourceError,
           f"invalid source {no_gt}: bcf record is missing FORMAT/GT")
    assert pa.table(kiln.read_metadata("bcf", {"bcf": no_gt})["variants"]).column("id").to_pylist() == ["n", "m"]
    zero = str(write_bcf(tmp_path / "z.bcf", header_text(["A"]), [Record(0, "z", series=(gt_series([(2, 4)]),))], 1))
    raises(lambda: dense(zero), kiln.KilnInvalidSourceError, f"invalid source {zero}: bcf record position is missing")
    raises(lambda: kiln.read_metadata("bcf", {"bcf": zero}), kiln.KilnInvalidSourceError,
           f"invalid source {zero}: vcf record position is missing")


def test_a_record_without_alt_ends_every_read(tmp_path, fd_check):
    path = vcf_to_bcf(tmp_path, ["S"], [record(5, "a", ["0/1"]), record(6, "b", ["0/0"], alt=".")])
    raises(lambda: dense(path), kiln.KilnInvalidSourceError, f"invalid source {path}: bcf record is missing ALT")
    raises(lambda: kiln.read_metadata("bcf", {"bcf": path}), kiln.KilnInvalidSourceError,
           f"invalid source {path}: vcf record 1:6 has fewer than two alleles")
    never = {"op": "and", "left": {"op": "predicate", "name": "chrom", "params": {"value": "1"}},
             "right": {"op": "predicate", "name": "chrom", "params": {"value": "2"}}}
    # A whole read visits every record even when nothing can pass; a stream does not.
    raises(lambda: dense(path, {**NAN, "variants": never}), kiln.KilnInvalidSourceError,
           f"invalid source {path}: bcf record is missing ALT")
    assert kiln._BlockReader("bcf", {"bcf": path}, "geno", False, {**NAN, "variants": never}, 5).next_block() is None


# ---- broken files ----

def bgzf_block_offsets(data: bytes) -> list[int]:
    offsets, at = [], 0
    while at + 18 <= len(data):
        offsets.append(at)
        at += int.from_bytes(data[at + 16:at + 18], "little") + 1
    return offsets


def broken_file(directory: pathlib.Path, case: str) -> str:
    path = directory / "x.bcf"
    if case == "missing":
        return str(directory / "absent.bcf")
    if case == "text VCF":
        path.write_text(header_text(["A"]) + "1\t5\t.\tA\tG\t.\t.\t.\tGT\t0/1\n")
    elif case == "empty":
        path.write_bytes(b"")
    elif case == "wrong magic":
        path.write_bytes(b"XCF\x02\x02" + bytes(range(200)))
    elif case == "duplicate samples":
        write_bcf(path, header_text(["A", "A"]), [Record(5, "v", series=(gt_series([(2, 4), (2, 2)]),))], 2)
    elif case == "more header samples":
        write_bcf(path, header_text(["A", "B", "C"]), [Record(5, "v", series=(gt_series([(2, 4), (2, 2)]),), samples=2)], 3)
    elif case == "huge header length":
        # The stream as it is (BCF need not be compressed), its header length set to 4 GiB - 256.
        valid = write_bcf(directory / "valid.bcf", header_text(["A"]), [Record(5, "v", series=(gt_series([(2, 4)]),))], 1)
        stream = bytearray(gzip.decompress(valid.read_bytes()))
        stream[5:9] = (0xFFFFFF00).to_bytes(4, "little")
        path.write_bytes(bytes(stream))
    elif case.startswith("huge record length"):
        # The first record's per-sample length set to 2.5 GiB: refused before anything is
        # sized by it, in the bare stream and in BGZF.
        valid = write_bcf(directory / "valid.bcf", header_text(["A"]), [Record(5, "v", series=(gt_series([(2, 4)]),))], 1)
        stream = bytearray(gzip.decompress(valid.read_bytes()))
        first = 9 + int.from_bytes(stream[5:9], "little")
        stream[first + 4 : first + 8] = (0xA0000000).to_bytes(4, "little")
        path.write_bytes(bytes(stream))
        if case.endswith("BGZF"):
            run("bgzip", "-f", str(path))
            os.replace(f"{path}.gz", path)
    elif case == "huge header index":
        # htslib would size its contig dictionary by this index: 20 million entries from a
        # header of a few hundred bytes.
        text = header_text(["A"]).replace("##contig=<ID=1>", "##contig=<ID=1,IDX=020261212>")
        write_bcf(path, text, [Record(5, "v", series=(gt_series([(2, 4)]),))], 1)
    elif case == "undefined contig":
        write_bcf(path, header_text(["A"]), [Record(5, "v", rid=9, series=(gt_series([(2, 4)]),))], 1)
    else:
        records = [Record(i + 1, f"v{i}", series=(gt_series([(2, 4), (4, 4), (0, 0)]),)) for i in range(8000)]
        full = write_bcf(directory / "full.bcf", header_text(["A", "B", "C"]), records, 3).read_bytes()
        blocks = bgzf_block_offsets(full)
        assert len(blocks) >= 3
        last_data, eof = blocks[-2], blocks[-1]
        path.write_bytes(full[: (last_data + eof) // 2 if case == "truncated inside a block" else eof])
    return str(path)


BROKEN = {
    "missing": "bcf open error: No such file or directory",
    "text VCF": "bcf header error: file is not BCF (found VCF version 4.2 variant calling text)",
    "empty": "bcf header error: file is empty",
    "wrong magic": "bcf header error: file is not BCF (its format is not recognised)",
    "duplicate samples": "bcf header error: header is truncated, malformed or names a sample twice",
    "truncated inside a block": "bcf record error: record is truncated or malformed",
    "truncated between blocks": "bcf record error: file is truncated (the BGZF end-of-file block is missing)",
    "undefined contig": "bcf record error: malformed record (contig not defined in the header)",
    "huge header length": "bcf header error: header length 4294967040 is more than the file can hold",
    "huge header index": "bcf header error: header gives the dictionary index IDX=20261212, more than a header of 287 bytes can define",
    "huge record length": "bcf record error: record length 2684354599 is more than the file can hold",
    "huge record length, BGZF": "bcf record error: record length 2684354599 is more than the file can hold",
    "more header samples": "bcf record v is missing a GT sample value",
}


@pytest.mark.parametrize("case", list(BROKEN))
def test_broken_files(tmp_path, fd_check, case):
    path = broken_file(tmp_path, case)
    message = f"invalid source {path}: {BROKEN[case]}"
    raises(lambda: dense(path), kiln.KilnInvalidSourceError, message)

    def streamed():
        reader = kiln._BlockReader("bcf", {"bcf": path}, "geno", False, NAN, 3)
        try:
            while reader.next_block() is not None:
                pass
        finally:
            reader.close()

    raises(streamed, kiln.KilnInvalidSourceError, message)
    if case == "more header samples":
        assert pa.table(kiln.read_metadata("bcf", {"bcf": path})["samples"]).num_rows == 3
        assert dense(path, {**NAN, "samples": ["A", "B"]}).shape == (2, 1)
    else:
        raises(lambda: kiln.read_metadata("bcf", {"bcf": path}), kiln.KilnInvalidSourceError, message)


def test_an_unreadable_record_ends_the_stream(tmp_path, fd_check):
    records = [Record(i + 1, f"v{i}", series=(gt_series([(2, 4)]),)) for i in range(50)]
    write_bcf(tmp_path / "ok.bcf", header_text(["A"]), records, 1)
    raw = bytearray((tmp_path / "ok.raw").read_bytes())
    at = 9 + int.from_bytes(raw[5:9], "little")
    for _ in range(10):
        at += 8 + int.from_bytes(raw[at:at + 4], "little") + int.from_bytes(raw[at + 4:at + 8], "little")
    raw[at:at + 4] = (int.from_bytes(raw[at:at + 4], "little") + 8).to_bytes(4, "little")
    (tmp_path / "bad.raw").write_bytes(bytes(raw))
    with open(tmp_path / "bad.bcf", "wb") as handle:
        subprocess.run(["bgzip", "-c", str(tmp_path / "bad.raw")], check=True, stdout=handle)
    reader = kiln._BlockReader("bcf", {"bcf": str(tmp_path / "bad.bcf")}, "geno", False, NAN, 4)
    assert [reader.next_block()["shape"][1] for _ in range(2)] == [4, 4]
    with pytest.raises(kiln.KilnInvalidSourceError, match="bcf record error: "):
        reader.next_block()
    # The stream does not go on past the damage as if it had ended there.
    assert reader.next_block() is None
    reader.close()
