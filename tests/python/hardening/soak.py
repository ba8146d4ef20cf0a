"""Many threads reading the same sources at once, each result compared exactly with the
single-threaded read of the same request; shared block readers drained by several
threads and closed early at random. Used by test_soak.py and bench/bench_soak.py."""

from __future__ import annotations

import ctypes
import ctypes.util
import dataclasses
import gc
import random
import threading
import time

import hardening_support as hs
import tamsu._kiln as kiln

# the source each format is soaked on: indexed where the format has an index
SOAK_SOURCES = {"plink1": "plink1", "plink2": "plink2", "vcf": "vcf_tbi", "bcf": "bcf", "bgen": "bgen"}
CALLS = {
    "plink1": ["dense", "sparse", "metadata", "blocks", "sparse_blocks"],
    "plink2": ["dense", "dosage", "sparse", "haplo", "haplo_sparse", "haplo_dosage", "metadata", "blocks",
               "haplo_blocks"],
    "vcf": ["dense", "dosage", "sparse", "haplo", "haplo_sparse", "metadata", "blocks", "haplo_blocks"],
    "bgen": ["dosage", "haplo_dosage", "metadata", "blocks"],
}
CALLS["bcf"] = CALLS["vcf"]


def random_filter(rng: random.Random, source: hs.Source, ids: list[str]):
    choices = [
        None,
        hs.predicate("maf", min=round(rng.uniform(0, 0.4), 2)),
        hs.predicate("region", value=f"{rng.choice('12')}:{rng.randrange(900, 20000)}-{rng.randrange(20000, 60000)}"),
        hs.predicate("id_in", values=rng.sample(ids, rng.randrange(0, 12))),
        hs.predicate("chrom", value=rng.choice("12")),
        {"op": "not", "expr": hs.predicate("maf", max=0.1)},
        {"op": "and", "left": hs.predicate("region", value="1:1000-15000"), "right": hs.predicate("mac", min=3)},
        hs.predicate("missing_rate", max=round(rng.uniform(0, 0.2), 2)),
    ]
    chosen = rng.choice(choices)
    if source.fmt == "bgen" and rng.random() < 0.5:
        unphased = hs.predicate("id_in", values=source.unphased)
        chosen = {"op": "not", "expr": unphased} if chosen is None else {
            "op": "and", "left": chosen, "right": {"op": "not", "expr": unphased}}
    return chosen


def random_request(rng: random.Random, source: hs.Source, ids: list[str]) -> hs.Request:
    call = rng.choice(CALLS[source.fmt])
    options = {
        "dosage": "dosage" if "dosage" in call or source.fmt == "bgen" else "hardcall",
        "missing": rng.choice(["nan", "nan", "nan", "impute", "impute", "raise"]),
        "return_samples": rng.random() < 0.5,
        "return_variants": rng.random() < 0.5,
    }
    if rng.random() < 0.5:
        options["samples"] = rng.sample(source.iids, rng.randrange(1, len(source.iids) + 1))
        if rng.random() < 0.05:
            options["samples"].append("nobody")  # a sample filter error, compared like any outcome
    if (variants := random_filter(rng, source, ids)) is not None:
        options["variants"] = variants
    sparse = "sparse" in call
    if sparse:
        options["missing"] = None
        if rng.random() < 0.8:  # sparse reads refuse missing calls: mostly keep complete variants
            complete = hs.COMPLETE
            options["variants"] = complete if variants is None else {"op": "and", "left": variants, "right": complete}
    haplo = call.startswith("haplo")
    if call.endswith("blocks"):
        return hs.Request("blocks", options, kind="haplo" if haplo else "geno", sparse=sparse,
                          block_size=rng.randrange(1, 40))
    if rng.random() < 0.3:
        options["variant_window"] = {"start": rng.randrange(0, 40), "len": rng.randrange(0, 80)}
    if call == "metadata":
        return hs.Request("metadata")
    whole = ("haplo_" if haplo else "") + ("sparse" if sparse else "dense")
    return hs.Request(whole, options)


@dataclasses.dataclass
class Slot:
    """A block reader shared by the threads, with what they have taken from it."""

    request: hs.Request
    expected: list
    reader: object
    received: list = dataclasses.field(default_factory=list)  # (thread, block)
    closed: bool = False
    inflight: int = 0  # threads between next_block and recording its block


@dataclasses.dataclass
class Figures:
    reads: int = 0
    mismatches: int = 0
    closed_none: int = 0
    shared_blocks: int = 0
    problems: list = dataclasses.field(default_factory=list)
    fds: dict = dataclasses.field(default_factory=dict)
    rss: dict = dataclasses.field(default_factory=dict)
    seconds: float = 0.0


def settle() -> None:
    """Collects garbage and hands freed heap back to the system, so that resident memory
    counts what is still held rather than the allocator's free lists."""
    gc.collect()
    libc = ctypes.CDLL(ctypes.util.find_library("c"))
    if hasattr(libc, "malloc_trim"):
        libc.malloc_trim(0)


def stream_blocks(source: hs.Source, request: hs.Request) -> list[hs.Result]:
    reader = kiln._BlockReader(source.fmt, source.members, request.kind, request.sparse, request.options,
                               request.block_size)
    blocks = []
    while (block := reader.next_block()) is not None:
        blocks.append(hs.reduce(block))
    reader.close()
    return blocks


class Soak:
    def __init__(self, sources: dict[str, hs.Source], formats: list[str], requests_per_format: int, seed: int):
        rng = random.Random(seed)
        self.sources = {fmt: sources[SOAK_SOURCES[fmt]] for fmt in formats}
        self.requests = []
        for fmt, source in self.sources.items():
            ids = kiln.read_metadata(source.fmt, source.members)
            ids = hs.table(ids["variants"])["id"]
            for _ in range(requests_per_format):
                self.requests.append((source, random_request(rng, source, ids)))
        # Expected outcomes, single-threaded (this also warms every code path up).
        self.expected = [hs.outcome(source, request) for source, request in self.requests]
        self.streams = [(s, r) for s, r in self.requests if r.call == "blocks"]
        self.stream_expected = {}
        self.figures = Figures()
        self.lock = threading.Lock()
        self.slots: list[Slot] = []

    def new_slot(self, rng: random.Random) -> Slot | None:
        candidates = [(s, r) for s, r in self.streams if not isinstance(self.expected_stream(s, r), tuple)]
        if not candidates:
            return None
        source, request = rng.choice(candidates)
        reader = kiln._BlockReader(source.fmt, source.members, request.kind, request.sparse, request.options,
                                   request.block_size)
        return Slot(request, self.expected_stream(source, request), reader)

    def expected_stream(self, source, request):
        key = id(request)
        if key not in self.stream_expected:
            try:
                self.stream_expected[key] = stream_blocks(source, request)
            except Exception as error:  # noqa: BLE001 - streams that fail are not shared
                self.stream_expected[key] = (type(error).__name__, str(error))
        return self.stream_expected[key]

    def problem(self, text: str) -> None:
        with self.lock:
            self.figures.mismatches += 1
            if len(self.figures.problems) < 20:
                self.figures.problems.append(text)

    def check_slot(self, slot: Slot) -> None:
        """Every block taken is one of the stream's, none twice, each thread's in order,
        and all of them unless the reader was closed early."""
        taken = []
        for thread, block in slot.received:
            at = [i for i, want in enumerate(slot.expected) if hs.same_outcome(block, want)]
            if not at:
                self.problem(f"shared block not in the stream: {slot.request}")
                return
            taken.append((thread, at[0]))
        indices = [i for _, i in taken]
        if len(set(indices)) != len(indices):
            self.problem(f"a shared block was handed out twice: {slot.request}")
        for thread in {t for t, _ in taken}:
            mine = [i for t, i in taken if t == thread]
            if mine != sorted(mine):
                self.problem(f"a thread took shared blocks out of order: {slot.request}")
        if not slot.closed and sorted(indices) != list(range(len(slot.expected))):
            self.problem(f"a shared stream lost blocks: {len(indices)} of {len(slot.expected)}")

    def retire(self, index: int, slot: Slot, rng: random.Random) -> None:
        with self.lock:
            if self.slots[index] is not slot:
                return
            replacement = self.new_slot(rng)
            if replacement is not None:
                self.slots[index] = replacement
        slot.reader.close()
        while slot.inflight:  # a block handed out just before the end is still being recorded
            time.sleep(0.0005)
        self.check_slot(slot)

    def shared_step(self, rng: random.Random, thread: int) -> None:
        index = rng.randrange(len(self.slots))
        slot = self.slots[index]
        if rng.random() < 0.08:
            slot.closed = True
            slot.reader.close()
            return
        closed = slot.closed
        with self.lock:
            slot.inflight += 1
        try:
            block = slot.reader.next_block()
        except Exception as error:  # noqa: BLE001
            self.problem(f"shared next_block raised {type(error).__name__}: {error}")
            block = None
        finally:
            if block is None:
                with self.lock:
                    slot.inflight -= 1
        if block is None:
            if closed or slot.closed:
                with self.lock:
                    self.figures.closed_none += 1
            self.retire(index, slot, rng)
            return
        reduced = hs.reduce(block)
        with self.lock:
            slot.received.append((thread, reduced))
            slot.inflight -= 1
            self.figures.shared_blocks += 1

    def worker(self, thread: int, reads: int, seed: int) -> None:
        rng = random.Random(seed)
        for _ in range(reads):
            if self.slots and rng.random() < 0.25:
                self.shared_step(rng, thread)
            else:
                at = rng.randrange(len(self.requests))
                source, request = self.requests[at]
                got = hs.outcome(source, request)
                if not hs.same_outcome(got, self.expected[at]):
                    self.problem(f"{source.fmt} {request}: threaded outcome differs")
            with self.lock:
                self.figures.reads += 1

    def run(self, threads: int, reads: int, seed: int, shared_readers: int = 3) -> Figures:
        rng = random.Random(seed)
        settle()
        self.figures.fds["start"] = hs.open_fd_count()
        self.figures.rss["start"] = hs.rss_bytes()
        self.slots = [slot for slot in (self.new_slot(rng) for _ in range(shared_readers)) if slot is not None]
        start = time.perf_counter()
        workers = [threading.Thread(target=self.worker, args=(t, reads, seed * 1000 + t)) for t in range(threads)]
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join()
        self.figures.seconds = time.perf_counter() - start
        for slot in self.slots:
            slot.closed = True
            slot.reader.close()
        for slot in self.slots:
            self.check_slot(slot)
        self.slots = []
        settle()
        self.figures.fds["end"] = hs.open_fd_count()
        self.figures.rss["end"] = hs.rss_bytes()
        return self.figures
