"""Malformed PLINK 2 filesets: the exact error of each, no crash, no leaked file.

Byte-level cases are crafted (plink2 does not write them); text cases damage copies of
plink2's own files."""

import os
import random
import shutil
import struct
import subprocess

import pytest

import tamsu._kiln as kiln

HARD = {"dosage": "hardcall", "missing": "nan"}
DOSE = {"dosage": "dosage", "missing": "nan"}


def open_fd_count():
    return len(os.listdir("/proc/self/fd"))


@pytest.fixture
def fd_check():
    before = open_fd_count()
    yield
    assert open_fd_count() == before, "a failed read left a file open"


def write_text_members(directory, samples, variants):
    (directory / "x.psam").write_text("#IID\n" + "".join(f"s{i}\n" for i in range(samples)))
    (directory / "x.pvar").write_text(
        "#CHROM\tPOS\tID\tREF\tALT\n" + "".join(f"1\t{10 + i}\tv{i}\tA\tG\n" for i in range(variants)))
    return {"pgen": str(directory / "x.pgen"), "pvar": str(directory / "x.pvar"),
            "psam": str(directory / "x.psam")}


def variable_width(samples, records, control=0x04):
    """A one-block variable-width .pgen: records are (type byte, payload bytes), with
    one-byte types and one-byte lengths."""
    m = len(records)
    header_end = 12 + 8 + m + m
    out = bytearray(b"\x6c\x1b\x10" + struct.pack("<II", m, samples) + bytes([control]))
    out += struct.pack("<Q", header_end)
    out += bytes(r[0] for r in records)
    out += bytes(len(r[1]) for r in records)
    for _, payload in records:
        out += payload
    return bytes(out)


def fixed_width(mode, samples, records, flags=0):
    return b"\x6c\x1b" + bytes([mode]) + struct.pack("<II", len(records), samples) + \
        bytes([flags]) + b"".join(records)


def u16(*values):
    return struct.pack(f"<{len(values)}H", *values)


def i16(*values):
    return struct.pack(f"<{len(values)}h", *values)


ALL_HOM_REF_8 = bytes(2)  # 8 samples of code 0
HET_0_1 = bytes([0b0101, 0])  # samples 0 and 1 heterozygous

# (id, samples, pgen bytes, options, kind, expected error class, message)
PGEN_CASES = [
    ("short_file", 8, b"\x6c\x1b\x02\x00", HARD, "geno", kiln.KilnInvalidSourceError,
     "failed to read source {pgen}: failed to fill whole buffer"),
    ("bad_magic", 8, b"\x6c\x1c\x02" + bytes(9), HARD, "geno", kiln.KilnInvalidSourceError,
     "invalid source {pgen}: invalid pgen magic bytes"),
    ("allele_count_table", 8, variable_width(8, [(0, ALL_HOM_REF_8)], control=0x14), HARD, "geno",
     kiln.KilnInvalidSourceError,
     "invalid source {pgen}: unsupported pgen allele-count table; multiallelic PGEN decode is not "
     "implemented"),
    ("patch_bit", 8, variable_width(8, [(0x08, ALL_HOM_REF_8)]), HARD, "geno",
     kiln.KilnInvalidSourceError, "invalid source {pgen}: unsupported pgen multiallelic hard-call patch set"),
    ("type_5", 8, variable_width(8, [(0x05, ALL_HOM_REF_8)]), HARD, "geno",
     kiln.KilnInvalidSourceError, "invalid source {pgen}: unsupported pgen main-track compression type 5"),
    ("ld_at_block_start", 8, variable_width(8, [(0x02, b"\x00")]), HARD, "geno",
     kiln.KilnInvalidSourceError,
     "invalid source {pgen}: pgen LD-compressed record appears before any non-LD record in its "
     "variant block; LD compression is forbidden for the first record of a variant block"),
    ("records_past_eof", 8, variable_width(8, [(0, ALL_HOM_REF_8)])[:-1], HARD, "geno",
     kiln.KilnInvalidSourceError, "invalid source {pgen}: pgen variable-width records extend past end of file"),
    ("fixed_length", 8, fixed_width(2, 8, [ALL_HOM_REF_8, b"\x00"]), HARD, "geno",
     kiln.KilnInvalidSourceError,
     "invalid source {pgen}: pgen payload length 15 does not match fixed-width header"),
    ("fixed_flags", 8, fixed_width(2, 8, [ALL_HOM_REF_8], flags=0x41), HARD, "geno",
     kiln.KilnInvalidSourceError,
     "invalid source {pgen}: unsupported pgen header flags; only fixed-width biallelic hardcalls "
     "without header extensions are supported"),
    ("long_varint", 8, variable_width(8, [(0x04, b"\x80" * 10)]), HARD, "geno",
     kiln.KilnInvalidSourceError, "invalid source {pgen}: pgen varint is out of range"),
    ("difflist_id_outside", 8, variable_width(8, [(0x04, b"\x01\x08\x03")]), HARD, "geno",
     kiln.KilnInvalidSourceError, "invalid source {pgen}: pgen difflist sample id is outside sample count"),
    ("difflist_zero_delta", 8, variable_width(8, [(0x04, b"\x02\x01\x0f\x00")]), HARD, "geno",
     kiln.KilnInvalidSourceError,
     "invalid source {pgen}: pgen difflist sample ids must be strictly increasing"),
    ("category_byte_4", 8, variable_width(8, [(0x01, b"\x04\x00\x00")]), HARD, "geno",
     kiln.KilnInvalidSourceError, "invalid source {pgen}: invalid pgen 1-bit common-category byte 4"),
    ("truncated_record", 8, variable_width(8, [(0x00, b"\x00")]), HARD, "geno",
     kiln.KilnInvalidSourceError, "invalid source {pgen}: pgen uncompressed record is shorter than expected"),
    # Dosages: every value is checked, also those of samples the keep list leaves out.
    ("reserved_dosage_unselected", 2,
     fixed_width(3, 2, [b"\x00" + u16(0, 32769)]), {**DOSE, "samples": ["s0"]}, "geno",
     kiln.KilnInvalidSourceError,
     "invalid source {pgen}: pgen dosage raw value 32769 is reserved; expected 0..=32768"),
    ("sparse_missing_sentinel", 8,
     variable_width(8, [(0x20, ALL_HOM_REF_8 + b"\x01\x03" + u16(65535))]), DOSE, "geno",
     kiln.KilnInvalidSourceError,
     "invalid source {pgen}: pgen sparse dosage entry uses the full-track missing sentinel"),
    ("dosage_trailing_bytes", 8,
     variable_width(8, [(0x20, ALL_HOM_REF_8 + b"\x01\x03" + u16(100) + b"\x00")]), DOSE, "geno",
     kiln.KilnInvalidSourceError,
     "invalid source {pgen}: pgen phased dosage record has trailing or missing bytes"),
    ("dphase_out_of_range", 2,
     fixed_width(4, 2, [b"\x05" + u16(16384, 16384) + i16(20000, 0)]), DOSE, "haplo",
     kiln.KilnInvalidSourceError,
     "invalid source {pgen}: pgen phased dosage phase raw value 20000 is outside [-16384, 16384]"),
    ("components_out_of_range", 2,
     fixed_width(4, 2, [b"\x05" + u16(24576, 16384) + i16(16384, 0)]), DOSE, "haplo",
     kiln.KilnInvalidSourceError,
     "invalid source {pgen}: pgen phased dosage haplotype components are outside [0, 1]: "
     "left=1.25, right=0.25"),
    ("phase_track_trailing_byte", 8, variable_width(8, [(0x10, HET_0_1 + b"\x06\x00")]), HARD,
     "haplo", kiln.KilnInvalidSourceError,
     "invalid source {pgen}: pgen phased hardcall record has trailing or missing bytes"),
    # A record without a phase track is refused only for its hets: plink2 writes no
    # track for a phased variant without hets.
    ("unphased_record_in_haplotype_read", 8, variable_width(8, [(0x00, HET_0_1)]), HARD, "haplo",
     kiln.KilnUnsupportedRepresentationError,
     "unphased pgen heterozygous hardcall retained in haplotype read"),
    ("dosage_record_in_hardcall_haplotype_read", 8,
     variable_width(8, [(0x30, HET_0_1 + b"\x02" + b"\x01\x03" + u16(100))]), HARD, "haplo",
     kiln.KilnUnsupportedRepresentationError,
     "pgen haplotype hardcall read does not accept dosage records"),
    ("fixed_dosage_in_haplotype_dosage_read", 2, fixed_width(3, 2, [b"\x00" + u16(0, 0)]), DOSE,
     "haplo", kiln.KilnUnsupportedRepresentationError,
     "plink2 haplotype dosage reads require explicit phased dosage records"),
]


def read(kind, members, options, **extra):
    options = {**options, **extra}
    if kind == "haplo":
        return kiln.read_haplotypes_dense("plink2", members, options)
    return kiln.read_dense("plink2", members, options)


@pytest.mark.parametrize(("name", "samples", "pgen", "options", "kind", "error", "message"),
                         PGEN_CASES, ids=[c[0] for c in PGEN_CASES])
def test_pgen_errors(tmp_path, fd_check, name, samples, pgen, options, kind, error, message):
    members = write_text_members(tmp_path, samples, max(1, pgen[3] if len(pgen) > 3 else 1))
    with open(members["pgen"], "wb") as handle:
        handle.write(pgen)
    variants = struct.unpack("<I", pgen[3:7])[0] if len(pgen) >= 12 else 1
    write_text_members(tmp_path, samples, variants)
    expected = message.format(pgen=members["pgen"])
    # The session, a window (the window strategy with variant metadata), and a block.
    for extra in ({}, {"variant_window": {"start": 0, "len": 5}, "return_variants": True}):
        with pytest.raises(error) as info:
            read(kind, members, options, **extra)
        assert info.value.args == (expected,)
    reader = None
    try:
        with pytest.raises(error) as info:
            reader = kiln._BlockReader("plink2", members, kind, False, options, 3)
            reader.next_block()
        assert info.value.args == (expected,)
    finally:
        if reader is not None:
            reader.close()


@pytest.mark.parametrize("mode", [0x01, 0x11])
def test_unsupported_mode_wordings(tmp_path, fd_check, mode):
    """The session's full header read and the windowed reads' prefix read word it apart."""
    members = write_text_members(tmp_path, 8, 1)
    with open(members["pgen"], "wb") as handle:
        handle.write(b"\x6c\x1b" + bytes([mode]) + bytes(9))
    prefix = f"invalid source {members['pgen']}: unsupported pgen mode 0x{mode:02x}; only "
    with pytest.raises(kiln.KilnInvalidSourceError) as info:
        read("geno", members, HARD)
    assert info.value.args == (
        prefix + "fixed-width and variable-width biallelic hardcalls are supported",)
    with pytest.raises(kiln.KilnInvalidSourceError) as info:
        read("geno", members, HARD, variant_window={"start": 0, "len": 1})
    assert info.value.args == (prefix + "fixed-width and variable-width biallelic hardcalls or "
                               "unphased dosages are supported",)


# ---- .pvar and .psam against the .pgen ----


@pytest.fixture
def copy(hardcall_set, tmp_path):
    """A private copy of the 41 x 300 hard-call fileset."""
    members = {}
    for key, path in hardcall_set.members.items():
        members[key] = str(tmp_path / os.path.basename(path))
        shutil.copy(path, members[key])
    return members


def pvar_with(members, delta):
    with open(members["pvar"]) as handle:
        lines = handle.read().splitlines()
    lines = lines + ["1\t99999\textra\tA\tG"] if delta > 0 else lines[:-1]
    with open(members["pvar"], "w") as handle:
        handle.write("\n".join(lines) + "\n")


def test_pvar_longer_than_pgen(copy, fd_check):
    pvar_with(copy, +1)
    message = f"invalid source {copy['pvar']}: pvar variant count exceeds pgen variant count"
    for options in (HARD, DOSE | {"dosage": "hardcall"}):
        with pytest.raises(kiln.KilnInvalidSourceError) as info:
            read("geno", copy, options)
        assert info.value.args == (message,)
    with pytest.raises(kiln.KilnInvalidSourceError) as info:
        read("geno", copy, HARD, variant_window={"start": 0, "len": 400}, return_samples=True,
             variants={"op": "predicate", "name": "snp", "params": {}})
    assert info.value.args == (message,)
    # Strategies that stop before the end, or never read the .pvar, succeed.
    for extra in ({"return_variants": True}, {"return_samples": True}, {}):
        read("geno", copy, HARD, variant_window={"start": 0, "len": 300}, **extra)
    assert kiln.read_metadata  # the metadata read checks dimensions:
    with pytest.raises(kiln.KilnInvalidSourceError) as info:
        kiln.read_metadata("plink2", copy)
    assert info.value.args == (
        f"invalid source {copy['pgen']}: pgen variant count 300 does not match pvar variant count 301",)


def test_pvar_shorter_than_pgen(copy, fd_check):
    pvar_with(copy, -1)
    with pytest.raises(kiln.KilnInvalidSourceError) as info:
        read("geno", copy, HARD)
    assert info.value.args == (f"invalid source {copy['pvar']}: pvar contains fewer variants than pgen",)
    with pytest.raises(kiln.KilnInvalidSourceError) as info:
        read("geno", copy, HARD, variant_window={"start": 290, "len": 20}, return_variants=True)
    assert info.value.args == (
        f"invalid source {copy['pvar']}: pvar variant count 299 is shorter than requested source window",)
    # The matrix-only strategy never opens the .pvar.
    assert read("geno", copy, HARD, variant_window={"start": 290, "len": 20})["shape"] == (41, 10)
    os.remove(copy["pvar"])
    assert read("geno", copy, HARD, variant_window={"start": 0, "len": 5})["shape"] == (41, 5)
    with pytest.raises(kiln.KilnInvalidSourceError) as info:
        read("geno", copy, HARD, variant_window={"start": 0, "len": 5}, return_samples=True)
    assert info.value.args == (f"failed to read source {copy['pvar']}: No such file or directory",)


def test_psam_sample_count(copy, fd_check):
    with open(copy["psam"]) as handle:
        lines = handle.read().splitlines()
    with open(copy["psam"], "w") as handle:
        handle.write("\n".join(lines[:-1]) + "\n")
    with pytest.raises(kiln.KilnInvalidSourceError) as info:
        read("geno", copy, HARD)
    assert info.value.args == (
        f"invalid source {copy['pgen']}: pgen sample count 41 does not match psam sample count 40",)
    # Without a keep list the matrix-only strategy reads only the .pgen.
    assert read("geno", copy, HARD, variant_window={"start": 0, "len": 3})["shape"] == (41, 3)


def test_invalid_utf8_and_corrupt_zst(copy, tmp_path, fd_check):
    # plink2's own .pvar.zst: frames without a content size, decoded as a stream.
    zst = str(tmp_path / "z.pvar.zst")
    subprocess.run(["plink2", "--pfile", copy["pgen"][:-len(".pgen")], "--make-just-pvar", "zs",
                    "--out", str(tmp_path / "z")], check=True, capture_output=True)
    with open(zst, "r+b") as handle:
        handle.seek(20)
        handle.write(b"\xde\xad\xbe\xef" * 4)
    members = {**copy, "pvar": zst}
    with pytest.raises(kiln.KilnInvalidSourceError) as info:
        read("geno", members, HARD)
    assert info.value.args[0].startswith(f"failed to read source {zst}: ")
    with open(copy["pvar"], "rb") as handle:
        data = handle.read()
    with open(copy["pvar"], "wb") as handle:
        handle.write(data.replace(b"snp5", b"snp\xff", 1))
    with pytest.raises(kiln.KilnInvalidSourceError) as info:
        read("geno", copy, HARD)
    assert info.value.args[0].startswith(f"failed to read source {copy['pvar']}: ")


def test_random_corruption_never_crashes(hardcall_set, dosage_set, tmp_path, fd_check):
    """Flipped, truncated and inserted bytes in the .pgen: an error of a known class or a
    result, never a crash."""
    rng = random.Random(20)
    for source in (hardcall_set, dosage_set):
        original = open(source.members["pgen"], "rb").read()
        members = {**source.members, "pgen": str(tmp_path / "m.pgen")}
        for trial in range(150):
            data = bytearray(original)
            for _ in range(rng.randint(1, 4)):
                at = rng.randrange(len(data))
                action = rng.random()
                if action < 0.7:
                    data[at] = rng.randrange(256)
                elif action < 0.85:
                    del data[at:]
                else:
                    data[at:at] = bytes([rng.randrange(256)])
            with open(members["pgen"], "wb") as handle:
                handle.write(data)
            for kind, options in (("geno", HARD), ("geno", DOSE), ("haplo", DOSE)):
                try:
                    read(kind, members, options)
                except (kiln.KilnInvalidSourceError, kiln.KilnUnsupportedRepresentationError,
                        kiln.KilnMissingDataError):
                    pass
