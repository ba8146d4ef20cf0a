"""Malformed text VCF input: every error with its class and exact message, no leaked
descriptors, and concurrent reads that overlap in time."""

import gzip
import os
import shutil
import threading
import time

import pyarrow as pa
import pytest

import tamsu._kiln as kiln
from vcf_fixtures import header, run

HARDCALL = {"dosage": "hardcall", "missing": "nan"}
DOSAGE = {"dosage": "dosage", "missing": "nan"}
GOOD = "1\t5\trs5\tA\tG\t.\t.\t.\tGT:DS\t0/1:1\t1|1:2\n"


def open_fd_count():
    return len(os.listdir("/proc/self/fd"))


@pytest.fixture
def no_leaks():
    before = open_fd_count()
    yield
    assert open_fd_count() == before, "a failed read left a file open"


def record(pos="5", vid="x", ref="A", alt="G", qual=".", fmt="GT:DS", calls=("0/1:1", "1|1:2"), chrom="1"):
    return "\t".join([chrom, pos, vid, ref, alt, qual, ".", ".", fmt, *calls]) + "\n"


def read_geno(members):
    return kiln.read_dense("vcf", members, HARDCALL)


def read_dosage(members):
    return kiln.read_dense("vcf", members, DOSAGE)


def read_haplo(members):
    return kiln.read_haplotypes_dense("vcf", members, HARDCALL)


def read_meta(members):
    return kiln.read_metadata("vcf", members)


def stream_geno(members):
    reader = kiln._BlockReader("vcf", members, "geno", False, HARDCALL, 2)
    while reader.next_block() is not None:
        pass


INVALID = kiln.KilnInvalidSourceError
UNSUPPORTED = kiln.KilnUnsupportedRepresentationError
HEADER = header(["a", "b"])

# case id, file bytes, read, exception class, message ({path} is the file)
CASES = [
    # header
    ("empty_file", "", read_meta, INVALID, "invalid source {path}: vcf header is missing #CHROM line"),
    ("meta_lines_only", "##fileformat=VCFv4.2\n", read_geno, INVALID,
     "invalid source {path}: vcf header is missing #CHROM line"),
    ("record_before_chrom", "##x\n" + GOOD, read_geno, INVALID,
     "invalid source {path}: vcf header is missing #CHROM line before records"),
    ("single_hash_line", "#comment\n" + HEADER, read_meta, INVALID,
     "invalid source {path}: vcf header is missing #CHROM line before records"),
    ("non_utf8_header", b"##x=\xff\n" + HEADER.encode(), read_meta, INVALID,
     "invalid source {path}: text VCF header read error: stream did not contain valid UTF-8"),
    ("fixed_columns", "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\n", read_meta, INVALID,
     "invalid source <vcf header>: vcf #CHROM header does not have the required fixed columns"),
    ("samples_without_format", "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tS1\n", read_meta, INVALID,
     "invalid source <vcf header>: vcf #CHROM header has sample columns without FORMAT"),
    # records
    ("short_record", HEADER + "1\t5\tx\tA\n", read_geno, INVALID,
     "invalid source {path}: text VCF record error: record has fewer than 8 tab-separated columns"),
    ("non_utf8_chrom", HEADER.encode() + b"\xfe" + record().encode(), read_meta, INVALID,
     "invalid source {path}: text VCF record error: stream did not contain valid UTF-8"),
    ("empty_chrom", HEADER + record(chrom=""), read_meta, INVALID,
     "invalid source {path}: vcf record is missing a chromosome id"),
    ("pos_dot", HEADER + record(pos="."), read_geno, INVALID, "invalid source {path}: vcf record position is missing"),
    ("pos_zero", HEADER + record(pos="0"), stream_geno, INVALID, "invalid source {path}: vcf record position is missing"),
    ("pos_text", HEADER + record(pos="5x"), read_geno, INVALID,
     "invalid source {path}: vcf position error: invalid digit found in string"),
    ("pos_empty", HEADER + record(pos=""), read_geno, INVALID,
     "invalid source {path}: vcf position error: cannot parse integer from empty string"),
    ("pos_too_large", HEADER + record(pos="4294967296"), read_geno, INVALID,
     "invalid source {path}: vcf record position is out of range"),
    ("alt_dot", HEADER + record(alt="."), read_meta, INVALID, "invalid source {path}: vcf record 1:5 has fewer than two alleles"),
    ("alt_first_empty", HEADER + record(alt=",G"), read_geno, INVALID,
     "invalid source {path}: vcf record 1:5 has fewer than two alleles"),
    ("qual_text", HEADER + record(qual="high"), read_geno, INVALID, "invalid source {path}: vcf qual error: invalid float literal"),
    ("multi_alt", HEADER + record(alt="G,T"), read_dosage, INVALID,
     "invalid source {path}: vcf dense reads require biallelic records; record 1:5 has multi-ALT alleles: "
     "multi-ALT records are not supported"),
    # GT
    ("no_gt", HEADER + record(fmt="DS", calls=("1", "2")), read_geno, INVALID,
     "invalid source {path}: vcf record 1:5 is missing FORMAT/GT"),
    ("haploid", HEADER + record(calls=("0:0", "1:1")), read_geno, INVALID,
     "invalid source {path}: vcf record 1:5 has unsupported GT: non-diploid GT"),
    ("triploid", HEADER + record(calls=("0/1/1:1", "1:1")), read_geno, INVALID,
     "invalid source {path}: vcf record 1:5 has unsupported GT: non-diploid GT"),
    ("second_alt", HEADER + record(calls=("0/2:1", "1/1:2")), read_geno, INVALID,
     "invalid source {path}: vcf record 1:5 has unsupported GT: multiallelic GT"),
    ("half_missing", HEADER + record(calls=("./1:1", "1/1:2")), read_geno, INVALID,
     "invalid source {path}: vcf record 1:5 has unsupported GT: expected diploid biallelic hardcall"),
    ("gt_piece_missing", HEADER + record(fmt="DS:GT", calls=("1", "2:1/1")), read_geno, INVALID,
     "invalid source {path}: vcf record 1:5 has unsupported GT: sample is missing GT value"),
    ("too_few_columns", HEADER + record(calls=("0/1:1",)), read_geno, INVALID,
     "invalid source {path}: vcf record 1:5 has unsupported GT: selected sample index is outside the record"),
    ("phased_multiallelic", HEADER + record(calls=("0|2:1", "1|1:2")), read_haplo, INVALID,
     "invalid source {path}: vcf record 1:5 has unsupported GT: expected diploid phased biallelic hardcall"),
    ("unphased_in_haplotypes", HEADER + record(calls=("0/1:1", "1|1:2")), read_haplo, UNSUPPORTED,
     "vcf record 1:5 has unsupported GT: contains an unphased GT separator in a retained haplotype variant"),
    # DS
    ("no_ds", HEADER + record(fmt="GT", calls=("0/1", "1/1")), read_dosage, UNSUPPORTED,
     "vcf dosage reads require FORMAT/DS values"),
    ("ds_two_values", HEADER + record(calls=("0/1:0.5,0.5", "1/1:2")), read_dosage, INVALID,
     "invalid source {path}: vcf record x has FORMAT/DS with multiple values for a sample; expected one"),
    ("ds_non_utf8", HEADER.encode() + record(calls=("0/1:\xff", "1/1:2")).encode("latin-1"), read_dosage, INVALID,
     "invalid source {path}: vcf record x has non-UTF8 FORMAT/DS value: \ufffd"),
    ("ds_text", HEADER + record(calls=("0/1:abc", "1/1:2")), read_dosage, INVALID,
     "invalid source {path}: vcf record x has invalid FORMAT/DS value abc: invalid float literal"),
    ("ds_above_two", HEADER + record(calls=("0/1:2.0001", "1/1:2")), read_dosage, INVALID,
     "invalid source {path}: vcf record x has invalid FORMAT/DS value 2.0001; expected finite value in [0, 2]"),
    ("ds_negative", HEADER + record(vid="rs1;rs2", calls=("0/1:-0.1", "1/1:2")), read_dosage, INVALID,
     "invalid source {path}: vcf record rs1 has invalid FORMAT/DS value -0.1; expected finite value in [0, 2]"),
    ("ds_nan", HEADER + record(vid=".", calls=("0/1:nan", "1/1:2")), read_dosage, INVALID,
     "invalid source {path}: vcf record . has invalid FORMAT/DS value NaN; expected finite value in [0, 2]"),
    ("ds_dropped", HEADER + record(calls=("0/1", "1/1:2")), read_dosage, INVALID,
     "invalid source {path}: vcf record x has unsupported FORMAT/DS: sample is missing DS value"),
]


@pytest.mark.parametrize(("case", "content", "read", "exc", "message"), CASES, ids=[c[0] for c in CASES])
def test_errors(tmp_path, no_leaks, case, content, read, exc, message):
    path = tmp_path / "bad.vcf"
    path.write_bytes(content if isinstance(content, bytes) else content.encode())
    for target in (path, tmp_path / "bad.vcf.gz"):
        if target != path:
            with open(path, "rb") as source, gzip.open(target, "wb") as out:
                shutil.copyfileobj(source, out)
        with pytest.raises(exc) as info:
            read({"vcf": str(target)})
        assert type(info.value) is exc
        assert info.value.args == (message.format(path=target),)


def test_files_that_cannot_be_read(tmp_path, vcf_set, no_leaks):
    missing = tmp_path / "absent.vcf.gz"
    with pytest.raises(INVALID) as info:
        read_geno({"vcf": str(missing)})
    assert info.value.args == (f"invalid source {missing}: vcf open error: No such file or directory",)

    # Content decides, not the name: a plain file named .vcf.gz is read as text, and
    # BGZF named .VCF.GZ as BGZF.
    fake = tmp_path / "plain.vcf.gz"
    shutil.copy(vcf_set.plain, fake)
    upper = tmp_path / "data.VCF.GZ"
    shutil.copy(vcf_set.bgzf, upper)
    expected = pa.table(read_meta({"vcf": str(vcf_set.plain)})["variants"]).num_rows
    assert [pa.table(read_meta({"vcf": str(path)})["variants"]).num_rows for path in (fake, upper)] == [expected] * 2

    region = {**HARDCALL, "variants": {"op": "predicate", "name": "region", "params": {"value": "1:1-100"}}}
    corrupt = tmp_path / "corrupt.vcf.gz"
    shutil.copy(vcf_set.bgzf, corrupt)
    with open(f"{corrupt}.tbi", "wb") as handle:
        handle.write(b"not an index at all")
    with pytest.raises(INVALID) as info:
        read_geno_with(corrupt, region)
    assert info.value.args[0].startswith(f"invalid source {corrupt}: vcf index read error: ")

    zero = {**HARDCALL, "variants": {"op": "predicate", "name": "region", "params": {"value": "1:0-100"}}}
    with pytest.raises(INVALID) as info:
        read_geno_with(vcf_set.bgzf, zero)
    assert info.value.args == ("invalid source <filter>: invalid region coordinates; expected 1-based start <= end",)


def read_geno_with(path, options):
    return kiln.read_dense("vcf", {"vcf": str(path)}, options)


# Where the cut falls: in the header, in a record, or inside BGZF's final empty block
# (whose own header is then cut short).
TRUNCATIONS = [
    ("bgzf", 100, "text VCF header read error: BGZF block is truncated or unreadable"),
    ("bgzf", 0.7, "text VCF record error: BGZF block is truncated or unreadable"),
    ("bgzf", -10, "text VCF record error: BGZF block is truncated or unreadable"),
    ("bgzf", -20, "text VCF record error: invalid BGZF block header"),
    ("gzip", 100, "text VCF header read error: gzip stream ends inside a member (truncated file)"),
    ("gzip", 0.7, "text VCF record error: gzip stream ends inside a member (truncated file)"),
    ("gzip", -3, "text VCF record error: gzip stream ends inside a member (truncated file)"),
]


@pytest.mark.parametrize(("kind", "cut", "message"), TRUNCATIONS)
def test_truncated_compressed_streams_fail(tmp_path, vcf_set, no_leaks, kind, cut, message):
    source = vcf_set.bgzf if kind == "bgzf" else vcf_set.gzip
    data = source.read_bytes()
    end = int(len(data) * cut) if isinstance(cut, float) else cut if cut > 0 else len(data) + cut
    target = tmp_path / f"cut_{source.name}"
    target.write_bytes(data[:end])
    for read in (read_geno, read_meta, stream_geno):
        with pytest.raises(INVALID) as info:
            read({"vcf": str(target)})
        assert info.value.args == (f"invalid source {target}: {message}",)


def test_bgzf_without_its_end_block_reads_when_every_record_is_complete(tmp_path, vcf_set):
    data = vcf_set.bgzf.read_bytes()
    assert data.endswith(bytes.fromhex("1f8b08040000000000ff0600424302001b0003000000000000000000"))
    target = tmp_path / "no_eof.vcf.gz"
    target.write_bytes(data[:-28])
    # Every record is complete, but the file does not end where BGZF ends: htslib
    # accepts it, as bgzip -d does.
    assert read_geno({"vcf": str(target)})["shape"][1] == 400


@pytest.mark.concurrency
def test_two_threads_read_two_files_at_once(tmp_path):
    # A read of these files takes milliseconds, so each thread reads its file again and
    # again for half a second. Readers that held the interpreter lock could not overlap,
    # and the main thread could tick only between their reads, not all along.
    samples = [f"s{i}" for i in range(400)]
    lines = "".join(
        f"1\t{p}\tr{p}\tA\tG\t.\t.\t.\tGT:DS" + "\t0/1:0.9876" * 400 + "\n" for p in range(1, 6001)
    )
    paths = []
    for name in ("one.vcf", "two.vcf"):
        path = tmp_path / name
        path.write_text(header(samples) + lines)
        paths.append(path)
    run(f"bgzip '{paths[1]}'")
    paths[1] = tmp_path / "two.vcf.gz"
    spans = {0: [], 1: []}
    ticks = []
    start = threading.Barrier(3)
    duration = 0.5

    def read(i):
        start.wait()
        deadline = time.perf_counter() + duration
        while time.perf_counter() < deadline:
            begin = time.perf_counter()
            kiln.read_dense("vcf", {"vcf": str(paths[i])}, DOSAGE)
            spans[i].append((begin, time.perf_counter()))

    threads = [threading.Thread(target=read, args=(i,)) for i in (0, 1)]
    for thread in threads:
        thread.start()
    start.wait()
    began = time.perf_counter()
    while any(thread.is_alive() for thread in threads):
        ticks.append(time.perf_counter())  # only runs while the readers let go of the lock
        time.sleep(0.0005)
    wall = time.perf_counter() - began
    for thread in threads:
        thread.join()
    overlaps = [(max(a0, a1), min(b0, b1)) for a0, b0 in spans[0] for a1, b1 in spans[1] if max(a0, a1) < min(b0, b1)]
    assert overlaps, "the reads did not overlap"
    assert sum(1 for t in ticks if any(low < t < high for low, high in overlaps)) >= 2
    # one tick per 5 ms at least; readers holding the lock would allow one per read or two
    assert len(ticks) >= wall / 0.005, f"{len(ticks)} ticks in {wall:.2f} s"
