"""The record scan (bgen_records), whole reads that start at window offsets, and the
.bgi index `python -m tamsu index` writes, on plink2's exports."""

import os
import shutil
import sqlite3
import struct
import threading
import time

import numpy as np
import pyarrow as pa
import pytest

import tamsu
import tamsu._kiln as kiln
from bgen_files import Variant, make_index, unphased, write_bgen
from tamsu._cli import main

DOSAGE = {"dosage": "dosage", "missing": "nan"}
INVALID = kiln.KilnInvalidSourceError


def records_of(path):
    return pa.table(kiln.bgen_records({"bgen": str(path)}))


def offsets_of(path):
    table = records_of(path)
    starts = table.column("file_start_position").to_numpy()
    return starts, starts + table.column("size_in_bytes").to_numpy()


def region(value):
    return {"op": "predicate", "name": "region", "params": {"value": value}}


@pytest.mark.parametrize("name", ["z8", "s16", "z1", "v2"])
def test_scan_lists_every_block(exports, name):
    export = exports(name)
    assert records_of(export.bgen).to_pylist() == [
        {"chromosome": r.chrom, "position": r.pos, "rsid": r.rsid, "number_of_alleles": len(r.alleles),
         "allele1": r.alleles[0], "allele2": r.alleles[1], "file_start_position": r.offset,
         "size_in_bytes": r.size}
        for r in export.records
    ]


# Damaged files: the scan fails naming the file, as the reads do. Each holds two
# variants of the stored (uncompressed) block BLOCK.
BLOCK = unphased((255, 0), (0, 255), (0, 0))
RAW = len(BLOCK.encode())
EOF_MESSAGE = "failed to read source {path}: failed to fill whole buffer"
SCAN_CASES = {
    "truncated_record": (lambda data: data[:-1], EOF_MESSAGE),
    "stored_length_past_the_end": (lambda data: data[:-RAW - 4] + struct.pack("<I", RAW + 1) + data[-RAW:],
                                   EOF_MESSAGE),
    "header_count_above_records": (lambda data: data[:8] + struct.pack("<I", 3) + data[12:], EOF_MESSAGE),
    "one_allele": (lambda data: data.replace(b"\x02\x00\x01\x00\x00\x00A", b"\x01\x00\x01\x00\x00\x00A", 1),
                   "invalid source {path}: bgen variant declares 1 alleles; at least 2 are needed"),
}


@pytest.mark.parametrize("case", list(SCAN_CASES))
def test_scan_of_a_damaged_file_names_it(tmp_path, case):
    edit, message = SCAN_CASES[case]
    path = write_bgen(tmp_path / "bad.bgen", ["a", "b", "c"], [Variant(BLOCK, pos=5), Variant(BLOCK, pos=9)])
    path.write_bytes(edit(path.read_bytes()))
    with pytest.raises(INVALID) as info:
        kiln.bgen_records({"bgen": str(path)})
    assert info.value.args == (message.format(path=path),)


@pytest.mark.concurrency
def test_scan_lets_go_of_the_interpreter_lock(tmp_path):
    # 400,000 records of identifying data and an empty stored block: the scan takes a
    # while, and the main thread ticks during it only if the lock is released.
    record = b"".join([struct.pack("<H", 0), struct.pack("<H", 0), struct.pack("<H", 1), b"1"])
    body = b"".join(record + struct.pack("<IH", i, 2) + b"\1\0\0\0A\1\0\0\0G" + struct.pack("<I", 0)
                    for i in range(400_000))
    header = struct.pack("<III", 20, 400_000, 1) + b"bgen" + struct.pack("<I", 2 << 2)
    path = tmp_path / "many.bgen"
    path.write_bytes(struct.pack("<I", len(header)) + header + body)
    span, ticks = [], []

    def scan():
        start = time.perf_counter()
        kiln.bgen_records({"bgen": str(path)})
        span.extend([start, time.perf_counter()])

    thread = threading.Thread(target=scan)
    thread.start()
    while thread.is_alive():
        ticks.append(time.perf_counter())
        time.sleep(0.0005)
    thread.join()
    start, end = span
    assert sum(1 for t in ticks if start < t < end) >= 2, f"scan of {end - start:.3f} s"


def test_reads_from_offsets_equal_the_walk(exports, phased):
    export = exports("z8")
    starts, ends = offsets_of(export.bgen)
    n = len(starts)
    for start, length in [(0, n), (0, 1), (17, 5), (n - 3, 3), (n - 2, 10)]:
        stop = min(start + length, n)
        options = {**DOSAGE, "return_variants": True, "variant_window": {"start": start, "len": length}}
        jump = {**options, "window_offsets": {"start": int(starts[start]), "end": int(ends[stop - 1])}}
        walked = kiln.read_dense("bgen", export.members, options)
        jumped = kiln.read_dense("bgen", export.members, jump)
        np.testing.assert_array_equal(jumped["values"], walked["values"])
        assert pa.table(jumped["variants"]).equals(pa.table(walked["variants"]))
    starts, ends = offsets_of(phased.bgen)
    options = {**DOSAGE, "variant_window": {"start": 4, "len": 7}}
    jump = {**options, "window_offsets": {"start": int(starts[4]), "end": int(ends[10])}}
    np.testing.assert_array_equal(kiln.read_haplotypes_dense("bgen", phased.members, jump)["values"],
                                  kiln.read_haplotypes_dense("bgen", phased.members, options)["values"])


# (window start, length, offsets from (starts, ends, file size), message start)
MISMATCH = "bgen window offsets do not match its records"
OFFSET_CASES = {
    "start_a_record_early": (5, 3, lambda s, e, n: (s[4], e[7]), MISMATCH),
    "end_a_record_late": (5, 3, lambda s, e, n: (s[5], e[8]), MISMATCH),
    "start_inside_a_record": (5, 3, lambda s, e, n: (s[5] + 2, e[7]), "bgen read from window offset"),
    "end_past_the_file": (5, 3, lambda s, e, n: (s[5], n + 1), "bgen window offsets"),
    "start_in_the_header": (0, 3, lambda s, e, n: (s[0] - 1, e[2]), "bgen window offsets"),
}


@pytest.mark.parametrize("case", list(OFFSET_CASES))
def test_wrong_offsets_fail_naming_the_file(exports, case):
    start, length, pick, message = OFFSET_CASES[case]
    export = exports("z8")
    first, end = pick(*offsets_of(export.bgen), os.path.getsize(export.bgen))
    options = {**DOSAGE, "variant_window": {"start": start, "len": length},
               "window_offsets": {"start": int(first), "end": int(end)}}
    with pytest.raises(INVALID) as info:
        kiln.read_dense("bgen", export.members, options)
    assert info.value.args[0].startswith(f"invalid source {export.bgen}: {message}")


def test_other_formats_and_filtered_reads_refuse_offsets(export_dir, exports):
    options = {**DOSAGE, "variant_window": {"start": 0, "len": 2}, "window_offsets": {"start": 0, "end": 9}}
    plink2 = {name: str(export_dir / f"d.{name}") for name in ("pgen", "pvar", "psam")}
    with pytest.raises(kiln.KilnInvalidOptionError, match="^window_offsets are not taken by plink2 reads$"):
        kiln.read_dense("plink2", plink2, options)
    with pytest.raises(kiln.KilnInvalidOptionError, match="without a variant filter"):
        kiln.read_dense("bgen", exports("z8").members, {**options, "variants": region("1:1-9999")})
    with pytest.raises(KeyError, match="window_offsets.end"):
        kiln.read_dense("bgen", exports("z8").members, {**options, "window_offsets": {"start": 0}})


# ---- python -m tamsu index


def copy_export(export, folder):
    folder.mkdir()
    target = folder / "c.bgen"
    shutil.copyfile(export.bgen, target)
    return target


def variant_rows(bgen):
    with sqlite3.connect(f"{bgen}.bgi") as db:
        rows = db.execute("SELECT * FROM Variant ORDER BY file_start_position").fetchall()
    db.close()
    return rows


@pytest.mark.parametrize("name", ["z8", "s16"])
def test_index_answers_regions_as_the_reference_index(exports, tmp_path, capsys, name):
    export = exports(name)
    ours, reference = copy_export(export, tmp_path / "ours"), copy_export(export, tmp_path / "reference")
    make_index(reference)
    before = time.time()
    assert main(["index", str(ours)]) == 0
    assert capsys.readouterr().out == f"wrote {ours}.bgi ({len(export.records)} variants)\n"
    assert variant_rows(ours) == variant_rows(reference)
    with sqlite3.connect(f"{ours}.bgi") as db:
        (filename, size, written, head, created), = db.execute("SELECT * FROM Metadata").fetchall()
    db.close()
    data = ours.read_bytes()
    assert (filename, size, written, head) == (str(ours), len(data), int(os.stat(ours).st_mtime), data[:1000])
    assert int(before) <= created <= time.time()
    for value in ["1:1000-3000", "2:1-99999", "1:1100-1100", "2:1000-5000", "3:1-99999"]:
        options = {**DOSAGE, "return_variants": True, "variants": region(value)}
        got = kiln.read_dense("bgen", {"bgen": str(ours)}, options)
        expected = kiln.read_dense("bgen", {"bgen": str(reference)}, options)
        np.testing.assert_array_equal(got["values"], expected["values"])
        assert pa.table(got["variants"]).equals(pa.table(expected["variants"]))
        # only the region's rows were visited: the index answered
        assert got["diagnostics"] == expected["diagnostics"]
        assert got["diagnostics"]["candidate_variants"] == got["diagnostics"]["retained_variants"]


def test_index_replaces_an_older_index_and_refuses_the_data_file(exports, tmp_path, capsys):
    bgen = copy_export(exports("z8"), tmp_path / "d")
    index = tmp_path / "d" / "c.bgen.bgi"
    index.write_text("an older index")
    assert main(["index", str(bgen)]) == 0
    assert len(variant_rows(bgen)) == 60
    index.unlink()
    index.symlink_to(bgen)
    data = bgen.read_bytes()
    assert main(["index", str(bgen)]) == 1
    assert f"refusing to write {index}: it is the BGEN file {bgen}" in capsys.readouterr().err
    assert bgen.read_bytes() == data and index.is_symlink()
    assert sorted(os.listdir(tmp_path / "d")) == ["c.bgen", "c.bgen.bgi"]


@pytest.mark.parametrize(("edit", "message"), [
    (lambda data: data + b"xyz", "holds 3 bytes after its last variant block"),
    (lambda data: data[:-10], "failed to fill whole buffer"),
], ids=["trailing_bytes", "truncated"])
def test_index_of_a_damaged_file_writes_nothing(exports, tmp_path, capsys, edit, message):
    bgen = copy_export(exports("z8"), tmp_path / "d")
    bgen.write_bytes(edit(bgen.read_bytes()))
    assert main(["index", str(bgen)]) == 1
    err = capsys.readouterr().err
    assert err.startswith("tamsu: error: ") and str(bgen) in err and message in err
    assert os.listdir(tmp_path / "d") == ["c.bgen"]


def test_to_dask_scans_the_records_only_without_an_index(exports, tmp_path, monkeypatch):
    bgen = copy_export(exports("z8"), tmp_path / "d")
    shutil.copyfile(exports("z8").sample, tmp_path / "d" / "c.sample")
    calls = []
    scan = kiln.bgen_records
    monkeypatch.setattr(kiln, "bgen_records", lambda members: calls.append(members) or scan(members))
    unindexed = tamsu.open(bgen)
    by_offsets = unindexed.to_dask(chunk_variants=16)
    assert len(calls) == 1 and by_offsets.chunks[1] == (16, 16, 16, 12)
    assert main(["index", str(bgen)]) == 0
    calls.clear()
    indexed = tamsu.open(bgen)
    by_region = indexed.to_dask(chunk_variants=16)
    assert not calls
    # the source opened before the index now chunks by region, under another name
    assert unindexed.to_dask(chunk_variants=16).name != by_offsets.name
    expected = indexed.read().values
    np.testing.assert_array_equal(by_region.compute(scheduler="sync"), expected)
    np.testing.assert_array_equal(by_offsets.compute(scheduler="sync"), expected)
