"""Every member of one small real-tool file of each format, cut at every byte offset and
read whole (dense, sparse and haplotype where served, metadata, a region) and in blocks.

A cut gives the format's error (KilnInvalidSourceError naming a file of the source) or,
only where the format allows it, the read of the valid shorter file it now is: a text file
cut at a line end, a BGZF stream cut between blocks. A cut binary member always fails; a
cut index may fail or answer as before, never with fewer variants. Each member's sweep
runs in its own interpreter (this file is also its entry point), so a crash or a hang
fails the case with the offset it happened at.

Run one sweep by hand: python test_truncation.py SOURCE MEMBER DIRECTORY
"""

from __future__ import annotations

import json
import os
import pathlib
import subprocess
import sys
import tempfile
import zlib

import numpy as np
import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

import hardening_support as hs  # noqa: E402

# case: (source name, what is cut: a member key or an index suffix, how the cut is judged)
TARGETS = {
    ".bed": ("plink1", "bed", "binary"),
    ".bim": ("plink1", "bim", "companion"),
    ".fam": ("plink1", "fam", "companion"),
    ".pgen": ("plink2", "pgen", "binary"),
    ".pvar": ("plink2", "pvar", "companion"),
    ".pvar.zst": ("plink2_zst", "pvar", "binary"),  # one zstd frame: any cut breaks it
    ".psam": ("plink2", "psam", "companion"),
    ".vcf": ("vcf", "vcf", "vcf_text"),
    ".vcf.gz": ("vcf_tbi", "vcf", "vcf_bgzf"),
    ".vcf.gz.tbi": ("vcf_tbi", ".tbi", "index"),
    ".vcf.gz.csi": ("vcf_csi", ".csi", "index"),
    ".bcf": ("bcf", "bcf", "bcf_bgzf"),
    ".bgen": ("bgen", "bgen", "binary"),
    ".bgen.bgi": ("bgen", ".bgi", "index"),
    ".sample": ("bgen_sample", "sample", "companion"),
}
FORMAT_OF = {"plink1": "plink1", "plink2": "plink2", "plink2_zst": "plink2", "vcf": "vcf", "vcf_tbi": "vcf",
             "vcf_csi": "vcf", "bcf": "bcf", "bgen": "bgen", "bgen_sample": "bgen"}
MAX_CUTS = 500  # larger members are cut at every 1/500th of their length (and line ends)
SWEEP_TIMEOUT = 120


# --------------------------------------------------------------------------- judging cuts
# An expectation is (error allowed, accepted results); a result is accepted when it
# matches one of: ("prefix", n) the first n source variants; ("extend", n) those and the
# record of a partial last line; ("full",); ("altered", table) the full read with the
# last record of that table changed (a partial last line taken as a shorter record);
# ("empty",) no variants at all.

ERROR = (True, [])


def record_lines(text: bytes, header_end: int) -> list[int]:
    """The end offset (after the newline) of every record line after the header."""
    ends, at = [], header_end
    while (nl := text.find(b"\n", at)) != -1:
        ends.append(nl + 1)
        at = nl + 1
    return ends


def judge_companion(data: bytes, k: int, table: str):
    if data[:k] + b"\n" == data:
        return (False, [("full",)])  # only the final newline is missing
    last_start = data.rstrip(b"\n").rfind(b"\n") + 1
    if k > last_start and data[k - 1:k] != b"\n":
        return (True, [("altered", table)])
    return ERROR


def judge_vcf_text(text: bytes, k: int, full: bytes, region_indexed: bool = False):
    """`text` is what the reader sees (the first k bytes of `full`)."""
    chrom = full.find(b"\n#CHROM") + 1
    header_end = full.find(b"\n", chrom) + 1
    if k < chrom:
        return ERROR
    if k < header_end:
        return (True, [("empty",)])
    ends = record_lines(full, header_end)
    n = sum(1 for end in ends if end <= k)
    if k == header_end or k in ends:
        return (False, [("prefix", n)])
    if n < len(ends) and k == ends[n] - 1:
        return (False, [("prefix", n + 1)])  # a record without its newline
    accepted = [("extend", n)]
    if region_indexed:
        accepted.append(("prefix", n))
    return (True, accepted)


def inflate_members(data: bytes) -> tuple[bytes, bool]:
    """The text of the complete gzip members at the start of `data`, and whether
    `data` ends exactly between two members."""
    out, at = [], 0
    while at < len(data):
        decoder = zlib.decompressobj(31)
        try:
            text = decoder.decompress(data[at:])
        except zlib.error:
            return b"".join(out), False
        if not decoder.eof:
            return b"".join(out), False
        out.append(text)
        at = len(data) - len(decoder.unused_data)
    return b"".join(out), True


def judge_vcf_bgzf(data: bytes, k: int, full_text: bytes, request: hs.Request):
    text, clean = inflate_members(data[:k])
    if not clean:
        # A region read through the index may never reach the cut
        return (True, [("full",)] if request.has_region else [])
    return judge_vcf_text(text, len(text), full_text, region_indexed=request.has_region)


def judge_bcf_bgzf(data: bytes, k: int):
    """BCF is binary: every cut fails, between BGZF blocks too (the end-of-file block
    is then missing), so a cut file never reads as a shorter one."""
    return ERROR


COMPANION_TABLE = {"bim": "variants", "pvar": "variants", "fam": "samples", "psam": "samples", "sample": "samples"}


def complete_rows(data: bytes, k: int) -> tuple[int, bool]:
    """The whole lines before a cut, and whether a partial line follows them (a line
    that lacks only its newline counts as whole)."""
    n = data[:k].count(b"\n")
    partial = data[:k].rsplit(b"\n", 1)[-1]
    if partial and data.find(b"\n", k) == k:
        return n + 1, False
    return n, bool(partial)


def judge_rows(data: bytes, k: int, table: str):
    """A metadata read that never looks at the genotype member: a cut table is just a
    shorter table, a partial last line one row more (or an error)."""
    n, partial = complete_rows(data, k)
    return (partial, [("rows", table, n + partial, partial)])


def judge_fam(data: bytes, k: int):
    """A .bed stores no sample count: a .fam that lost its last samples still fits it
    when the bytes per variant stay the same, and is then a valid smaller fileset."""
    total = data.count(b"\n")
    n, partial = complete_rows(data, k)
    rows = n + partial
    if rows < total and 0 < rows and (rows + 3) // 4 == (total + 3) // 4:
        return (True, [("sample_rows", rows, partial)])
    return judge_companion(data, k, "samples")


def judge(judged: str, member: str, data: bytes, k: int, request: hs.Request, full_text: bytes | None):
    # The metadata reads of PLINK filesets leave the genotype member unread (PLINK 2
    # reads only its header), and PLINK 1 checks neither table against the other.
    if request.call == "metadata" and member in ("bed", "pgen"):
        return (True, [("full",)])
    if request.call == "metadata" and member in ("bim", "fam"):
        return judge_rows(data, k, COMPANION_TABLE[member])
    if judged == "binary":
        # A region read through an index only reads the region's records
        indexed = member == "bgen" and request.has_region
        return (True, [("full",)]) if indexed else ERROR
    if judged == "index":
        return (True, [("full",)])
    if judged == "companion" and member == "fam":
        return judge_fam(data, k)
    if judged == "companion":
        return judge_companion(data, k, COMPANION_TABLE[member])
    if judged == "vcf_text":
        return judge_vcf_text(data[:k], k, data)
    if judged == "vcf_bgzf":
        return judge_vcf_bgzf(data, k, full_text, request)
    return judge_bcf_bgzf(data, k)


def view(result: hs.Result):
    ids = tuple(result.variants["id"]) if result.variants is not None else ()
    return ids, result.values, result.samples


def matches(result: hs.Result, full: hs.Result, accepted, source_index: dict[str, int], request: hs.Request,
            shorter=None) -> bool:
    ids, values, samples = view(result)
    full_ids, full_values, full_samples = view(full)

    def columns_equal(want: list[str]) -> bool:
        if list(ids[:len(want)]) != want:
            return False
        if not want or values is None:
            return True
        at = [full_ids.index(v) for v in want]
        return np.array_equal(values[:, :len(want)], full_values[:, at], equal_nan=True) and (
            values.shape[0] == full_values.shape[0])

    for kind, *arg in accepted:
        if kind == "empty" and not ids:
            return True
        if kind == "full" and ids == full_ids and samples == full_samples and hs.same_values(values, full_values):
            if result.variants == full.variants:
                return True
        if kind in ("prefix", "extend"):
            want = [v for v in full_ids if source_index[v] < arg[0]]
            extra = len(ids) - len(want)
            allowed = {0} if kind == "prefix" else ({0, 1} if "variants" in request.options else {1})
            if extra in allowed and columns_equal(want) and (not want or samples == full_samples):
                return True
        if kind == "sample_rows":
            # the same request on a smaller fileset that plink2 wrote itself
            rows, altered = arg
            smaller = shorter(rows)
            keep = rows - altered
            if (smaller.variants == result.variants and hs.same_values(smaller.values, values)
                    and smaller.samples.keys() == samples.keys()
                    and all(samples[c][:keep] == smaller.samples[c][:keep] for c in samples)):
                return True
        if kind == "rows":
            table, rows, altered = arg
            other = "samples" if table == "variants" else "variants"
            mine, theirs = getattr(result, table), getattr(full, table)
            same = rows - altered
            if (getattr(result, other) == getattr(full, other) and mine.keys() == theirs.keys()
                    and all(len(mine[c]) == rows and mine[c][:same] == theirs[c][:same] for c in theirs)
                    and (values is None or np.array_equal(values, full_values[:rows], equal_nan=True))):
                return True
        if kind == "altered" and ids[:-1] == full_ids[:-1] and hs.same_values(values, full_values):
            table = arg[0]
            cut = 2 if request.call.startswith("haplo") or request.kind == "haplo" else 1
            mine, theirs = getattr(result, table), getattr(full, table)
            other = "samples" if table == "variants" else "variants"
            if getattr(result, other) == getattr(full, other) and all(
                    mine[c][:-cut] == theirs[c][:-cut] for c in theirs) and mine.keys() == theirs.keys():
                return True
    return False


def offsets(data: bytes) -> list[int]:
    if len(data) <= MAX_CUTS:
        return list(range(len(data)))
    cuts = set(np.linspace(0, len(data) - 1, MAX_CUTS).astype(int).tolist())
    cuts |= {i + 1 for i, byte in enumerate(data[:-1]) if byte == 0x0A}
    cuts |= {len(data) - 1}
    return sorted(cuts)


# --------------------------------------------------------------------------- one sweep


# Errors of the .pvar header columns and of the VCF header line carry these labels in
# place of the path.
HEADER_LABELS = ("invalid source <pvar>: ", "invalid source <vcf header>: ")


# A text VCF record cut inside its FORMAT column no longer names DS: the dosage read
# then refuses the record as it refuses any record without DS.
RECORD_REFUSALS = {("KilnUnsupportedRepresentationError", "vcf dosage reads require FORMAT/DS values")}


def names_the_source(message: str, directory: pathlib.Path) -> bool:
    return str(directory) in message or message.startswith(HEADER_LABELS)


def clear_error(cls: str, message: str, directory: pathlib.Path) -> bool:
    if (cls, message) in RECORD_REFUSALS:
        return True
    return cls == "KilnInvalidSourceError" and names_the_source(message, directory)


def sweep(source_name: str, target: str, directory: pathlib.Path, progress) -> dict:
    """Cuts one member at every offset and judges every read of it; returns the
    problems found and the figures."""
    _, member, judged = next(t for t in TARGETS.values() if t[0] == source_name and t[1] == target)
    original = hs.build_sources(directory)[source_name]
    work = hs.copy_source(original, directory / "cut")
    path = work.members[member] if not member.startswith(".") else next(iter(work.members.values())) + member
    data = pathlib.Path(path).read_bytes()
    full_text = None
    if judged == "vcf_bgzf":
        full_text, _ = inflate_members(data)
    requests = hs.format_requests(work)
    fulls = {}
    for name, request in list(requests.items()):
        got = hs.outcome(work, request)
        # A representation the intact source refuses (PLINK 2 hard-call haplotypes of a
        # file with dosages) has nothing to compare its cuts with; any other error on the
        # intact source is a finding.
        if isinstance(got, tuple) and got[0] == "KilnUnsupportedRepresentationError":
            del requests[name]
            continue
        if isinstance(got, tuple):
            raise AssertionError(f"the intact source fails its {name} read: {got}")
        fulls[name] = got
    source_index = {v: i for i, v in enumerate(fulls["metadata"].variants["id"])}
    problems, messages, accepted_partial = [], set(), 0
    smaller_sets = {}

    def shorter_read(request):
        def read(rows):
            if rows not in smaller_sets:
                prefix = directory / f"first{rows}"
                keep = directory / f"first{rows}.keep"
                keep.write_text("".join(f"{line.split()[0]} {line.split()[1]}\n"
                                        for line in data.decode().splitlines()[:rows]))
                hs.run("plink2", "--bfile", str(pathlib.Path(original.members["bed"]).with_suffix("")),
                       "--keep", str(keep), "--make-bed", "--out", str(prefix))
                smaller_sets[rows] = hs.Source("plink1", {e: f"{prefix}.{e}" for e in ("bed", "bim", "fam")}, [])
            return hs.read(smaller_sets[rows], request)
        return read

    fds = hs.open_fd_count()
    for k in offsets(data):
        pathlib.Path(path).write_bytes(data[:k])
        for name, request in requests.items():
            progress.write(f"{k} {name}\n")
            progress.flush()
            error_ok, accepted = judge(judged, member, data, k, request, full_text)
            got = hs.outcome(work, request)
            if isinstance(got, tuple):
                cls, message = got
                if not error_ok:
                    problems.append(f"offset {k} {name}: expected a result, got {cls}: {message}")
                elif not clear_error(cls, message, directory):
                    problems.append(f"offset {k} {name}: unclear error {cls}: {message}")
                else:
                    messages.add(message.replace(str(directory / "cut") + "/", ""))
            elif not matches(got, fulls[name], accepted, source_index, request, shorter_read(request)):
                shape = None if got.values is None else got.values.shape
                problems.append(f"offset {k} {name}: accepted a cut file ({shape}, "
                                f"{len(view(got)[0])} variants; allowed {accepted}, errors ok {error_ok})")
            elif error_ok:
                accepted_partial += 1
        if hs.open_fd_count() != fds:
            problems.append(f"offset {k}: {hs.open_fd_count() - fds} file descriptors leaked")
            fds = hs.open_fd_count()
    pathlib.Path(path).write_bytes(data)
    return {"problems": problems, "cuts": len(offsets(data)), "size": len(data),
            "messages": sorted(messages)[:40], "accepted_partial": accepted_partial}


def main() -> None:
    source_name, target, directory = sys.argv[1:4]
    with open(pathlib.Path(directory) / "progress", "w") as progress:
        try:
            report = sweep(source_name, target, pathlib.Path(directory), progress)
        except Exception as error:  # noqa: BLE001 - reported to the parent
            report = {"problems": [f"sweep did not run: {type(error).__name__}: {error}"]}
    print(json.dumps(report))


# --------------------------------------------------------------------------- the tests


# Cases that fail today because of a reported finding (see test_findings.py).
FINDINGS: dict[str, str] = {}


def cases():
    for case, (source_name, target, _) in TARGETS.items():
        marks = []
        if case in FINDINGS:
            marks = [pytest.mark.xfail(strict=True, reason=FINDINGS[case])]
        yield pytest.param(source_name, target, id=case, marks=marks)


@pytest.mark.parametrize(("source_name", "target"), cases())
def test_every_cut_fails_cleanly_or_reads_a_shorter_file(source_name, target, tmp_path):
    env = {**os.environ, "PYTHONFAULTHANDLER": "1"}
    try:
        done = subprocess.run([sys.executable, __file__, source_name, target, str(tmp_path)], capture_output=True,
                              text=True, timeout=SWEEP_TIMEOUT, env=env)
    except subprocess.TimeoutExpired:
        last = (tmp_path / "progress").read_text().splitlines()[-1:]
        pytest.fail(f"the sweep hung at offset and read {last}")
    if done.returncode != 0:
        last = (tmp_path / "progress").read_text().splitlines()[-1:]
        pytest.fail(f"the sweep crashed (exit {done.returncode}) at offset and read {last}:\n{done.stderr[-3000:]}")
    report = json.loads(done.stdout.splitlines()[-1])
    assert not report["problems"], "\n".join(report["problems"][:30])
    assert report["cuts"] >= min(report["size"], MAX_CUTS)


VCF = b"##fileformat=VCFv4.3\n#CHROM\tPOS\n1\t10\n1\t20\n"
BIM = b"1 a\n1 bb\n1 cc\n"


@pytest.mark.parametrize(("judged", "data", "k", "expected"), [
    ("vcf_text", VCF, 5, ERROR),
    ("vcf_text", VCF, VCF.index(b"\tPOS"), (True, [("empty",)])),
    ("vcf_text", VCF, VCF.index(b"1\t10"), (False, [("prefix", 0)])),
    ("vcf_text", VCF, VCF.index(b"1\t20"), (False, [("prefix", 1)])),
    ("vcf_text", VCF, len(VCF) - 1, (False, [("prefix", 2)])),
    ("vcf_text", VCF, len(VCF) - 2, (True, [("extend", 1)])),
    ("companion", BIM, len(BIM) - 1, (False, [("full",)])),
    ("companion", BIM, len(BIM) - 2, (True, [("altered", "variants")])),
    ("companion", BIM, BIM.index(b"1 cc"), ERROR),
    ("companion", BIM, 6, ERROR),
], ids=["header", "sample_line", "no_records", "one_record", "no_final_newline", "partial_record",
        "companion_no_final_newline", "companion_partial_last", "companion_line_end", "companion_mid_line"])
def test_cut_judgement(judged, data, k, expected):
    assert judge(judged, "bim", data, k, hs.Request("dense"), None) == expected


if __name__ == "__main__":
    main()
