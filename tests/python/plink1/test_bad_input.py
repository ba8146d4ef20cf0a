"""Malformed and missing PLINK 1 files: exact errors, no crash, no leaked file handles."""

import os
import shutil

import pytest

import tamsu._kiln as kiln
from memory_caps import address_space_bounded_if_overcommitting

HARDCALL = {"dosage": "hardcall", "missing": "nan"}


def open_fd_count():
    return len(os.listdir("/proc/self/fd"))


@pytest.fixture
def broken(tmp_path, complete_fileset):
    """A private copy of a valid fileset (33 samples, 40 variants) to damage."""
    for ext in ("bed", "bim", "fam"):
        shutil.copy(f"{complete_fileset.prefix}.{ext}", tmp_path / f"x.{ext}")
    members = {ext: str(tmp_path / f"x.{ext}") for ext in ("bed", "bim", "fam")}
    before = open_fd_count()
    yield members
    assert open_fd_count() == before, "a failed read left a file open"


def read_text(path):
    with open(path, "rb") as handle:
        return handle.read()


def write(path, data):
    with open(path, "wb") as handle:
        handle.write(data if isinstance(data, bytes) else data.encode())


def replace_line(path, index, text):
    lines = read_text(path).decode().splitlines()
    lines[index] = text
    write(path, "\n".join(lines) + "\n")


BED_CASES = [
    ("wrong_magic", b"\x6c\x00\x01", "invalid source {bed}: invalid bed magic bytes"),
    ("sample_major", b"\x6c\x1b\x00", "invalid source {bed}: sample-major bed mode is not supported"),
    ("bad_mode", b"\x6c\x1b\x02", "invalid source {bed}: invalid bed mode byte"),
    ("truncated", None, "invalid source {bed}: bed payload length 361 does not match 33 samples"),
]


@pytest.mark.parametrize(("damage", "header", "message"), BED_CASES, ids=[c[0] for c in BED_CASES])
def test_bed_content_errors(broken, damage, header, message):
    data = read_text(broken["bed"])
    write(broken["bed"], header + data[3:] if header else data[:361])
    for read in (kiln.read_dense, kiln.read_sparse):
        with pytest.raises(kiln.KilnInvalidSourceError) as info:
            read("plink1", broken, HARDCALL)
        assert info.value.args == (message.format(bed=broken["bed"]),)


@pytest.mark.parametrize("size", [0, 2])
def test_short_bed_is_a_read_error(broken, size):
    write(broken["bed"], read_text(broken["bed"])[:size])
    with pytest.raises(kiln.KilnInvalidSourceError) as info:
        kiln.read_dense("plink1", broken, HARDCALL)
    assert info.value.args == (f"failed to read source {broken['bed']}: failed to fill whole buffer",)


@pytest.mark.parametrize("member", ["bed", "bim", "fam"])
def test_missing_member_file(broken, member):
    os.remove(broken[member])
    with pytest.raises(kiln.KilnInvalidSourceError) as info:
        kiln.read_dense("plink1", broken, HARDCALL)
    assert info.value.args == (f"failed to read source {broken[member]}: No such file or directory",)


TEXT_CASES = [
    ("fam_five_columns", "fam", 4, "a b 0 0 1", "fam line 5 has fewer than 6 fields"),
    ("bim_five_columns", "bim", 2, "1 rsX 0 120 A", "bim line 3 has fewer than 6 fields"),
    ("bim_negative_pos", "bim", 0, "1 rsX 0 -1 A G", "bim line 1 has invalid position: invalid digit found in string"),
    ("bim_fractional_pos", "bim", 0, "1 rsX 0 1.5 A G", "bim line 1 has invalid position: invalid digit found in string"),
    ("bim_huge_pos", "bim", 0, "1 rsX 0 4294967296 A G", "bim line 1 has invalid position: number too large to fit in target type"),
    # The position is parsed before columns 5 and 6 are taken.
    ("bim_four_columns_bad_pos", "bim", 0, "1 rsX 0 x", "bim line 1 has invalid position: invalid digit found in string"),
]


@pytest.mark.parametrize(("name", "member", "line", "text", "message"), TEXT_CASES, ids=[c[0] for c in TEXT_CASES])
def test_text_table_errors(broken, name, member, line, text, message):
    replace_line(broken[member], line, text)
    with pytest.raises(kiln.KilnInvalidSourceError) as info:
        kiln.read_dense("plink1", broken, HARDCALL)
    assert info.value.args == (f"invalid source {broken[member]}: {message}",)


def test_blank_lines_count_in_line_numbers_and_extra_columns_are_ignored(broken):
    lines = read_text(broken["bim"]).decode().splitlines()
    lines[0] = lines[0] + "\textra\tcolumns"
    lines[1] = lines[1].replace("\t", "   ")
    write(broken["bim"], "\n\r\n" + "\r\n".join(lines) + "\r\n")
    assert kiln.read_dense("plink1", broken, HARDCALL)["shape"] == (33, 40)
    replace_line(broken["bim"], 4, "1 rsX 0 +x A G")
    with pytest.raises(kiln.KilnInvalidSourceError, match="bim line 5 has invalid position"):
        kiln.read_dense("plink1", broken, HARDCALL)


@pytest.mark.parametrize("member", ["bim", "fam"])
def test_non_utf8_text_is_a_read_error(broken, member):
    data = read_text(broken[member])
    write(broken[member], data[:5] + b"\xff" + data[5:])
    with pytest.raises(kiln.KilnInvalidSourceError) as info:
        kiln.read_dense("plink1", broken, HARDCALL)
    assert info.value.args == (
        f"failed to read source {broken[member]}: stream did not contain valid UTF-8",
    )


def test_bim_shorter_than_bed(broken):
    lines = read_text(broken["bim"]).decode().splitlines()
    write(broken["bim"], "\n".join(lines[:-1]) + "\n")
    with pytest.raises(kiln.KilnInvalidSourceError) as info:
        kiln.read_dense("plink1", broken, HARDCALL)
    assert info.value.args == (f"invalid source {broken['bim']}: bim contains fewer variants than bed",)
    # A window that stops before the missing line never notices.
    window = {**HARDCALL, "variant_window": {"start": 0, "len": 10}}
    assert kiln.read_dense("plink1", broken, window)["shape"] == (33, 10)


def test_bim_longer_than_bed(broken):
    lines = read_text(broken["bim"]).decode().splitlines()
    write(broken["bim"], "\n".join(lines + ["2 extra 0 9999 A G"]) + "\n")
    for read in (kiln.read_dense, kiln.read_sparse):
        with pytest.raises(kiln.KilnInvalidSourceError) as info:
            read("plink1", broken, HARDCALL)
        assert info.value.args == (
            f"invalid source {broken['bim']}: bim variant count exceeds bed variant count",
        )


def test_genotype_only_windowed_read_skips_the_bim(broken):
    write(broken["bim"], "")
    options = {
        **HARDCALL,
        "variants": {"op": "predicate", "name": "polymorphic", "params": {}},
        "variant_window": {"start": 0, "len": 1000},
    }
    assert kiln.read_dense("plink1", broken, options)["shape"][0] == 33
    with pytest.raises(kiln.KilnInvalidSourceError, match="bim contains fewer variants than bed"):
        kiln.read_dense("plink1", broken, {**options, "return_variants": True})


def test_empty_fam_fails_the_payload_check(broken):
    write(broken["fam"], "")
    write(broken["bed"], b"\x6c\x1b\x01")
    with pytest.raises(kiln.KilnInvalidSourceError) as info:
        kiln.read_dense("plink1", broken, HARDCALL)
    assert info.value.args == (f"invalid source {broken['bed']}: bed payload length 3 does not match 0 samples",)


def test_metadata_read_needs_the_bed_to_exist_only(broken):
    write(broken["bed"], b"garbage")
    assert kiln.read_metadata("plink1", broken)["capabilities"]["supports_geno"] is True
    os.remove(broken["bed"])
    with pytest.raises(kiln.KilnInvalidSourceError, match="No such file or directory"):
        kiln.read_metadata("plink1", broken)


def test_huge_window_does_not_reserve_for_absent_variants(complete_fileset):
    for read in (kiln.read_dense, kiln.read_sparse):
        result = read(
            "plink1", complete_fileset.members,
            {**HARDCALL, "variant_window": {"start": 0, "len": 2**60}, "return_variants": True},
        )
        assert result["shape"] == (33, 40)
    result = kiln.read_dense(
        "plink1", complete_fileset.members,
        {**HARDCALL, "variant_window": {"start": 2**64 - 1, "len": 2**64 - 1}},
    )
    assert result["shape"] == (33, 0)


def test_bim_longer_than_an_empty_bed_fails_whole_and_block_reads(broken):
    # A .bed holding no variant: the .bim must be empty too, whichever way it is read.
    write(broken["bed"], b"\x6c\x1b\x01")
    message = f"invalid source {broken['bim']}: bim variant count exceeds bed variant count"
    for read in (kiln.read_dense, kiln.read_sparse):
        with pytest.raises(kiln.KilnInvalidSourceError) as info:
            read("plink1", broken, HARDCALL)
        assert info.value.args == (message,)
    reader = kiln._BlockReader("plink1", broken, "geno", False, HARDCALL, 5)
    with pytest.raises(kiln.KilnInvalidSourceError) as info:
        reader.next_block()
    assert info.value.args == (message,)
    reader.close()
    write(broken["bim"], "")
    assert kiln.read_dense("plink1", broken, HARDCALL)["shape"] == (33, 0)


@pytest.mark.parametrize("member", ["bed", "bim", "fam"])
def test_member_paths_holding_nul_are_refused(broken, member):
    # Every system call would stop at the NUL and read the file named by the prefix.
    members = {**broken, member: broken[member] + "\x00ignored"}
    calls = [
        lambda: kiln.read_dense("plink1", members, HARDCALL),
        lambda: kiln.read_metadata("plink1", members),
        lambda: kiln._BlockReader("plink1", members, "geno", False, HARDCALL, 5),
    ]
    for call in calls:
        with pytest.raises(ValueError) as info:
            call()
        assert type(info.value) is ValueError
        assert info.value.args == (f"source member {member}: embedded null character in path",)


def test_output_too_large_for_memory_raises_memory_error(tmp_path):
    # 1,000,000 samples x 200,000 variants of float32 is 800 GB: the .bed is sparse on
    # disk, the result cannot be allocated. The failure must be MemoryError, leave no
    # file open, and leave the process able to read on.
    samples, variants = 1_000_000, 200_000
    prefix = tmp_path / "huge"
    write(f"{prefix}.fam", "".join(f"f i{k} 0 0 0 -9\n" for k in range(samples)))
    write(f"{prefix}.bim", "".join(f"1 v{k} 0 {k + 1} A G\n" for k in range(variants)))
    with open(f"{prefix}.bed", "wb") as handle:
        handle.write(b"\x6c\x1b\x01")
        handle.truncate(3 + variants * (samples // 4))
    members = {ext: f"{prefix}.{ext}" for ext in ("bed", "bim", "fam")}
    before = open_fd_count()
    with address_space_bounded_if_overcommitting():
        with pytest.raises(MemoryError):
            kiln.read_dense("plink1", members, HARDCALL)
    assert open_fd_count() == before
    window = {**HARDCALL, "variant_window": {"start": 5, "len": 2}}
    assert kiln.read_dense("plink1", members, window)["shape"] == (samples, 2)
