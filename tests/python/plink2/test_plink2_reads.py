"""PLINK 2 reads against pgenlib's reading of the same plink2-written files, and the
read strategies, windows, filters and blocks against each other."""

import numpy as np
import pyarrow as pa
import pytest

import tamsu._kiln as kiln
from plink2_fixtures import Fileset, dummy, run

HARD = {"dosage": "hardcall", "missing": "nan"}
DOSE = {"dosage": "dosage", "missing": "nan"}


def predicate(name, **params):
    return {"op": "predicate", "name": name, "params": params}


def matrix(result):
    """samples (or haplotypes) x variants, whatever the layout."""
    rows, cols = result["shape"]
    if result["values_layout"] == "sample_major":
        return result["values"].reshape(rows, cols)
    return result["values"].reshape(cols, rows).T


def dense(fileset, options, haplotype=False):
    read = kiln.read_haplotypes_dense if haplotype else kiln.read_dense
    result = read("plink2", fileset.members, options)
    return result, matrix(result)


def sparse(fileset, options, haplotype=False):
    read = kiln.read_haplotypes_sparse if haplotype else kiln.read_sparse
    result = read("plink2", fileset.members, options)
    rows, cols = result["shape"]
    out = np.zeros((rows, cols), np.float32)
    indptr, indices, data = result["indptr"], result["indices"], result["data"]
    for c in range(cols):
        out[indices[indptr[c]:indptr[c + 1]], c] = data[indptr[c]:indptr[c + 1]]
    return result, out


def ids(result):
    return pa.table(result["variants"]).column("id").to_pylist()


# ---- values against pgenlib ----


def test_hardcalls_match_pgenlib(hardcall_set):
    result, values = dense(hardcall_set, HARD)
    assert result["values_layout"] == "sample_major"
    np.testing.assert_array_equal(values, hardcall_set.hardcalls())
    assert np.isnan(values).any()


@pytest.mark.parametrize("name", ["dosage_set", "ds_set", "hds_set"])
def test_dosages_match_pgenlib(name, request):
    fileset = request.getfixturevalue(name)
    result, values = dense(fileset, DOSE)
    assert result["values_layout"] == "variant_major"
    np.testing.assert_array_equal(values, fileset.dosages())


def test_records_without_a_dosage_track_read_as_their_hard_calls(plink2_dir):
    # plink2 writes no dosage track where a variant's dosages equal its calls.
    fileset = dummy(plink2_dir, "rare_dosage", 41, 200, "dosage-freq=0.02")
    values = dense(fileset, DOSE)[1]
    np.testing.assert_array_equal(values, fileset.dosages())
    calls = fileset.hardcalls()
    equal = np.all((values == calls) | (np.isnan(values) & np.isnan(calls)), axis=0)
    assert equal.any() and not equal.all()


def test_hds_haplotype_dosages_match_pgenlib(hds_set):
    result, values = dense(hds_set, DOSE, haplotype=True)
    assert result["shape"][0] == 2 * 37
    np.testing.assert_array_equal(values, hds_set.haplotype_dosages())


def test_haplotype_dosages_without_any_dosage_track_come_from_hard_calls(phased_set):
    keep = phased_variants(phased_set)
    options = {**DOSE, "variants": predicate("id_in", values=keep)}
    _, values = dense(phased_set, options, haplotype=True)
    expected, _ = phased_set.haplotypes()
    mask = np.isin(phased_set.variant_ids, keep)
    np.testing.assert_array_equal(values, expected[:, mask])


def phased_variants(fileset):
    """Ids of the variants whose every het is phased."""
    haplotypes, present = fileset.haplotypes()
    het = (haplotypes[0::2] != haplotypes[1::2]) & ~np.isnan(haplotypes[0::2])
    ok = ~(het & ~present.astype(bool)).any(axis=0)
    assert 0 < ok.sum() < len(ok)
    return [v for v, good in zip(fileset.variant_ids, ok) if good]


@pytest.mark.parametrize("keep", [None, [1, 2, 3, 20, 36]])
def test_hardcall_haplotypes_match_pgenlib(phased_set, keep):
    variants = phased_variants(phased_set)
    options = {**HARD, "variants": predicate("id_in", values=variants), "return_samples": True,
               "return_variants": True}
    rows = np.arange(2 * 37)
    if keep:
        options["samples"] = [f"s{i}" for i in keep]
        rows = np.array([2 * i + h for i in keep for h in (0, 1)])
    result, values = dense(phased_set, options, haplotype=True)
    mask = np.isin(phased_set.variant_ids, variants)
    expected, _ = phased_set.haplotypes()
    np.testing.assert_array_equal(values, expected[rows][:, mask])
    assert ids(result) == variants
    samples = pa.table(result["samples"]).column("iid").to_pylist()
    assert samples[:4] == (["s0", "s0", "s1", "s1"] if not keep else ["s1", "s1", "s2", "s2"])


def test_unphased_het_in_a_haplotype_read_is_refused(phased_set):
    with pytest.raises(kiln.KilnUnsupportedRepresentationError) as info:
        dense(phased_set, HARD, haplotype=True)
    assert info.value.args == ("unphased pgen heterozygous hardcall retained in haplotype read",)


def test_sparse_haplotypes_match_dense(phased_set):
    keep = phased_variants(phased_set)
    options = {"dosage": "hardcall", "variants": predicate("id_in", values=keep)}
    complete = [v for v, column in zip(phased_set.variant_ids, phased_set.hardcalls().T)
                if v in keep and not np.isnan(column).any()]
    options["variants"] = predicate("id_in", values=complete)
    _, from_sparse = sparse(phased_set, options, haplotype=True)
    _, from_dense = dense(phased_set, options, haplotype=True)
    np.testing.assert_array_equal(from_sparse, from_dense)
    with pytest.raises(kiln.KilnMissingDataError):
        sparse(phased_set, {"dosage": "hardcall", "variants": predicate("id_in", values=keep)},
               haplotype=True)


@pytest.mark.parametrize("window", [None, {"start": 7, "len": 30}])
def test_sparse_is_minor_allele_oriented(complete_set, window):
    options = {"dosage": "hardcall", "return_variants": True}
    if window:
        options["variant_window"] = window
    result, values = sparse(complete_set, options)
    calls = complete_set.hardcalls()
    if window:
        calls = calls[:, window["start"]:window["start"] + window["len"]]
    flip = calls.sum(axis=0) > calls.shape[0]
    expected = np.where(flip, 2 - calls, calls)
    np.testing.assert_array_equal(values, expected)
    rows = [row.split() for row in complete_set.pvar_rows()]
    if window:
        rows = rows[window["start"]:window["start"] + window["len"]]
    a1 = pa.table(result["variants"]).column("a1").to_pylist()
    assert a1 == [row[3] if f else row[4] for row, f in zip(rows, flip)]


# ---- fixed width, compressed .pvar, provisional REF, sample-id widths, two blocks ----


@pytest.fixture(scope="module")
def written_variants(plink2_dir, hardcall_set, dosage_set):
    """The same data rewritten: fixed width (format=2), .pvar.zst, and with
    provisional-REF flags (--ref-allele on a subset) in both widths."""
    out = {}
    run("plink2", "--pfile", str(hardcall_set.prefix), "--make-pgen", "format=2", "--out",
        str(plink2_dir / "fixed"))
    out["fixed"] = (Fileset(plink2_dir / "fixed"), hardcall_set)
    run("plink2", "--pfile", str(dosage_set.prefix), "--make-pgen", "vzs", "--out",
        str(plink2_dir / "zst"))
    out["zst"] = (Fileset(plink2_dir / "zst", ".pvar.zst"), dosage_set)
    rows = [row.split() for row in hardcall_set.pvar_rows()]
    (plink2_dir / "force.txt").write_text("".join(f"{r[2]}\t{r[3]}\n" for r in rows[:10]))
    run("plink2", "--pfile", str(hardcall_set.prefix), "--ref-allele", "force",
        str(plink2_dir / "force.txt"), "2", "1", "--make-pgen", "--out", str(plink2_dir / "pref"))
    out["provisional"] = (Fileset(plink2_dir / "pref"), None)
    run("plink2", "--pfile", str(plink2_dir / "pref"), "--make-pgen", "format=2", "--out",
        str(plink2_dir / "pref2"))
    out["provisional_fixed"] = (Fileset(plink2_dir / "pref2"), None)
    return out


@pytest.mark.parametrize("name", ["fixed", "zst", "provisional", "provisional_fixed"])
def test_rewritten_files_read_like_pgenlib(written_variants, name):
    fileset, _ = written_variants[name]
    _, values = dense(fileset, HARD)
    np.testing.assert_array_equal(values, fileset.hardcalls())
    _, windowed = dense(fileset, {**HARD, "variant_window": {"start": 100, "len": 50}})
    np.testing.assert_array_equal(windowed, values[:, 100:150])
    if name == "zst":
        np.testing.assert_array_equal(dense(fileset, DOSE)[1], fileset.dosages())
        metadata = kiln.read_metadata("plink2", fileset.members)
        assert pa.table(metadata["variants"]).num_rows == 300


def test_fixed_width_hard_calls_hold_no_dosages(written_variants):
    fileset, _ = written_variants["fixed"]
    with pytest.raises(kiln.KilnUnsupportedRepresentationError) as info:
        dense(fileset, DOSE)
    assert info.value.args == ("pgen does not contain dosage values",)
    with pytest.raises(kiln.KilnUnsupportedRepresentationError) as info:
        dense(fileset, HARD, haplotype=True)
    assert info.value.args == ("plink2 haplotype reads require variable-width explicit phased records",)


def test_dosage_read_of_a_file_without_any_dosage_track_is_refused(hardcall_set):
    with pytest.raises(kiln.KilnUnsupportedRepresentationError) as info:
        dense(hardcall_set, DOSE)
    assert info.value.args == ("pgen does not contain dosage values",)


@pytest.mark.parametrize("samples", [256, 257])
def test_sample_id_widths(plink2_dir, samples):
    fileset = dummy(plink2_dir, f"n{samples}", samples, 60, "dosage-freq=0.2")
    np.testing.assert_array_equal(dense(fileset, HARD)[1], fileset.hardcalls())
    np.testing.assert_array_equal(dense(fileset, DOSE)[1], fileset.dosages())


@pytest.fixture(scope="module")
def two_blocks(plink2_dir):
    """More than 65,536 variants: two variant blocks of the record table."""
    return dummy(plink2_dir, "two_blocks", 6, 65600)


@pytest.mark.parametrize("window", [None, {"start": 65530, "len": 20}, {"start": 0, "len": 3},
                                    {"start": 65590, "len": 100}])
def test_two_variant_blocks(two_blocks, window):
    reference = two_blocks.hardcalls()
    options = dict(HARD)
    if window:
        options["variant_window"] = window
        reference = reference[:, window["start"]:window["start"] + window["len"]]
    np.testing.assert_array_equal(dense(two_blocks, options)[1], reference)
    # The statistics-only strategy grows the record table while the window is not full.
    maf = {**options, "variants": predicate("maf", min=0.01)}
    full = two_blocks.hardcalls()
    keep_all = dense(two_blocks, {**HARD, "variants": predicate("maf", min=0.01),
                                  "return_variants": True})[1]
    if window:
        keep_all = keep_all[:, window["start"]:window["start"] + window["len"]]
    np.testing.assert_array_equal(dense(two_blocks, maf)[1], keep_all)
    assert full.shape[1] == 65600


# ---- keep lists, windows, filters, strategies ----


def test_keep_list_in_source_order(dosage_set):
    iids = dosage_set.iids
    keep = [iids[30], iids[2], iids[17]]
    result, values = dense(dosage_set, {**HARD, "samples": keep, "return_samples": True})
    np.testing.assert_array_equal(values, dosage_set.hardcalls()[[2, 17, 30]])
    assert pa.table(result["samples"]).column("iid").to_pylist() == [iids[2], iids[17], iids[30]]
    _, doses = dense(dosage_set, {**DOSE, "samples": keep})
    np.testing.assert_array_equal(doses, dosage_set.dosages()[[2, 17, 30]])


@pytest.mark.parametrize("name", ["dosage_set", "ds_set", "hds_set"])
@pytest.mark.parametrize("count", [1, 7, -1])
def test_dosages_of_the_first_samples(name, count, request):
    """Keeping the first samples in order is decoded like every sample, with the dosage
    entries of later samples left out."""
    fileset = request.getfixturevalue(name)
    count = count % len(fileset.iids)
    assert 0 < count < len(fileset.iids)
    _, doses = dense(fileset, {**DOSE, "samples": list(fileset.iids[:count])})
    np.testing.assert_array_equal(doses, fileset.dosages()[:count])


STRATEGY_OPTIONS = [
    pytest.param({}, id="session"),
    pytest.param({"return_samples": True}, id="window"),
    pytest.param({"return_variants": True}, id="window-variants"),
    pytest.param({"window_only": True}, id="matrix-only"),
    pytest.param({"filter_stats": True}, id="statistics-only"),
    pytest.param({"filter_meta": True, "return_variants": True}, id="session-filter"),
]


@pytest.mark.parametrize("flags", STRATEGY_OPTIONS)
@pytest.mark.parametrize("window", [(0, 300), (13, 40), (295, 20), (400, 3), (5, 0)])
@pytest.mark.parametrize("keep", [False, True])
def test_strategies_agree_with_the_session(hardcall_set, flags, window, keep):
    flags = dict(flags)
    options = {**HARD, "variant_window": {"start": window[0], "len": window[1]}}
    session = {**HARD}
    if flags.pop("filter_stats", False):
        options["variants"] = session["variants"] = predicate("maf", min=0.1)
    if flags.pop("filter_meta", False):
        options["variants"] = session["variants"] = {
            "op": "and", "left": predicate("snp"), "right": predicate("maf", min=0.1)}
    flags.pop("window_only", None)
    options.update(flags)
    session.update(flags)
    session["return_variants"] = True
    if keep:
        chosen = hardcall_set.iids[::3]
        options["samples"] = session["samples"] = chosen
    # The reference: the whole read through the session, windowed afterwards.
    whole_result, whole = dense(hardcall_set, session)
    start, length = window
    expected = whole[:, start:start + length]
    result, values = dense(hardcall_set, options)
    np.testing.assert_array_equal(values, expected)
    diagnostics = result["diagnostics"]
    assert diagnostics["retained_variants"] == expected.shape[1]
    assert diagnostics["retained_samples"] == whole.shape[0]
    if options.get("return_variants"):
        assert ids(result) == ids(whole_result)[start:start + length]
    if "variants" not in options:
        assert diagnostics["candidate_variants"] == expected.shape[1]


def test_window_counts_variants_that_pass_the_filter(hardcall_set):
    every_other = hardcall_set.variant_ids[::2]
    result, values = dense(hardcall_set, {**HARD, "variants": predicate("id_in", values=every_other),
                                          "variant_window": {"start": 1, "len": 2},
                                          "return_variants": True})
    assert ids(result) == [hardcall_set.variant_ids[2], hardcall_set.variant_ids[4]]
    np.testing.assert_array_equal(values, hardcall_set.hardcalls()[:, [2, 4]])


@pytest.mark.parametrize(("case", "variant_filter"), [
    ("maf", predicate("maf", min=0.2)),
    ("missing_rate", predicate("missing_rate", max=0.25)),
    ("polymorphic", predicate("polymorphic")),
    ("mac", {"op": "and", "left": predicate("chrom", value="1"),
             "right": predicate("mac", min=12)}),
])
@pytest.mark.parametrize("kind", ["hard", "dosage"])
@pytest.mark.parametrize("keep", [False, True])
def test_genotype_filters_match_numpy(dosage_set, case, variant_filter, kind, keep):
    values = dosage_set.hardcalls() if kind == "hard" else dosage_set.dosages()
    options = {**(HARD if kind == "hard" else DOSE), "variants": variant_filter}
    if keep:
        options["samples"] = dosage_set.iids[1::2]
        values = values[1::2]
    called = (~np.isnan(values)).sum(axis=0)
    alt = np.nansum(values, axis=0)
    minor = np.minimum(alt, 2 * called - alt)
    with np.errstate(invalid="ignore", divide="ignore"):
        maf = minor / (2 * called)
    missing = np.isnan(values).sum(axis=0) / values.shape[0]
    f32 = lambda x: float(np.float32(x))  # noqa: E731  thresholds are held as float32
    expected = {
        "maf": maf >= f32(0.2),
        "missing_rate": missing <= f32(0.25),
        "polymorphic": minor > 0,
        "mac": minor >= 12,
    }[case]
    assert expected.any()
    result, got = dense(dosage_set, options)
    np.testing.assert_array_equal(got, values[:, expected])
    diagnostics = result["diagnostics"]
    assert diagnostics["dropped_genotype_variants"] == (~expected).sum()
    assert diagnostics["candidate_variants"] == 300


def test_haplotype_dosage_filter_judges_sample_dosages(hds_set):
    dosages = hds_set.dosages()
    called = (~np.isnan(dosages)).sum(axis=0)
    alt = np.nansum(dosages, axis=0)
    maf = np.minimum(alt, 2 * called - alt) / (2 * called)
    expected = maf >= np.float32(0.15)
    _, values = dense(hds_set, {**DOSE, "variants": predicate("maf", min=0.15)}, haplotype=True)
    np.testing.assert_array_equal(values, hds_set.haplotype_dosages()[:, expected])


@pytest.mark.parametrize("policy", ["nan", "impute", "raise"])
def test_missing_policies(dosage_set, policy):
    options = {"dosage": "hardcall", "missing": policy}
    reference = dosage_set.hardcalls()
    if policy == "raise":
        with pytest.raises(kiln.KilnMissingDataError):
            dense(dosage_set, options)
        with pytest.raises(kiln.KilnMissingDataError):
            dense(dosage_set, {**options, "dosage": "dosage"})
        return
    _, values = dense(dosage_set, options)
    if policy == "impute":
        means = np.nanmean(reference, axis=0)
        reference = np.where(np.isnan(reference), means, reference)
    np.testing.assert_allclose(values, reference, rtol=1e-6)


# ---- blocks ----


def stream(fileset, options, block_size, kind="geno", sparse_blocks=False):
    reader = kiln._BlockReader("plink2", fileset.members, kind, sparse_blocks, options, block_size)
    blocks = []
    while (block := reader.next_block()) is not None:
        blocks.append(block)
    assert reader.next_block() is None
    return blocks


@pytest.mark.parametrize(("fixture", "kind", "options"), [
    ("hardcall_set", "geno", HARD),
    ("dosage_set", "geno", DOSE),
    ("hds_set", "haplo", DOSE),
    ("hardcall_set", "geno", {**HARD, "variants": predicate("maf", min=0.15)}),
    ("dosage_set", "geno", {**DOSE, "variants": predicate("snp"), "samples": ["per3", "per9"]}),
])
@pytest.mark.parametrize("block_size", [1, 64, 1000])
def test_blocks_concatenate_to_the_whole_read(request, fixture, kind, options, block_size):
    fileset = request.getfixturevalue(fixture)
    options = {**options, "return_variants": True, "return_samples": True}
    whole_result, whole = dense(fileset, options, haplotype=kind == "haplo")
    blocks = stream(fileset, options, block_size, kind)
    widths = [b["shape"][1] for b in blocks]
    assert all(1 <= w <= block_size for w in widths)
    assert sum(widths) == whole.shape[1]
    if blocks:
        np.testing.assert_array_equal(np.hstack([matrix(b) for b in blocks]), whole)
        assert sum((ids(b) for b in blocks), []) == ids(whole_result)
        candidates = [b["diagnostics"]["candidate_variants"] for b in blocks]
        assert candidates == sorted(candidates)
        assert [b["diagnostics"]["retained_variants"] for b in blocks] == widths


def test_sparse_blocks_concatenate(complete_set):
    blocks = stream(complete_set, {"dosage": "hardcall"}, 64, sparse_blocks=True)
    assert [b["shape"][1] for b in blocks] == [64, 56]
    _, whole = sparse(complete_set, {"dosage": "hardcall"})
    assert sum(b["indptr"][-1] for b in blocks) == int((whole != 0).sum())


def test_sparse_dosage_blocks_are_refused(dosage_set):
    with pytest.raises(kiln.KilnUnsupportedRepresentationError):
        kiln._BlockReader("plink2", dosage_set.members, "geno", True, DOSE, 10)


def test_constant_false_filter_yields_nothing(hardcall_set):
    never = {"op": "and", "left": predicate("chrom", value="1"), "right": predicate("chrom", value="2")}
    assert stream(hardcall_set, {**HARD, "variants": never}, 10) == []
    result, values = dense(hardcall_set, {**HARD, "variants": never, "return_samples": True})
    assert values.shape == (41, 0) and result["diagnostics"]["candidate_variants"] == 0


def test_empty_haplotype_result_has_two_rows_per_sample(hds_set):
    result, values = dense(hds_set, {**DOSE, "variant_window": {"start": 0, "len": 0},
                                     "return_samples": True}, haplotype=True)
    assert values.shape == (74, 0)
    assert pa.table(result["samples"]).num_rows == 74


# ---- metadata ----


def test_metadata_matches_the_text(dosage_set):
    metadata = kiln.read_metadata("plink2", dosage_set.members)
    variants = pa.table(metadata["variants"])
    rows = [row.split() for row in dosage_set.pvar_rows()]
    assert variants.column("chrom").to_pylist() == [r[0] for r in rows]
    assert variants.column("pos").to_pylist() == [int(r[1]) for r in rows]
    assert variants.column("id").to_pylist() == [r[2] for r in rows]
    assert variants.column("a0").to_pylist() == [r[3] for r in rows]
    assert variants.column("a1").to_pylist() == [r[4] for r in rows]
    samples = pa.table(metadata["samples"])
    assert samples.column("iid").to_pylist() == dosage_set.iids
