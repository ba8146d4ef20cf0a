"""The identity of a source's files, recorded when they are first used, so that a source
whose files were replaced or rewritten is noticed instead of being read against the
sample and variant tables of the files it had before."""

from __future__ import annotations

import dataclasses
import os
import socket
import warnings
from collections.abc import Iterable

# Device numbers are local to a machine: a file on a shared file system has another
# st_dev on each host that mounts it, so tasks on other hosts compare the rest.
_HOST = socket.gethostname()


class SourceChangedError(RuntimeError):
    """A member or index of a source changed since the source first read it."""


SourceChangedError.__module__ = "tamsu"  # where users import it from


@dataclasses.dataclass(frozen=True)
class FileIdentity:
    size: int
    mtime_ns: int
    inode: int
    device: int

    @classmethod
    def of(cls, path: str) -> FileIdentity | None:
        """The file's identity; None when it cannot be found (the read that follows
        reports that in the engine's words)."""
        try:
            stat = os.stat(path)
        except OSError:
            return None
        return cls(stat.st_size, stat.st_mtime_ns, stat.st_ino, stat.st_dev)

    def same_file(self, other: FileIdentity, same_host: bool) -> bool:
        if same_host:
            return self == other
        return (self.size, self.mtime_ns, self.inode) == (other.size, other.mtime_ns, other.inode)


@dataclasses.dataclass(frozen=True)
class Snapshot:
    """The identities of a source's files at one moment, and the host that took them."""

    files: tuple[tuple[str, FileIdentity | None], ...]
    host: str = _HOST

    @classmethod
    def take(cls, paths: Iterable[str]) -> Snapshot:
        return cls(tuple((path, FileIdentity.of(path)) for path in dict.fromkeys(paths)))

    def identity(self, path: str) -> FileIdentity | None:
        return dict(self.files).get(path)

    def check(self) -> None:
        """Raises SourceChangedError naming the first file that is no longer the one
        recorded: replaced, rewritten, touched or removed."""
        same_host = self.host == _HOST
        for path, recorded in self.files:
            now = FileIdentity.of(path)
            if recorded is None and now is None:
                continue
            if now is None:
                raise SourceChangedError(f"{path} changed since it was opened (it is gone); open the source again")
            if recorded is None or not recorded.same_file(now, same_host):
                raise SourceChangedError(
                    f"{path} changed since it was opened (it was replaced or modified); open the source again"
                )


def warn_if_index_older(snapshot: Snapshot, data: str, index: str) -> None:
    """Warns, as htslib does, when an index was last written before its data file: it
    may describe another version of the data."""
    index_identity, data_identity = snapshot.identity(index), snapshot.identity(data)
    if index_identity is None or data_identity is None:
        return
    # whole seconds, as htslib compares them: a copy that wrote the index a moment
    # before its data is not stale
    if index_identity.mtime_ns // 10**9 < data_identity.mtime_ns // 10**9:
        warnings.warn(
            f"index {index} is older than its data file {data}; it may describe other data: rebuild it",
            UserWarning,
            stacklevel=4,
        )
