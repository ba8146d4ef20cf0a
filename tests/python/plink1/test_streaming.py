"""Streaming PLINK 1 sources block by block with _BlockReader."""

import gc
import os
import threading

import numpy as np
import pyarrow as pa
import pytest

import tamsu._kiln as kiln


def predicate(name, **params):
    return {"op": "predicate", "name": name, "params": params}


OPTION_SETS = {
    "plain": {"missing": "nan"},
    "keep_list": {"samples": ["per30", "per2", "per11"], "missing": "impute"},
    "filter": {
        "variants": {"op": "or", "left": predicate("chrom", value="2"), "right": predicate("maf", min=0.3)},
        "missing": "nan",
    },
    "metadata": {"missing": "nan", "return_samples": True, "return_variants": True},
}


def stream(source, sparse, options, block_size, kind="geno"):
    reader = kiln._BlockReader("plink1", source.members, kind, sparse, {"dosage": "hardcall", **options}, block_size)
    blocks = []
    while (block := reader.next_block()) is not None:
        blocks.append(block)
    for _ in range(2):
        assert reader.next_block() is None
    return blocks


def dense_columns(block):
    return block["values"].reshape(block["shape"])


def sparse_columns(block):
    rows, cols = block["shape"]
    matrix = np.zeros((rows, cols), np.float32)
    for c in range(cols):
        start, end = block["indptr"][c], block["indptr"][c + 1]
        matrix[block["indices"][start:end], c] = block["data"][start:end]
    return matrix


def whole_read(source, sparse, options):
    read = kiln.read_sparse if sparse else kiln.read_dense
    return read("plink1", source.members, {"dosage": "hardcall", **options})


@pytest.mark.parametrize("block_size", [1, 2, 64, 10_000])
@pytest.mark.parametrize("option_set", list(OPTION_SETS))
def test_dense_blocks_concatenate_to_the_whole_read(fileset, option_set, block_size):
    options = OPTION_SETS[option_set]
    whole = whole_read(fileset, False, options)
    blocks = stream(fileset, False, options, block_size)
    widths = [block["shape"][1] for block in blocks]
    assert all(1 <= w <= block_size for w in widths)
    assert all(w == block_size for w in widths[:-1])
    assert sum(widths) == whole["shape"][1]
    np.testing.assert_array_equal(
        np.concatenate([dense_columns(b) for b in blocks], axis=1), dense_columns(whole)
    )
    candidates = [b["diagnostics"]["candidate_variants"] for b in blocks]
    assert candidates == sorted(candidates)
    assert [b["diagnostics"]["retained_variants"] for b in blocks] == widths
    last, final = blocks[-1]["diagnostics"], whole["diagnostics"]
    for key in ("candidate_variants", "dropped_metadata_variants", "dropped_genotype_variants",
                "requested_samples", "retained_samples"):
        assert last[key] == final[key], key
    if options.get("return_variants"):
        ids = sum((pa.table(b["variants"]).column("id").to_pylist() for b in blocks), [])
        assert ids == pa.table(whole["variants"]).column("id").to_pylist()
        assert all(pa.table(b["samples"]).num_rows == 37 for b in blocks)
    else:
        assert all("variants" not in b and "samples" not in b for b in blocks)


@pytest.mark.parametrize("block_size", [1, 7, 64, 1000])
def test_sparse_blocks_concatenate_to_the_whole_read(complete_fileset, block_size):
    options = {"return_variants": True}
    whole = whole_read(complete_fileset, True, options)
    blocks = stream(complete_fileset, True, options, block_size)
    np.testing.assert_array_equal(
        np.concatenate([sparse_columns(b) for b in blocks], axis=1), sparse_columns(whole)
    )
    a1 = sum((pa.table(b["variants"]).column("a1").to_pylist() for b in blocks), [])
    assert a1 == pa.table(whole["variants"]).column("a1").to_pylist()


def test_filter_that_never_passes_yields_nothing(fileset):
    contradiction = {"op": "and", "left": predicate("chrom", value="1"), "right": predicate("chrom", value="2")}
    assert stream(fileset, False, {"variants": contradiction, "missing": "nan"}, 10) == []


def test_block_errors_do_not_close_the_reader(fileset):
    reader = kiln._BlockReader("plink1", fileset.members, "geno", True, {"dosage": "hardcall"}, 50)
    with pytest.raises(kiln.KilnMissingDataError):
        reader.next_block()
    reader.close()
    assert reader.next_block() is None


def test_constructor_checks_in_order(fileset, tmp_path):
    absent = {ext: str(tmp_path / f"absent.{ext}") for ext in ("bed", "bim", "fam")}
    hardcall = {"dosage": "hardcall"}
    with pytest.raises(TypeError):
        kiln._BlockReader("plink1", absent, "geno", 1, hardcall, 5)
    with pytest.raises(TypeError):
        kiln._BlockReader("plink1", absent, "geno", False, hardcall, 5.0)
    with pytest.raises(OverflowError):
        kiln._BlockReader("plink1", absent, "geno", False, hardcall, -1)
    with pytest.raises(ValueError, match="unsupported source format: PLINK1"):
        kiln._BlockReader("PLINK1", absent, "genotype", False, {}, 5)
    with pytest.raises(ValueError, match="missing source member: bed"):
        kiln._BlockReader("plink1", {}, "genotype", False, {}, 5)
    # The kind is checked after the source and before the options.
    with pytest.raises(kiln.KilnUnsupportedRepresentationError) as info:
        kiln._BlockReader("plink1", absent, "genotype", False, {}, 5)
    assert info.value.args == ("unsupported genotype kind: genotype",)
    with pytest.raises(KeyError):
        kiln._BlockReader("plink1", absent, "geno", False, {}, 5)
    # Block size and the support table are checked before any file is opened.
    with pytest.raises(kiln.KilnInternalError) as info:
        kiln._BlockReader("plink1", absent, "geno", False, hardcall, 0)
    assert info.value.args == ("block size must be greater than zero",)
    with pytest.raises(kiln.KilnUnsupportedRepresentationError, match="unsupported haplotype format: plink1"):
        kiln._BlockReader("plink1", absent, "haplo", False, hardcall, 5)
    with pytest.raises(kiln.KilnUnsupportedRepresentationError, match="bgen sparse genotype"):
        kiln._BlockReader("bgen", {"bgen": "absent.bgen"}, "geno", True, {"dosage": "dosage"}, 5)
    with pytest.raises(kiln.KilnInvalidSourceError, match="No such file or directory"):
        kiln._BlockReader("plink1", absent, "geno", False, hardcall, 5)
    # Block reads have no window: the option is accepted and ignored.
    windowed = {**hardcall, "missing": "nan", "variant_window": {"start": 3, "len": 1}}
    assert sum(b["shape"][1] for b in stream(fileset, False, windowed, 40)) == 150


def test_signatures():
    assert kiln._BlockReader.__text_signature__ == "(format, members, kind, sparse, options, block_size)"
    assert kiln._BlockReader.next_block.__text_signature__ == "($self)"
    assert kiln._BlockReader.close.__text_signature__ == "($self)"
    assert kiln._BlockReader.__module__ == "tamsu._kiln"


def open_fds():
    return set(os.listdir("/proc/self/fd"))


def test_close_releases_files_and_is_idempotent(fileset):
    before = open_fds()
    reader = kiln._BlockReader("plink1", fileset.members, "geno", False, {"dosage": "hardcall", "missing": "nan"}, 10)
    assert len(open_fds() - before) == 2  # the .bed and the .bim stay open
    assert reader.next_block()["shape"] == (37, 10)
    reader.close()
    assert open_fds() == before
    reader.close()
    assert reader.next_block() is None

    collected = kiln._BlockReader("plink1", fileset.members, "geno", False, {"dosage": "hardcall", "missing": "nan"}, 10)
    collected.next_block()
    del collected
    gc.collect()
    assert open_fds() == before


@pytest.mark.concurrency
def test_threads_share_one_reader_without_duplicates(fileset, complete_fileset):
    reader = kiln._BlockReader("plink1", fileset.members, "geno", False,
                               {"dosage": "hardcall", "missing": "nan", "return_variants": True}, 3)
    taken = {0: [], 1: []}
    other = {}

    def drain(slot):
        while (block := reader.next_block()) is not None:
            taken[slot].append(block)

    def unrelated():
        other["shape"] = kiln.read_dense("plink1", complete_fileset.members, {"dosage": "hardcall"})["shape"]

    threads = [threading.Thread(target=drain, args=(i,)) for i in (0, 1)]
    threads.append(threading.Thread(target=unrelated))
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert other["shape"] == (33, 40)
    blocks = taken[0] + taken[1]
    first_ids = [pa.table(b["variants"]).column("id")[0].as_py() for b in blocks]
    assert len(set(first_ids)) == len(blocks) == 50  # 150 variants in blocks of 3
    # Each thread's blocks come in stream order.
    index = {row[1]: i for i, row in enumerate(fileset.bim)}
    for slot in (0, 1):
        starts = [index[pa.table(b["variants"]).column("id")[0].as_py()] for b in taken[slot]]
        assert starts == sorted(starts)
    by_start = sorted(blocks, key=lambda b: index[pa.table(b["variants"]).column("id")[0].as_py()])
    whole = kiln.read_dense("plink1", fileset.members, {"dosage": "hardcall", "missing": "nan"})
    np.testing.assert_array_equal(
        np.concatenate([dense_columns(b) for b in by_start], axis=1), dense_columns(whole)
    )
