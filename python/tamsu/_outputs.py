"""Files the command line writes: never over one of its inputs, and whole or not at all.

Each output is written to a temporary file in the folder of its final path and moved
there with ``os.replace`` only once every output of the command is complete, so a
failed or interrupted command leaves the earlier files as they were and no partial
file that reads as a valid, smaller result. A folder output (a Zarr store) is filled
under a temporary name beside it and renamed the same way.
"""

from __future__ import annotations

import contextlib
import os
import secrets
import shutil
import tempfile
from collections.abc import Iterator, Sequence
from types import TracebackType
from typing import IO


def same_file(a: str, b: str) -> bool:
    """Whether two paths name one file: the same resolved path (symlinks followed), or
    one file reached another way (a hard link, a bind mount)."""
    if os.path.realpath(a) == os.path.realpath(b):
        return True
    try:
        return os.path.samefile(a, b)
    except OSError:  # one of them does not exist yet
        return False


def refuse_inputs(outputs: Sequence[str], inputs: Sequence[tuple[str, str]]) -> None:
    """Raises ValueError when an output would write over an input (``inputs`` pairs a
    description such as "the source's bed member" with its path) or over another output."""
    for i, output in enumerate(outputs):
        for what, path in inputs:
            if same_file(output, path):
                raise ValueError(f"refusing to write {output}: it is {what} {path}")
        for other in outputs[:i]:
            if same_file(output, other):
                raise ValueError(f"refusing to write {output}: it is the same file as the output {other}")


def refuse_folder(output: str, inputs: Sequence[tuple[str, str]]) -> None:
    """Raises ValueError when a folder output would write over an input: when it is one,
    or holds one (replacing the folder would remove it)."""
    refuse_inputs([output], inputs)
    folder = os.path.realpath(output) + os.sep
    for what, path in inputs:
        if os.path.realpath(path).startswith(folder):
            raise ValueError(f"refusing to write {output}: it holds {what} {path}")


@contextlib.contextmanager
def staged_folder(path: str, overwrite: bool) -> Iterator[str]:
    """A new folder beside ``path`` to fill; it becomes ``path`` when the block ends
    without an error, and is removed otherwise. An existing ``path`` is refused unless
    ``overwrite``, and is then replaced only once the new folder is complete."""
    final = os.path.realpath(path)
    if os.path.lexists(final) and not overwrite:
        raise FileExistsError(f"{path} exists; pass overwrite=True (--overwrite) to replace it")
    folder, name = os.path.split(final)
    temporary = tempfile.mkdtemp(prefix=f".{name}.", suffix=".partial", dir=folder)
    try:
        yield temporary
        _swap_in(temporary, final)
    finally:
        shutil.rmtree(temporary, ignore_errors=True)


def _swap_in(temporary: str, final: str) -> None:
    """Moves ``temporary`` to ``final``; an existing ``final`` is moved aside first and
    removed only after, so a failure leaves one of the two in place."""
    if not os.path.lexists(final):
        os.rename(temporary, final)
        return
    folder, name = os.path.split(final)
    old = tempfile.mkdtemp(prefix=f".{name}.", suffix=".old", dir=folder)
    os.rename(final, os.path.join(old, name))
    try:
        os.rename(temporary, final)
    except BaseException:
        os.rename(os.path.join(old, name), final)
        os.rmdir(old)
        raise
    shutil.rmtree(old, ignore_errors=True)


def _create_beside(path: str) -> tuple[str, IO[bytes]]:
    """A new, empty file in the folder of ``path``, with the permissions a plain open
    would give it (0o666 less the umask)."""
    folder, name = os.path.split(path)
    flags = os.O_RDWR | os.O_CREAT | os.O_EXCL | getattr(os, "O_CLOEXEC", 0)
    while True:
        temporary = os.path.join(folder, f".{name}.{secrets.token_hex(6)}.partial")
        try:
            descriptor = os.open(temporary, flags, 0o666)
        except FileExistsError:
            continue
        return temporary, os.fdopen(descriptor, "w+b")


class Staging:
    """Temporary files that become the outputs on a clean exit and vanish otherwise.

    ``open(path)`` gives the file that will replace ``path`` (its target, when ``path``
    is a symlink, as a plain open would write); ``scratch(path)`` one that is always
    removed. Outputs are moved into place in the order they were opened.
    """

    def __init__(self) -> None:
        self._files: list[tuple[str, IO[bytes], str | None]] = []  # temporary, file, final path

    def open(self, path: str) -> IO[bytes]:
        final = os.path.realpath(path)
        temporary, file = _create_beside(final)
        self._files.append((temporary, file, final))
        return file

    def path(self, path: str) -> str:
        """The name of the file that will replace ``path``, for writers that open files
        by name (SQLite); it exists, empty, and is moved into place like ``open``'s."""
        self.open(path)
        return self._files[-1][0]

    def scratch(self, path: str) -> IO[bytes]:
        temporary, file = _create_beside(os.path.realpath(path))
        self._files.append((temporary, file, None))
        return file

    def __enter__(self) -> Staging:
        return self

    def __exit__(self, kind: type[BaseException] | None, error: BaseException | None, tb: TracebackType | None) -> None:
        try:
            if kind is None:
                self._commit()
        finally:
            self._discard()

    def _commit(self) -> None:
        for _, file, final in self._files:
            if final is not None:
                file.flush()
                os.fsync(file.fileno())
        for entry in list(self._files):
            temporary, file, final = entry
            if final is not None:
                file.close()
                os.replace(temporary, final)
                self._files.remove(entry)

    def _discard(self) -> None:
        for temporary, file, _ in self._files:
            file.close()
            with contextlib.suppress(FileNotFoundError):
                os.remove(temporary)
        self._files = []
