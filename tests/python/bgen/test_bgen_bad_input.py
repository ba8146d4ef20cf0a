"""Malformed BGEN files, companions and indexes: the error class and exact message of
each, no crash and no file or database left open."""

import os
import sqlite3
import struct

import pytest

import tamsu._kiln as kiln
from bgen_files import Block, Sample, Variant, make_index, run, unphased, write_bgen

DOSAGE = {"dosage": "dosage", "missing": "nan"}
SAMPLES = ["a", "b", "c"]
INVALID = kiln.KilnInvalidSourceError
UNSUPPORTED = kiln.KilnUnsupportedRepresentationError


def open_fd_count():
    return len(os.listdir("/proc/self/fd"))


@pytest.fixture
def no_leaks():
    before = open_fd_count()
    yield
    assert open_fd_count() == before, "a failed read left a file open"


def good_block(**changes):
    block = unphased((255, 0), (0, 255), (0, 0))
    for key, value in changes.items():
        setattr(block, key, value)
    return block


def stored_payload(raw: bytes) -> bytes:
    return struct.pack("<I", len(raw)) + raw


def compressed_payload(stored: int, declared: int, data: bytes) -> bytes:
    return struct.pack("<II", stored, declared) + data


GOOD = good_block().encode()

# name: (write_bgen keyword arguments, variants, exception class, message after
# "invalid source {bgen}: " (or the whole message for other classes), also for the
# metadata read).
CASES = {
    "bad_magic": (dict(magic=b"bgeN"), None, INVALID, "invalid bgen magic bytes", True),
    "header_length_19": (dict(header_length=19), None, INVALID, "bgen header length is smaller than 20 bytes", True),
    "offset_below_header_length": (dict(offset=16), None, INVALID, "bgen header length exceeds variant data offset", True),
    "layout_1": (dict(layout=1), None, UNSUPPORTED, "bgen metadata parsing requires layout 2", True),
    "compression_3": (dict(compression=3), None, UNSUPPORTED, "bgen compression value is reserved", True),
    "sample_block_too_short": (dict(sample_block=struct.pack("<II", 7, 3)), None, INVALID,
                               "bgen sample identifiers block is too short", True),
    "sample_block_count": (dict(sample_block=struct.pack("<II", 8, 2)), None, INVALID,
                           "bgen sample identifiers count does not match header sample count", True),
    "sample_block_two_bytes_long": (
        dict(sample_block=struct.pack("<II", 8 + 9 + 2, 3) + b"\x01\x00a\x01\x00b\x01\x00c\x00\x00"), None, INVALID,
        "bgen sample identifiers block length does not match decoded sample identifiers", True),
    "empty_sample_identifier": (dict(sample_block=struct.pack("<II", 8 + 8, 3) + b"\x01\x00a\x00\x00\x01\x00c"),
                                None, INVALID, "bgen sample identifier is empty", True),
    "duplicate_sample_identifier": (dict(sample_block=struct.pack("<II", 8 + 9, 3) + b"\x01\x00a\x01\x00b\x01\x00a"),
                                    None, INVALID, "bgen duplicate sample identifier: a", True),
    "sample_identifier_not_utf8": (dict(sample_block=struct.pack("<II", 8 + 9, 3) + b"\x01\x00a\x01\x00\xff\x01\x00c"),
                                   None, INVALID, "bgen sample identifier is not UTF-8: invalid utf-8 sequence of 1 bytes from index 0", True),
    "rsid_not_utf8": ({}, [Variant(good_block(), rsid=b"r\xc3")], INVALID,
                      "bgen variant rsid is not UTF-8: incomplete utf-8 byte sequence from index 1", True),
    "allele_not_utf8": ({}, [Variant(good_block(), alleles=("A", b"\xe0\x80"))], INVALID,
                        "bgen variant allele is not UTF-8: invalid utf-8 sequence of 1 bytes from index 0", True),
    "three_alleles": ({}, [Variant(good_block(), alleles=("A", "C", "G"))], UNSUPPORTED,
                      "unsupported bgen multiallelic variant metadata; only biallelic records are supported", True),
    "compressed_c_3": (dict(compression=1), [Variant(good_block(), raw_payload=struct.pack("<I", 3) + b"abc")],
                       INVALID, "bgen compressed probability block length is smaller than decompressed length prefix", False),
    "zlib_d_one_larger": (dict(compression=1), [Variant(good_block(), declared_length=len(GOOD) + 1)], INVALID,
                          "bgen decompressed probability block length does not match length prefix", False),
    "zlib_d_one_smaller": (dict(compression=1), [Variant(good_block(), declared_length=len(GOOD) - 1)], INVALID,
                           "bgen decompressed probability block length does not match length prefix", False),
    "zstd_d_one_larger": (dict(compression=2), [Variant(good_block(), declared_length=len(GOOD) + 1)], INVALID,
                          "bgen decompressed probability block length does not match length prefix", False),
    "zstd_d_one_smaller": (dict(compression=2), [Variant(good_block(), declared_length=len(GOOD) - 1)], INVALID,
                           "bgen decompressed probability block length does not match length prefix", False),
    "d_4_gib": (dict(compression=1), [Variant(good_block(), declared_length=2**32 - 1)], INVALID,
                "bgen decompressed probability block length does not match length prefix", False),
    "block_sample_count": ({}, [Variant(good_block(sample_count=4))], INVALID,
                           "bgen probability block sample count does not match header sample count", False),
    "block_allele_count": ({}, [Variant(good_block(allele_count=3))], INVALID,
                           "bgen probability block allele count does not match variant allele count", False),
    "block_ploidy_3": ({}, [Variant(Block([Sample(255, 0), Sample(0, 0, ploidy=3), Sample(0, 0)]))], UNSUPPORTED,
                       "unsupported bgen variable-ploidy probability block; only diploid records are supported", False),
    "block_phased_2": ({}, [Variant(good_block(phased_byte=2))], UNSUPPORTED,
                       "unsupported bgen phased probability value; expected 0 or 1", False),
    "block_bits_0": ({}, [Variant(raw_payload=stored_payload(GOOD[:12] + b"\x00" + GOOD[13:]), block=None)],
                     UNSUPPORTED, "unsupported bgen probability bit depth; expected 1..=32", False),
    "block_bits_33": ({}, [Variant(raw_payload=stored_payload(GOOD[:12] + b"\x21" + GOOD[13:]), block=None)],
                      UNSUPPORTED, "unsupported bgen probability bit depth; expected 1..=32", False),
    "block_shorter_than_header": ({}, [Variant(raw_payload=stored_payload(GOOD[:12]), block=None)], INVALID,
                                  "bgen uncompressed probability block is shorter than the layout 2 header", False),
    "packed_truncated": ({}, [Variant(raw_payload=stored_payload(GOOD[:-1]), block=None)], INVALID,
                         "bgen probability block is truncated; packed probabilities are shorter than declared non-missing samples", False),
    "packed_trailing": ({}, [Variant(raw_payload=stored_payload(GOOD + b"\x00"), block=None)], INVALID,
                        "bgen probability block has trailing packed probability bytes", False),
    "malformed_probabilities": ({}, [Variant(unphased((255, 0), (200, 100), (0, 0)))], INVALID,
                                "bgen malformed probability values produce invalid a1 dosage", False),
    "malformed_probabilities_3_bits": ({}, [Variant(unphased((7, 0), (4, 4), (0, 0), bits=3))], INVALID,
                                       "bgen malformed probability values produce invalid a1 dosage", False),
}

READ_ERRORS = {
    # Huge declared sizes in a small file end early; nothing of that size is allocated.
    "allele_4_gib": ({}, [Variant(good_block(), alleles=("A", "G"))], "allele"),
    "variant_count_2_32": (dict(variant_count=2**32 - 1), None, None),
    "stored_length_4_gib": ({}, [Variant(raw_payload=struct.pack("<I", 2**32 - 1) + GOOD, block=None)], None),
}


def build(tmp_path, kwargs, variants):
    if variants is None:
        variants = [Variant(good_block())]
    kwargs = dict(kwargs)
    kwargs.setdefault("compression", 0)
    variant_count = kwargs.pop("variant_count", None)
    samples = None if "sample_block" in kwargs else SAMPLES
    path = write_bgen(tmp_path / "bad.bgen", samples, variants, sample_count=3, **kwargs)
    if variant_count is not None:
        data = bytearray(path.read_bytes())
        struct.pack_into("<I", data, 8, variant_count)
        path.write_bytes(bytes(data))
    return path


@pytest.mark.parametrize("case", list(CASES))
def test_bad_file_gives_its_error(tmp_path, no_leaks, case):
    kwargs, variants, error, message, in_metadata = CASES[case]
    path = build(tmp_path, kwargs, variants)
    expected = f"invalid source {path}: {message}" if error is INVALID else message
    # Asking for the variant table makes every text be read (a read that needs no
    # metadata skips the identifying data unchecked).
    options = {**DOSAGE, "return_variants": True}
    reads = [lambda: kiln.read_dense("bgen", {"bgen": str(path)}, options),
             lambda: kiln._BlockReader("bgen", {"bgen": str(path)}, "geno", False, options, 7).next_block()]
    if in_metadata:
        reads.append(lambda: kiln.read_metadata("bgen", {"bgen": str(path)}))
    for read in reads:
        with pytest.raises(error) as info:
            read()
        assert info.value.args == (expected,)


@pytest.mark.parametrize("case", list(READ_ERRORS))
def test_huge_declared_sizes_end_early(tmp_path, no_leaks, case):
    kwargs, variants, patch = READ_ERRORS[case]
    path = build(tmp_path, kwargs, variants)
    if patch == "allele":
        data = path.read_bytes()
        at = data.rindex(struct.pack("<I", 1) + b"G")
        path.write_bytes(data[:at] + struct.pack("<I", 2**32 - 1) + data[at + 4:])
    for read in (lambda: kiln.read_dense("bgen", {"bgen": str(path)}, DOSAGE),
                 lambda: kiln.read_metadata("bgen", {"bgen": str(path)})):
        with pytest.raises(INVALID) as info:
            read()
        assert info.value.args == (f"failed to read source {path}: failed to fill whole buffer",)


def test_every_truncation_is_a_premature_end(tmp_path, no_leaks):
    path = build(tmp_path, dict(compression=1), [Variant(good_block()), Variant(good_block())])
    data = path.read_bytes()
    for size in range(len(data)):
        path.write_bytes(data[:size])
        for read in (lambda: kiln.read_dense("bgen", {"bgen": str(path)}, DOSAGE),
                     lambda: kiln.read_metadata("bgen", {"bgen": str(path)})):
            with pytest.raises(INVALID) as info:
                read()
            assert info.value.args == (f"failed to read source {path}: failed to fill whole buffer",), size


@pytest.mark.parametrize("compression", [1, 2], ids=["zlib", "zstd"])
def test_corrupt_compressed_data_is_a_read_error(tmp_path, no_leaks, compression):
    data = b"\x00\x01\x02\x03 not compressed at all"
    path = build(tmp_path, dict(compression=compression),
                 [Variant(block=None, raw_payload=compressed_payload(len(data) + 4, len(GOOD), data))])
    with pytest.raises(INVALID) as info:
        kiln.read_dense("bgen", {"bgen": str(path)}, DOSAGE)
    prefix = f"failed to read source {path}: "
    assert info.value.args[0] in (prefix + "zlib stream is corrupt (invalid deflate data)",
                                  prefix + "zstd: Unknown frame descriptor")


def test_layout_1_export_of_plink2_is_refused(exports, tmp_path, no_leaks):
    out = tmp_path / "v11"
    run("plink2", "--bgen", str(exports("z8").bgen), "ref-first", "--export", "bgen-1.1", "--out", str(out))
    for read in (lambda: kiln.read_dense("bgen", {"bgen": f"{out}.bgen"}, DOSAGE),
                 lambda: kiln.read_metadata("bgen", {"bgen": f"{out}.bgen"})):
        with pytest.raises(UNSUPPORTED) as info:
            read()
        assert info.value.args == ("bgen metadata parsing requires layout 2",)


# ------------------------------------------------------------------ companions

def test_embedded_identifiers_win_over_a_companion(tmp_path, no_leaks):
    path = build(tmp_path, {}, None)
    result = kiln.read_dense("bgen", {"bgen": str(path), "sample": str(tmp_path / "absent.sample")},
                             {**DOSAGE, "return_samples": True})
    assert result["shape"] == (3, 1)


COMPANION_CASES = {
    "three_samples_and_a_blank_line": ("ID_1 ID_2\n0 0\nx 1\ny 2\r\n\n  \nz 3\n", None),
    "wrong_count": ("ID\n0\nx\ny\n", "bgen companion sample count does not match header sample count: expected 3, found 2"),
    "duplicate": ("ID\n0\nx\ny\nx\n", "bgen duplicate sample identifier: x"),
}


@pytest.mark.parametrize("case", list(COMPANION_CASES))
def test_companion_sample_files(tmp_path, no_leaks, case):
    text, message = COMPANION_CASES[case]
    path = write_bgen(tmp_path / "c.bgen", None, [Variant(good_block())], sample_count=3)
    sample = tmp_path / "c.sample"
    sample.write_text(text)
    members = {"bgen": str(path), "sample": str(sample)}
    if message is None:
        result = kiln.read_dense("bgen", members, {**DOSAGE, "samples": ["z", "x"], "return_samples": True})
        assert result["shape"] == (2, 1)
        return
    with pytest.raises(INVALID) as info:
        kiln.read_dense("bgen", members, DOSAGE)
    assert info.value.args == (f"invalid source {sample}: {message}",)


def test_companion_required_and_read(tmp_path, no_leaks):
    path = write_bgen(tmp_path / "c.bgen", None, [Variant(good_block())], sample_count=3)
    with pytest.raises(INVALID) as info:
        kiln.read_dense("bgen", {"bgen": str(path)}, DOSAGE)
    assert info.value.args == (
        f"invalid source {path}: bgen sample identifiers require embedded identifiers or a companion sample path",)
    absent = tmp_path / "absent.sample"
    with pytest.raises(INVALID) as info:
        kiln.read_dense("bgen", {"bgen": str(path), "sample": str(absent)}, DOSAGE)
    assert info.value.args == (f"failed to read source {absent}: No such file or directory",)


# ------------------------------------------------------------------ indexes

REGION = {**DOSAGE, "variants": {"op": "predicate", "name": "region", "params": {"value": "1:1-1000"}}}


def plain_index(path, rows):
    index = f"{path}.bgi"
    with sqlite3.connect(index) as db:
        db.execute("CREATE TABLE Variant (chromosome TEXT, position INT, file_start_position, size_in_bytes)")
        db.executemany("INSERT INTO Variant VALUES ('1', 100, ?, ?)", rows)
    db.close()


INDEX_CASES = {
    "directory": (lambda path: os.mkdir(f"{path}.bgi"), "bgen index path is not a file"),
    "not_a_database": (lambda path: open(f"{path}.bgi", "w").write("plain text, not SQLite\n" * 10),
                       "bgen index query prepare error: file is not a database"),
    "no_variant_table": (lambda path: sqlite3.connect(f"{path}.bgi").execute("CREATE TABLE Other (x)").connection.close(),
                         "bgen index query prepare error: no such table: Variant"),
    "null_size": (lambda path: plain_index(path, [(30, None)]),
                  "bgen index row error: invalid column type Null at index: 1, name: size_in_bytes"),
    "text_start": (lambda path: plain_index(path, [("x", 10)]),
                   "bgen index row error: invalid column type Text at index: 0, name: file_start_position"),
    "negative_start": (lambda path: plain_index(path, [(-1, -1)]), "bgen index file_start_position is negative"),
    "negative_size": (lambda path: plain_index(path, [(30, -1)]), "bgen index size_in_bytes is negative"),
}


@pytest.mark.parametrize("case", list(INDEX_CASES))
def test_broken_index_gives_its_error(tmp_path, no_leaks, case):
    make, message = INDEX_CASES[case]
    path = build(tmp_path, {}, None)
    make(path)
    with pytest.raises(INVALID) as info:
        kiln.read_dense("bgen", {"bgen": str(path)}, REGION)
    assert info.value.args == (f"invalid source {path}.bgi: {message}",)
    # Without a concrete region the index is never opened.
    assert kiln.read_dense("bgen", {"bgen": str(path)}, DOSAGE)["shape"] == (3, 1)


@pytest.mark.parametrize("delta", [1, -1])
def test_index_size_off_by_one_fails_after_that_record(tmp_path, no_leaks, delta):
    path = build(tmp_path, {}, [Variant(good_block(), pos=100), Variant(good_block(), pos=200)])
    make_index(path, size_delta=delta)
    with pytest.raises(INVALID) as info:
        kiln.read_dense("bgen", {"bgen": str(path)}, REGION)
    assert info.value.args == (f"invalid source {path}: bgen index byte range does not match decoded variant record",)


def test_region_without_index_rows_is_empty(tmp_path, no_leaks):
    path = build(tmp_path, {}, None)
    make_index(path)
    options = {**DOSAGE, "variants": {"op": "predicate", "name": "region", "params": {"value": "7:1-10"}}}
    result = kiln.read_dense("bgen", {"bgen": str(path)}, options)
    assert result["shape"] == (3, 0) and result["diagnostics"]["candidate_variants"] == 0
    reader = kiln._BlockReader("bgen", {"bgen": str(path)}, "geno", False, options, 5)
    assert reader.next_block() is None
