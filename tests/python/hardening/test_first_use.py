"""A fresh interpreter whose threads all make their first reads at once: whatever the
engine builds once per process (decode tables, CPU feature checks, the library's
logging switch, exception classes) must be built once and seen whole by every thread
(also run under ThreadSanitizer, which then checks the child too)."""

import json
import os
import pathlib
import subprocess
import sys

import pytest

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import hardening_support as hs  # noqa: E402

CHILD = r"""
import json, sys, threading
sys.path.insert(0, sys.argv[1])
import hardening_support as hs

sources = {name: hs.Source(**fields) for name, fields in json.loads(sys.argv[2]).items()}
work = [(source, request) for source in sources.values()
        for request in hs.format_requests(source).values()]
work.append((hs.Source("bgen", {"bgen": sys.argv[3]}, []), hs.Request("dense")))  # a missing file
barrier = threading.Barrier(len(work))
threaded = [None] * len(work)

def first_read(i):
    barrier.wait()
    threaded[i] = hs.outcome(*work[i])

threads = [threading.Thread(target=first_read, args=(i,)) for i in range(len(work))]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
different = [f"{source.fmt} {request}" for (source, request), got in zip(work, threaded)
             if not hs.same_outcome(got, hs.outcome(source, request))]
print(json.dumps({"reads": len(work), "different": different}))
"""


@pytest.mark.concurrency
def test_first_reads_of_every_format_at_once(tmp_path):
    sources = hs.build_sources(tmp_path / "sources", samples=9, variants=40, seed=3)
    fields = {name: {"fmt": s.fmt, "members": s.members, "iids": s.iids, "unphased": s.unphased}
              for name, s in sources.items()}
    env = dict(os.environ)
    if "TAMSU_CHILD_PRELOAD" in env:  # the sanitizer runtime the interpreter needs first
        env["LD_PRELOAD"] = env["TAMSU_CHILD_PRELOAD"]
    child = subprocess.run([sys.executable, "-c", CHILD, str(HERE), json.dumps(fields),
                            str(tmp_path / "missing.bgen")], capture_output=True, text=True, timeout=600,
                           env=env)
    assert child.returncode == 0, child.stderr[-4000:]
    report = json.loads(child.stdout.strip().splitlines()[-1])
    assert report["different"] == []
    assert report["reads"] > 50
