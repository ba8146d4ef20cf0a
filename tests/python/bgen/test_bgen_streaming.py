"""Streaming BGEN sources block by block with _BlockReader, and reads in two threads."""

import threading
import time

import numpy as np
import pyarrow as pa
import pytest

import tamsu._kiln as kiln
from bgen_files import make_index, write_large_bgen


def predicate(name, **params):
    return {"op": "predicate", "name": name, "params": params}


OPTION_SETS = {
    "plain": {"missing": "nan"},
    "keep_list": {"samples": ["per30", "per2", "per11"], "missing": "nan"},
    "impute": {"missing": "impute"},
    "filter": {"variants": {"op": "or", "left": predicate("chrom", value="2"), "right": predicate("maf", min=0.3)},
               "missing": "nan"},
    "region": {"variants": predicate("region", value="1:2000-4500"), "missing": "nan"},
    "metadata": {"missing": "nan", "return_samples": True, "return_variants": True},
}


def stream(members, options, block_size, kind="geno"):
    reader = kiln._BlockReader("bgen", members, kind, False, {"dosage": "dosage", **options}, block_size)
    blocks = []
    while (block := reader.next_block()) is not None:
        blocks.append(block)
    for _ in range(2):
        assert reader.next_block() is None
    return blocks


def columns(block, variant_major=False):
    rows, cols = block["shape"]
    values = block["values"].reshape((cols, rows) if variant_major else (rows, cols))
    return values.T if variant_major else values


@pytest.fixture(scope="module")
def indexed(exports, tmp_path_factory):
    """The zstd export with a .bgi index beside it."""
    export = exports("s8")
    path = tmp_path_factory.mktemp("stream") / "indexed.bgen"
    path.write_bytes(export.bgen.read_bytes())
    make_index(path)
    return {"bgen": str(path)}


@pytest.mark.parametrize("block_size", [1, 7, 64])
@pytest.mark.parametrize("option_set", list(OPTION_SETS))
def test_blocks_concatenate_to_the_whole_read(indexed, option_set, block_size):
    options = OPTION_SETS[option_set]
    whole = kiln.read_dense("bgen", indexed, {"dosage": "dosage", **options})
    blocks = stream(indexed, options, block_size)
    widths = [block["shape"][1] for block in blocks]
    assert all(w == block_size for w in widths[:-1]) and 1 <= widths[-1] <= block_size
    assert sum(widths) == whole["shape"][1]
    np.testing.assert_array_equal(np.concatenate([columns(b) for b in blocks], axis=1), columns(whole))
    candidates = [b["diagnostics"]["candidate_variants"] for b in blocks]
    assert candidates == sorted(candidates)
    assert [b["diagnostics"]["retained_variants"] for b in blocks] == widths
    for key in ("candidate_variants", "dropped_metadata_variants", "dropped_genotype_variants",
                "requested_samples", "retained_samples"):
        assert blocks[-1]["diagnostics"][key] == whole["diagnostics"][key], key
    if options.get("return_variants"):
        ids = sum((pa.table(b["variants"]).column("id").to_pylist() for b in blocks), [])
        assert ids == pa.table(whole["variants"]).column("id").to_pylist()
        assert all(pa.table(b["samples"]).num_rows == 37 for b in blocks)


def test_haplotype_blocks_concatenate_to_the_whole_read(phased):
    unphased_ids = [r.id for r in phased.records if not r.phased]
    options = {"missing": "nan", "return_samples": True,
               "variants": {"op": "not", "expr": predicate("id_in", values=unphased_ids)}}
    whole = kiln.read_haplotypes_dense("bgen", phased.members, {"dosage": "dosage", **options})
    blocks = stream(phased.members, options, 6, kind="haplo")
    assert all(b["values_layout"] == "variant_major" for b in blocks)
    np.testing.assert_array_equal(np.concatenate([columns(b, True) for b in blocks], axis=1),
                                  columns(whole, True))
    assert all(pa.table(b["samples"]).num_rows == 2 * len(phased.iids) for b in blocks)


def test_two_threads_read_at_the_same_time(tmp_path_factory):
    directory = tmp_path_factory.mktemp("threads")
    sources = [{"bgen": str(write_large_bgen(directory / f"t{s}.bgen", 2000, 6000, s))} for s in (1, 2)]
    spans = {}
    ticks = []

    def read(i):
        start = time.perf_counter()
        for _ in range(3):
            kiln.read_dense("bgen", sources[i], {"dosage": "dosage"})
        spans[i] = (start, time.perf_counter())

    threads = [threading.Thread(target=read, args=(i,)) for i in (0, 1)]
    for thread in threads:
        thread.start()
    while any(thread.is_alive() for thread in threads):
        ticks.append(time.perf_counter())  # only runs while the readers let go of the lock
        time.sleep(0.0005)
    for thread in threads:
        thread.join()
    (s0, e0), (s1, e1) = spans[0], spans[1]
    assert max(s0, s1) < min(e0, e1), "the reads did not overlap"
    assert sum(1 for t in ticks if max(s0, s1) < t < min(e0, e1)) >= 2
