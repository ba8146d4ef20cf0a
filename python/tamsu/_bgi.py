"""Writing the .bgi index of a BGEN file: an SQLite database with the ``Variant`` table
(one row per variant block: its chromosome, position, rsid, alleles and byte range) and
the ``Metadata`` table that describes the indexed file, in the layout other readers of
.bgi files use. The rows come from one scan of the record headers by the engine, which
itself writes nothing; the database is written under a temporary name beside its final
path and moved there only when complete.
"""

from __future__ import annotations

import os
import sqlite3
import time

import pyarrow as pa

from tamsu import _kiln
from tamsu._identity import Snapshot
from tamsu._outputs import Staging, refuse_inputs

VARIANT_TABLE = (
    "CREATE TABLE Variant (chromosome TEXT NOT NULL, position INT NOT NULL, rsid TEXT NOT NULL, "
    "number_of_alleles INT NOT NULL, allele1 TEXT NOT NULL, allele2 TEXT NULL, "
    "file_start_position INT NOT NULL, size_in_bytes INT NOT NULL, "
    "PRIMARY KEY (chromosome, position, rsid, allele1, allele2, file_start_position)) WITHOUT ROWID"
)
METADATA_TABLE = (
    "CREATE TABLE Metadata (filename TEXT NOT NULL, file_size INT NOT NULL, last_write_time INT NOT NULL, "
    "first_1000_bytes BLOB NOT NULL, index_creation_time INT NOT NULL)"
)
COLUMNS = ("chromosome", "position", "rsid", "number_of_alleles", "allele1", "allele2",
           "file_start_position", "size_in_bytes")


def index_path(bgen: str) -> str:
    """The name the engine opens: the data file's own name with ".bgi" appended."""
    return bgen + ".bgi"


def write_index(bgen: str) -> tuple[str, int]:
    """Writes the index of the BGEN file ``bgen`` beside it (replacing an older index);
    returns its path and the number of variants it lists. Raises ValueError when the
    index would be written over the data file, or when the file holds bytes after its
    last variant block (readers refuse an index that does not end where the file ends)."""
    index = index_path(bgen)
    refuse_inputs([index], [("the BGEN file", bgen)])
    snapshot = Snapshot.take([bgen])
    records = pa.table(_kiln.bgen_records({"bgen": bgen}))
    snapshot.check()
    _check_spans_file(bgen, records)
    with Staging() as staging:
        temporary = staging.path(index)
        try:
            _write_database(temporary, bgen, records)
        except sqlite3.Error as error:
            raise OSError(f"cannot write {index}: {error}") from error
        snapshot.check()  # the rows describe the file as it still is
    return index, records.num_rows


def _check_spans_file(bgen: str, records: pa.Table) -> None:
    if records.num_rows == 0:
        return
    end = records.column("file_start_position")[-1].as_py() + records.column("size_in_bytes")[-1].as_py()
    size = os.stat(bgen).st_size
    if end != size:
        raise ValueError(
            f"{bgen} holds {size - end} bytes after its last variant block (which ends at byte {end}); "
            "an index of it would not match it"
        )


def _write_database(path: str, bgen: str, records: pa.Table) -> None:
    info = os.stat(bgen)
    with open(bgen, "rb") as data:
        head = data.read(1000)
    # a fresh file that is only moved into place once complete needs no journal
    db = sqlite3.connect(path, isolation_level=None)
    try:
        db.execute("PRAGMA journal_mode = OFF")
        db.execute("PRAGMA synchronous = OFF")
        db.execute("BEGIN")
        db.execute(VARIANT_TABLE)
        db.execute(METADATA_TABLE)
        # a batch of rows at a time: Python objects for every row at once would take
        # far more memory than the table
        for batch in records.select(COLUMNS).to_batches(max_chunksize=1 << 16):
            columns = [column.to_pylist() for column in batch.columns]
            db.executemany("INSERT INTO Variant VALUES (?, ?, ?, ?, ?, ?, ?, ?)", zip(*columns))
        db.execute(
            "INSERT INTO Metadata VALUES (?, ?, ?, ?, ?)",
            (bgen, info.st_size, int(info.st_mtime), head, int(time.time())),
        )
        db.execute("COMMIT")
    finally:
        db.close()
