"""Ctrl-C stops a long read: a whole read or a block raises KeyboardInterrupt soon after
SIGINT reaches the main thread, and leaves no file descriptor, thread or memory behind."""

from __future__ import annotations

import os
import pathlib
import signal
import subprocess
import threading
import time

import pytest

import hardening_support as hs
import tamsu._kiln as kiln

SAMPLES, VARIANTS = 20_000, 1_000_000
HARDCALL = {"dosage": "hardcall", "missing": "nan"}
# Every call of the file is 2, so no variant has a minor allele: the first filter keeps
# nothing (the walk decodes every record and keeps none), the second keeps everything.
NOTHING = {"op": "predicate", "name": "maf", "params": {"min": 0.01}}
EVERYTHING = {"op": "predicate", "name": "mac", "params": {"max": 0}}

READS = {
    "whole read keeping nothing": lambda m: kiln.read_dense("plink1", m, {**HARDCALL, "variants": NOTHING}),
    "whole read keeping everything": lambda m: kiln.read_dense(
        "plink1", m, {**HARDCALL, "dtype": "int8", "variants": EVERYTHING}),
    # no filter: the read is divided among threads, the caller's included
    "whole read divided among threads": lambda m: kiln.read_dense(
        "plink1", m, {**HARDCALL, "dtype": "int8", "threads": 2,
                      "variant_window": {"start": 0, "len": 300_000}}),
    # text VCF: the caller's thread reads the lines, workers decode them
    "text VCF whole read decoded on threads": lambda m: kiln.read_dense(
        "vcf", {"vcf": m["vcf"]}, {**HARDCALL, "dtype": "int8", "threads": 3}),
    "block striped among threads": lambda m: kiln._BlockReader(
        "plink1", m, "geno", False, {**HARDCALL, "dtype": "int8", "threads": 2}, 100_000).next_block(),
    "block": lambda m: kiln._BlockReader("plink1", m, "geno", False, {**HARDCALL, "variants": NOTHING},
                                         1000).next_block(),
}
SIGNAL_AFTER = 0.3
# the poll runs every 100 ms; the rest is slack for a loaded machine
STOPS_WITHIN = 0.6


@pytest.fixture(scope="module")
def members(tmp_path_factory):
    """A .bed of 20,000 x 1,000,000 zero bytes (a sparse file: no disk, no generation
    time) that takes many seconds to walk, and a long BGZF VCF."""
    directory = tmp_path_factory.mktemp("interrupt")
    members = hs.write_zero_bed(directory / "long", SAMPLES, VARIANTS)
    return {**members, "vcf": str(write_long_vcf(directory))}


def bgzf(path: pathlib.Path, text: str) -> bytes:
    """`text` as BGZF blocks, without the end-of-file block."""
    path.write_text(text)
    subprocess.run(["bgzip", "-f", str(path)], check=True)
    return pathlib.Path(f"{path}.gz").read_bytes()[:-28]


def write_long_vcf(directory: pathlib.Path, samples: int = 2000, blocks: int = 100_000) -> pathlib.Path:
    """A VCF.gz of 800,000 records (6 GB of text) in 20 MB: one BGZF block of eight
    records, written again and again (BGZF blocks stand alone)."""
    names = "\t".join(f"S{i}" for i in range(samples))
    header = ("##fileformat=VCFv4.2\n##contig=<ID=1>\n"
              '##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">\n'
              f"#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\t{names}\n")
    record = "1\t100\t.\tA\tG\t.\t.\t.\tGT" + "\t0/1" * samples + "\n"
    head, block = bgzf(directory / "head.vcf", header), bgzf(directory / "block.vcf", record * 8)
    path = directory / "long.vcf.gz"
    with open(path, "wb") as out:
        out.write(head)
        for _ in range(blocks):
            out.write(block)
        out.write(pathlib.Path(f"{directory / 'head.vcf'}.gz").read_bytes()[-28:])
    return path


def interrupted_read(read, members) -> float:
    """Seconds from SIGINT to KeyboardInterrupt out of `read`. The signal is sent from
    another thread; if the read ended before it, the interrupt lands outside the
    `raises` block and the test fails."""
    timer = threading.Timer(SIGNAL_AFTER, os.kill, (os.getpid(), signal.SIGINT))
    start = time.monotonic()
    timer.start()
    with pytest.raises(KeyboardInterrupt):
        read(members)
    stopped = time.monotonic() - start - SIGNAL_AFTER
    timer.join()
    return stopped


@pytest.mark.concurrency
@pytest.mark.parametrize("kind", READS)
def test_ctrl_c_stops_a_long_read(members, kind):
    read = READS[kind]
    interrupted_read(read, members)  # the first use settles lazily made state
    fds, threads, rss = hs.open_fd_count(), threading.active_count(), hs.rss_bytes()
    for _ in range(3):
        stopped = interrupted_read(read, members)
        assert stopped < STOPS_WITHIN, f"the read went on {stopped:.2f} s after SIGINT"
    assert hs.open_fd_count() == fds
    assert threading.active_count() == threads
    # the sanitizers' quarantine keeps freed memory mapped for a while; one released
    # output of up to 128 MiB is kept, touched, for the next read of its size (a read
    # stopped at another point leaves a spare of another size)
    bound = (64 << 20) + (128 << 20) + ((384 << 20) if "asan" in os.environ.get("LD_PRELOAD", "") else 0)
    assert hs.rss_bytes() - rss < bound


@pytest.mark.concurrency
def test_a_read_on_another_thread_goes_on_to_its_end(members):
    # Signal handlers run on the main thread only: SIGINT there stops no read elsewhere.
    outcome = {}

    def read():
        try:
            outcome["shape"] = READS["whole read keeping nothing"](members)["shape"]
        except BaseException as error:  # noqa: BLE001 - whatever ended the read is the answer
            outcome["error"] = error

    worker = threading.Thread(target=read)
    worker.start()
    with pytest.raises(KeyboardInterrupt):
        time.sleep(SIGNAL_AFTER)
        os.kill(os.getpid(), signal.SIGINT)
        time.sleep(5)  # the handler raises here
    worker.join()
    assert outcome == {"shape": (SAMPLES, 0)}
