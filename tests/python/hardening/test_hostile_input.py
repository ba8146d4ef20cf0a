"""Inputs that are not what their names say, or that are built to hurt: special files,
decompression bombs, compressed files under plain names, and engine errors carried
across a process boundary."""

from __future__ import annotations

import concurrent.futures
import gzip
import json
import os
import pathlib
import pickle
import shutil
import subprocess
import sys
import threading

import numpy as np
import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

import hardening_support as hs  # noqa: E402
import tamsu  # noqa: E402
import tamsu._kiln as kiln  # noqa: E402

OPTIONS = {"dosage": "hardcall", "missing": "nan"}


def options_for(fmt: str) -> dict:
    return {**OPTIONS, "dosage": "dosage"} if fmt == "bgen" else OPTIONS


@pytest.fixture(scope="module")
def sources(tmp_path_factory):
    return hs.build_sources(tmp_path_factory.mktemp("sources"))


# ------------------------------------------------------------------- special files


@pytest.mark.parametrize("source_name, member, kind", [
    ("plink1", "bed", "fifo"),
    ("plink1", "bim", "/dev/zero"),
    ("plink1", "fam", "/dev/zero"),
    ("plink2", "pvar", "/dev/zero"),
    ("vcf", "vcf", "/dev/zero"),
    ("vcf", "vcf", "fifo"),
    ("bgen", "bgen", "directory"),
])
def test_a_member_that_is_not_a_regular_file_is_refused_at_once(sources, tmp_path, source_name, member, kind):
    source = sources[source_name]
    if kind == "fifo":
        special = tmp_path / f"x.{member}"
        os.mkfifo(special)
        expected = "named pipe"
    elif kind == "directory":
        special = tmp_path / f"x.{member}"
        special.mkdir()
        expected = "directory"
    else:
        special = pathlib.Path(kind)
        expected = "character device"
    outcome: dict[str, BaseException] = {}

    def read() -> None:
        try:
            kiln.read_dense(source.fmt, {**source.members, member: str(special)}, options_for(source.fmt))
        except BaseException as error:  # noqa: BLE001 - the outcome is inspected below
            outcome["error"] = error

    # A FIFO with no writer must not hold the read: the thread has to end on its own.
    thread = threading.Thread(target=read, daemon=True)
    thread.start()
    thread.join(timeout=30)
    if thread.is_alive():
        with open(special, "wb"):  # unblock the reader so the process can exit
            pass
        pytest.fail(f"reading {kind} as .{member} blocked")
    error = outcome.get("error")
    assert isinstance(error, kiln.KilnInvalidSourceError), error
    assert str(special) in str(error) and f"not a regular file but a {expected}" in str(error).replace("an ", "a ")


# ------------------------------------------------------------- bounded memory on bombs

BOMB_LINE = 300 << 20  # one line longer than the line limit, from a few hundred KB on disk
MEMORY_CHILD = """
import json, resource, sys
import tamsu._kiln as kiln
fmt, members = sys.argv[1], json.loads(sys.argv[2])
with open("/proc/self/status") as status:
    mapped = next(int(line.split()[1]) for line in status if line.startswith("VmSize:")) * 1024
limit = mapped + (1 << 30)
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
try:
    kiln.read_dense(fmt, members, {"dosage": "hardcall", "missing": "nan"})
    raised = None
except BaseException as error:
    raised = type(error).__name__ + ": " + str(error)
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
print(json.dumps({"raised": raised, "peak": peak}))
"""


def write_bomb(path: pathlib.Path, head: bytes, compressor: list[str]) -> None:
    """`head`, then one line of BOMB_LINE bytes, compressed by streaming through the tool."""
    with open(path, "wb") as out:
        process = subprocess.Popen(compressor, stdin=subprocess.PIPE, stdout=out)
        assert process.stdin is not None
        process.stdin.write(head)
        chunk = b"A" * (1 << 20)
        for _ in range(BOMB_LINE >> 20):
            process.stdin.write(chunk)
        process.stdin.write(b"\n")
        process.stdin.close()
        assert process.wait() == 0


@pytest.mark.parametrize("source_name, member, name, head, compressor", [
    ("plink2_zst", "pvar", "bomb.pvar.zst", b"#CHROM\tPOS\tID\tREF\tALT\n1\t", ["zstd", "-q", "-c"]),
    ("vcf_tbi", "vcf", "bomb.vcf.gz", b"##fileformat=VCFv4.2\n##x=", ["bgzip", "-c"]),
    ("vcf_tbi", "vcf", "bomb2.vcf.gz", None, ["gzip", "-c"]),
])
def test_a_decompression_bomb_fails_in_bounded_memory(sources, tmp_path, source_name, member, name, head,
                                                      compressor):
    source = sources[source_name]
    if head is None:  # a record line of the bomb's length after a real header
        header = b"".join(line for line in gzip.open(source.members["vcf"]) if line.startswith(b"#"))
        head = header + b"1\t1\tv\tA\tG\t.\t.\t."
    bomb = tmp_path / name
    write_bomb(bomb, head, compressor)
    assert bomb.stat().st_size < 1 << 20
    members = {**source.members, member: str(bomb)}
    done = subprocess.run([sys.executable, "-c", MEMORY_CHILD, source.fmt, json.dumps(members)],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    result = json.loads(done.stdout)
    assert result["raised"].startswith("KilnInvalidSourceError"), result
    assert str(bomb) in result["raised"] and f"is longer than {256 << 20} bytes" in result["raised"]
    # The longest line is held once, plus the buffer it grew from; the sanitizers' shadow
    # memory and quarantine roughly double what the same allocations cost.
    bound = 700 << 20
    if "asan" in os.environ.get("LD_PRELOAD", ""):
        bound *= 2
    assert result["peak"] < bound, result


def test_memory_error_names_the_source_and_the_size(tmp_path):
    """A read whose output cannot be held raises MemoryError saying what and how large."""
    samples, variants = 100_000, 2_000_000
    base = tmp_path / "big"
    with open(f"{base}.bed", "wb") as bed:
        bed.write(b"\x6c\x1b\x01")
    os.truncate(f"{base}.bed", 3 + (samples + 3) // 4 * variants)
    pathlib.Path(f"{base}.fam").write_text("".join(f"f s{i} 0 0 0 -9\n" for i in range(samples)))
    pathlib.Path(f"{base}.bim").write_text("".join(f"1\tv{i}\t0\t{i + 1}\tA\tG\n" for i in range(variants)))
    members = {e: f"{base}.{e}" for e in ("bed", "bim", "fam")}
    child = MEMORY_CHILD.replace("(1 << 30)", "(3 << 30)")
    done = subprocess.run([sys.executable, "-c", child, "plink1", json.dumps(members)],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    raised = json.loads(done.stdout)["raised"]
    expected = f"MemoryError: out of memory while reading plink1 source {base}.bed: a buffer of "
    assert raised.startswith(expected) and raised.endswith(" bytes could not be allocated"), raised


# ------------------------------------------------------------------ content over names


def recompress(source: pathlib.Path, target: pathlib.Path, how: str) -> None:
    if how == "plain":
        with gzip.open(source) as data, open(target, "wb") as out:
            shutil.copyfileobj(data, out)
    elif how == "gzip":
        with gzip.open(source) as data, gzip.open(target, "wb") as out:
            shutil.copyfileobj(data, out)
    else:  # the BGZF file as it is
        shutil.copyfile(source, target)


@pytest.mark.parametrize("name, how, fmt", [
    ("x.vcf", "bgzf", "vcf"),
    ("V.VCF.GZ", "bgzf", "vcf"),
    ("x.VCF.BGZ", "bgzf", "vcf"),
    ("x.vcf", "gzip", "vcf"),
    ("plain.vcf.gz", "plain", "vcf"),
    ("x.vcf.gz", "bcf", "vcf"),
    ("b.vcf", "bcf", "bcf"),
])
def test_content_decides_over_the_name(sources, tmp_path, name, how, fmt):
    reference = hs.matrix(kiln.read_dense("vcf", sources["vcf"].members, OPTIONS))
    original = pathlib.Path(sources["bcf" if how == "bcf" else "vcf_tbi"].members["bcf" if how == "bcf" else "vcf"])
    target = tmp_path / name
    recompress(original, target, "bgzf" if how == "bcf" else how)
    whole = hs.matrix(kiln.read_dense(fmt, {fmt: str(target)}, OPTIONS))
    np.testing.assert_array_equal(whole, reference)
    np.testing.assert_array_equal(np.concatenate(list(_blocks(fmt, target)), axis=1), reference)


def _blocks(fmt: str, path: pathlib.Path):
    reader = kiln._BlockReader(fmt, {fmt: str(path)}, "geno", False, OPTIONS, 7)
    while (block := reader.next_block()) is not None:
        yield hs.matrix(block)


# ---------------------------------------------------------- errors across processes


def _read_missing(path: str) -> None:
    kiln.read_dense("plink1", {"bed": path, "bim": path, "fam": path}, OPTIONS)


@pytest.mark.parametrize("cls", [getattr(kiln, name) for name in (
    "KilnInvalidSourceError", "KilnUnsupportedRepresentationError", "KilnInvalidOptionError",
    "KilnMissingDataError", "KilnSampleFilterError", "KilnInternalError")])
def test_engine_errors_survive_pickling(cls):
    copy = pickle.loads(pickle.dumps(cls("what went wrong")))
    assert type(copy) is cls and copy.args == ("what went wrong",)
    assert isinstance(copy, tamsu.ERRORS)


def test_an_engine_error_from_a_worker_process_keeps_class_and_message(tmp_path):
    missing = str(tmp_path / "absent.bed")
    with concurrent.futures.ProcessPoolExecutor(1) as pool:
        with pytest.raises(tamsu.ERRORS) as info:
            pool.submit(_read_missing, missing).result(timeout=60)
    assert type(info.value) is kiln.KilnInvalidSourceError
    assert missing in str(info.value)
