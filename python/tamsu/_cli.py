"""The command line: ``info`` describes a source, ``read`` writes its genotypes to a
NumPy file with the sample and variant tables beside it, ``convert`` writes a Zarr
store in sgkit's layout, ``index`` writes the .bgi index of a BGEN file. No command
writes over a file of the source, and outputs appear whole or not at all.

Outputs are staged and renamed by _outputs. Errors and warnings are one line each on
standard error ("tamsu: error: ...", "tamsu: warning: ..."); --debug adds the traceback of
an error. EPILOG, shown by every --help, lists the exit codes.
"""

from __future__ import annotations

import argparse
import contextlib
import io
import json
import os
import shutil
import sys
import traceback
import warnings
import zipfile
from collections.abc import Iterator, Sequence
from typing import IO, Any

import numpy as np
import pyarrow as pa

import tamsu
from tamsu import _bgi, _formats, _kiln, _optional
from tamsu._lazy import auto_chunk_variants
from tamsu._outputs import Staging, refuse_folder, refuse_inputs
from tamsu._source import Dosage
from tamsu.filters import Filter, chrom, maf, region

# Errors that end a command with exit code 1: the engine's, files that cannot be found
# or written, sources that cannot be told apart, exhausted memory, and an optional
# dependency a command needs that is not installed.
_RUN_ERRORS = (*tamsu.ERRORS, OSError, ValueError, MemoryError, ImportError)

EPILOG = """\
exit codes:
  0    success, also when no variant or no sample is left to write (a warning says so,
       and the outputs are written, empty)
  1    an error reading the source or writing an output: one line on standard error,
       its traceback too with --debug; no output is left behind
  2    a usage error (unknown option, bad value, wrong output suffix)
  130  interrupted (Ctrl-C); no output is left behind

Warnings (a region on a contig the source lacks, variant or sample IDs it does not
hold, an empty result) are lines "tamsu: warning: ..." on standard error.
"""

# The .npy header is written before the variant count is known and rewritten at the
# end, so it is padded to a fixed length that holds any shape.
_NPY_HEADER_BYTES = 128


def _debug_flag(parser: argparse.ArgumentParser, default: Any) -> None:
    parser.add_argument("--debug", action="store_true", default=default,
                        help="show the traceback of an error")


def _source_arguments(parser: argparse.ArgumentParser, path_help: str = "a source file or prefix") -> None:
    parser.add_argument("path", help=path_help)
    parser.add_argument("--format", choices=_formats.NAMES, metavar="FMT",
                        help=f"the source's format, when its path does not tell: {', '.join(_formats.NAMES)}")


def _progress_flag(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--progress", action=argparse.BooleanOptionalAction, default=None,
                        help="a progress bar on standard error (default: when it is a terminal)")


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="python -m tamsu", description=__doc__.split("\n\n")[0],
                                     epilog=EPILOG, formatter_class=argparse.RawDescriptionHelpFormatter)
    _debug_flag(parser, False)
    # --debug is taken after the command too; SUPPRESS keeps the command's parser from
    # resetting a --debug given before it
    common = argparse.ArgumentParser(add_help=False)
    _debug_flag(common, argparse.SUPPRESS)
    commands = parser.add_subparsers(dest="command", required=True)

    def command(name: str, help: str) -> argparse.ArgumentParser:
        return commands.add_parser(name, help=help, parents=[common], epilog=EPILOG,
                                   formatter_class=argparse.RawDescriptionHelpFormatter)

    info = command("info", "show a source's format, members, counts and reads")
    _source_arguments(info, "a source file (.bed, .pgen, .bgen, .vcf[.gz], .bcf) or prefix")
    info.add_argument("--json", action="store_true", help="print JSON")

    read = command("read", "read genotypes into a .npy or .npz file")
    _source_arguments(read)
    read.add_argument("-o", "--output", required=True, help="OUT.npy (dense) or OUT.npz")
    read.add_argument("--samples", metavar="FILE", help="individual IDs to keep, one a line, in the order wanted")
    read.add_argument("--region", metavar="R", help="chrom:start-end (1-based, inclusive) or a chromosome")
    read.add_argument("--maf", type=float, metavar="X", help="keep variants with minor allele frequency >= X")
    read.add_argument("--dosage", action="store_true", help="read dosages instead of hard calls")
    read.add_argument("--missing", choices=("nan", "raise", "impute"), default="nan", help="missing calls (dense)")
    read.add_argument("--sparse", action="store_true", help="sparse hard calls (needs .npz)")
    _progress_flag(read)
    read.add_argument("--threads", type=_threads, default=None, metavar="N",
                      help="threads to read with (default: every core this process may use)")

    convert = command("convert", "write a source as a Zarr store in sgkit's layout")
    _source_arguments(convert)
    convert.add_argument("output", help="OUT.zarr, a folder written whole or not at all")
    convert.add_argument("--samples", metavar="FILE", help="individual IDs to keep, one a line, in the order wanted")
    convert.add_argument("--chunk-variants", type=_chunk_variants, default="auto", metavar="N",
                         help="variants per Zarr chunk (default: auto, at most 10000)")
    convert.add_argument("--chunk-samples", type=int, default=10_000, metavar="N", help="samples per Zarr chunk")
    convert.add_argument("--compressor", metavar="CODEC",
                         help="Blosc codec and level, e.g. zstd:5 or lz4:3 (default zstd:5), or 'none'")
    convert.add_argument("--dosage", action="store_true", help="call_dosage from dosages instead of hard calls")
    convert.add_argument("--missing", choices=("nan", "impute"), default="nan", help="missing dosages")
    convert.add_argument("--overwrite", action="store_true", help="replace an existing OUT.zarr")
    _progress_flag(convert)
    convert.add_argument("--threads", type=_threads, default=None, metavar="N",
                         help="chunks read side by side, one thread each (default: every core)")

    index = command("index", "write FILE.bgen.bgi, the .bgi index of a BGEN file")
    index.add_argument("path", help="a .bgen file")
    return parser


def _chunk_variants(text: str) -> int | str:
    return text if text == "auto" else int(text)


def main(argv: Sequence[str] | None = None) -> int:
    parser = _parser()
    args = parser.parse_args(argv)
    if args.command == "read":
        suffix = os.path.splitext(args.output)[1].lower()
        if suffix not in (".npy", ".npz"):
            parser.error("the output must end in .npy or .npz")
        if args.sparse and suffix != ".npz":
            parser.error("--sparse writes compressed columns, which need an .npz output")
        if args.sparse and args.dosage:
            parser.error("--sparse reads hard calls only; drop --dosage")
    try:
        with _warnings_as_lines():
            _run(args)
    except KeyboardInterrupt:
        return _fail("interrupted", args.debug, 130, prefix="tamsu: ")
    except _RUN_ERRORS as error:
        return _fail(_message(error), args.debug, 1)
    except Exception as error:  # a fault of tamsu itself: still one line, and a way to see where
        hint = "" if args.debug else " (rerun with --debug for the traceback)"
        return _fail(f"{type(error).__name__}: {_message(error)}{hint}", args.debug, 1)
    return 0


def _run(args: argparse.Namespace) -> None:
    if args.command == "index":
        path, count = _bgi.write_index(args.path)
        print(f"wrote {path} ({count} variants)")
        return
    source = _open(args)
    if args.command == "info":
        _info(source, args.json, sys.stdout)
    elif args.command == "convert":
        _convert(source, args)
    else:
        _read(source, args)


def _message(error: BaseException) -> str:
    """The error's text on one line (an OSError's args are a number and a text)."""
    message = error.args[0] if len(error.args) == 1 else str(error)
    return " ".join(str(message).split("\n")).strip() or type(error).__name__


def _fail(message: str, debug: bool, code: int, prefix: str = "tamsu: error: ") -> int:
    if debug:
        traceback.print_exc(file=sys.stderr)
    sys.stderr.write(f"{prefix}{message}\n")
    sys.stderr.flush()
    return code


def _warn(message: str) -> None:
    sys.stderr.write(f"tamsu: warning: {' '.join(message.splitlines())}\n")
    sys.stderr.flush()


@contextlib.contextmanager
def _warnings_as_lines() -> Iterator[None]:
    """Shows the layer's warnings as the command's own lines, without file and line."""
    def show(message: Warning | str, *_: Any, **__: Any) -> None:
        _warn(str(message))

    with warnings.catch_warnings():
        warnings.showwarning = show
        yield


def _open(args: argparse.Namespace) -> tamsu.Source:
    try:
        return tamsu.open(args.path, format=args.format)
    except ValueError as error:
        # discovery speaks to Python callers; here the choice is an option
        message = _message(error).replace("choose one with format=", "choose one with --format")
        raise ValueError(message) from error


def _is_npz(output: str) -> bool:
    return output.lower().endswith(".npz")


# -- info ------------------------------------------------------------------------------


def _allowed_reads(fmt: str) -> list[str]:
    allowed = []
    for kind in ("geno", "haplo"):
        for dosage in ("hardcall", "dosage"):
            for sparse in (False, True):
                try:
                    _kiln.validate_read_support(fmt, kind, dosage, sparse)
                except _kiln.KilnUnsupportedRepresentationError:
                    continue
                allowed.append(f"{kind}/{dosage}/{'sparse' if sparse else 'dense'}")
    return allowed


def _indexes(source: tamsu.Source) -> list[str]:
    main = source.members[_formats.BY_NAME[source.format].main]
    return _formats.index_paths(source.format, main)


def _info(source: tamsu.Source, as_json: bool, out: IO[str]) -> None:
    n_samples, n_variants = source.shape
    report: dict[str, Any] = {
        "format": source.format,
        "members": source.members,
        "samples": n_samples,
        "variants": n_variants,
        "capabilities": source.capabilities,
        "indexes": _indexes(source),
        "reads": _allowed_reads(source.format),
    }
    if as_json:
        json.dump(report, out, indent=2)
        out.write("\n")
        return
    out.write(f"format: {report['format']}\n")
    out.write("members:\n")
    for name, path in report["members"].items():
        out.write(f"  {name}: {path}\n")
    out.write(f"samples: {n_samples}\nvariants: {n_variants}\n")
    flags = ", ".join(f"{k}={'yes' if v else 'no'}" for k, v in report["capabilities"].items())
    out.write(f"capabilities: {flags}\n")
    needs_index = bool(_formats.BY_NAME[source.format].indexes)
    out.write(f"indexes: {', '.join(report['indexes']) or ('none' if needs_index else 'not used')}\n")
    out.write(f"reads: {', '.join(report['reads'])}\n")


# -- read ------------------------------------------------------------------------------


def _where(args: argparse.Namespace) -> Filter | None:
    parts: list[Filter] = []
    if args.region:
        parts.append(region(args.region) if ":" in args.region else chrom(args.region))
    if args.maf is not None:
        parts.append(maf(min=args.maf))
    where = parts[0] if parts else None
    for part in parts[1:]:
        where = where & part  # type: ignore[operator]
    return where


def _sample_list(path: str | None) -> list[str] | None:
    if path is None:
        return None
    with open(path, encoding="utf-8") as lines:
        return [line.strip() for line in lines if line.strip()]


def _shows_progress(args: argparse.Namespace) -> bool:
    """--progress or --no-progress as given, else whether standard error is a terminal."""
    return sys.stderr.isatty() if args.progress is None else bool(args.progress)


def _progress(args: argparse.Namespace, total: int) -> Any:
    if not _shows_progress(args):
        return False
    if not _optional.has_module("tqdm"):
        if args.progress:
            _warn("--progress needs tqdm, which is not installed (pip install 'tamsu[progress]'); "
                  "reading without a bar")
        return False
    import tqdm

    return tqdm.tqdm(total=total, unit="variant", file=sys.stderr)


def _dosage(args: argparse.Namespace) -> Dosage:
    return "dosage" if args.dosage else None


def _output_stem(output: str) -> str:
    return os.path.splitext(output)[0]


def _inputs(source: tamsu.Source, sample_list: str | None) -> list[tuple[str, str]]:
    """Every file the read takes in, with what it is to the user."""
    inputs = _formats.source_files(source.format, source.members)
    if sample_list is not None:
        inputs.append(("the sample list", sample_list))
    return inputs


def _read(source: tamsu.Source, args: argparse.Namespace) -> None:
    stem = _output_stem(args.output)
    samples_path, variants_path = f"{stem}.samples.tsv", f"{stem}.variants.tsv"
    refuse_inputs([args.output, samples_path, variants_path], _inputs(source, args.samples))
    samples = _sample_list(args.samples)
    with Staging() as staging:
        # created first so that an unwritable folder fails before the read; the values
        # are moved into place last
        samples_out, variants_out = staging.open(samples_path), staging.open(variants_path)
        values_out = staging.open(args.output)
        sample_table, variant_tables = _write_values(source, args, samples, values_out, staging)
        if sample_table is None:  # no variant passed: the tables still describe the samples
            empty = source.read(samples, slice(0, 0), dosage=_dosage(args), missing=args.missing)
            sample_table, variant_tables = empty.samples, [empty.variants]
        variant_table = pa.concat_tables(variant_tables)
        _write_tsv(sample_table, samples_out)
        _write_tsv(variant_table, variants_out)
    _warn_if_empty(source, args, sample_table.num_rows, variant_table.num_rows)


def _warn_if_empty(source: tamsu.Source, args: argparse.Namespace, n_samples: int, n_variants: int) -> None:
    """Says so when the outputs hold no variant or no sample, and what left none."""
    if n_variants == 0:
        total = source.shape[1]
        asked = [f"--region {args.region}"] if getattr(args, "region", None) else []
        asked += [f"--maf {args.maf}"] if getattr(args, "maf", None) is not None else []
        why = (f"none of the source's {total} variants passed {' and '.join(asked)}" if asked and total
               else "the source has none")
        _warn(f"the result has 0 variants ({why}); the outputs are written, empty")
    if n_samples == 0:
        why = f"the sample list {args.samples} names none" if args.samples else "the source has none"
        _warn(f"the result has 0 samples ({why}); the outputs are written, empty")


def _write_values(
    source: tamsu.Source, args: argparse.Namespace, samples: list[str] | None, out: IO[bytes], staging: Staging
) -> tuple[pa.Table | None, list[pa.Table]]:
    """Streams the genotypes into ``out``; returns the sample table (None when no variant
    passed) and the variant tables of the blocks."""
    n_samples = len(samples) if samples is not None else source.shape[0]
    size = auto_chunk_variants(n_samples) // 2 or 64
    bar = _progress(args, source.shape[1])
    try:
        with source.iter_blocks(
            size, samples=samples, where=_where(args), dosage=_dosage(args), missing=args.missing,
            sparse=args.sparse, progress=bar, threads=args.threads,
        ) as blocks:
            if args.sparse:
                return _write_sparse(blocks, out, n_samples)
            if _is_npz(args.output):
                return _write_dense_npz(blocks, out, staging.scratch(args.output), n_samples)
            samples_table, variants, _ = _stream_npy(blocks, out, n_samples)
            return samples_table, variants
    finally:
        if bar is not False:
            bar.close()


def _npy_header(shape: tuple[int, int]) -> bytes:
    text = "{'descr': '<f4', 'fortran_order': True, 'shape': (%d, %d), }" % shape
    body = text.ljust(_NPY_HEADER_BYTES - 10 - 1) + "\n"
    return b"\x93NUMPY\x01\x00" + len(body).to_bytes(2, "little") + body.encode("latin1")


def _stream_npy(blocks: Any, out: IO[bytes], n_samples: int) -> tuple[pa.Table | None, list[pa.Table], int]:
    """Writes the blocks as one Fortran-ordered (samples, variants) float32 .npy: each
    block's variants follow the previous ones on disk, so nothing is held back."""
    out.write(_npy_header((n_samples, 0)))
    samples, variants, width = None, [], 0
    for block in blocks:
        column_major = np.asfortranarray(block.values, dtype=np.float32)
        out.write(column_major.T.astype("<f4", copy=False).tobytes())
        samples = block.samples if samples is None else samples
        variants.append(block.variants)
        width += block.values.shape[1]
    out.seek(0)
    out.write(_npy_header((n_samples, width)))
    return samples, variants, width


def _write_dense_npz(
    blocks: Any, out: IO[bytes], scratch: IO[bytes], n_samples: int
) -> tuple[pa.Table | None, list[pa.Table]]:
    """The values as one stored (uncompressed) member of a zip archive, under the key
    np.load gives them; they go through a scratch .npy, whose header is written last."""
    samples, variants, _ = _stream_npy(blocks, scratch, n_samples)
    scratch.seek(0)
    with zipfile.ZipFile(out, "w", zipfile.ZIP_STORED, allowZip64=True) as archive:
        with archive.open("values.npy", "w", force_zip64=True) as member:
            shutil.copyfileobj(scratch, member, 1 << 20)
    return samples, variants


def _write_sparse(blocks: Any, out: IO[bytes], n_samples: int) -> tuple[pa.Table | None, list[pa.Table]]:
    """Writes compressed sparse columns under the keys scipy.sparse.load_npz reads."""
    data, indices, pointers = [], [], [np.zeros(1, dtype=np.int64)]
    samples, variants, stored = None, [], 0
    for block in blocks:
        block_data, block_indices, block_indptr, _ = _sparse_parts(block.values)
        data.append(block_data)
        indices.append(block_indices)
        pointers.append(block_indptr[1:].astype(np.int64) + stored)
        stored += len(block_data)
        samples = block.samples if samples is None else samples
        variants.append(block.variants)
    indptr = np.concatenate(pointers)
    index_type = np.int32 if stored < 2**31 else np.int64
    np.savez(
        out,
        indices=np.concatenate(indices).astype(index_type) if indices else np.zeros(0, index_type),
        indptr=indptr.astype(index_type),
        format=np.array("csc"),
        shape=np.array([n_samples, len(indptr) - 1]),
        data=np.concatenate(data) if data else np.zeros(0, np.float32),
    )
    return samples, variants


def _sparse_parts(values: Any) -> tuple[np.ndarray, np.ndarray, np.ndarray, Any]:
    if isinstance(values, tuple):
        return values
    return values.data, values.indices, values.indptr, values.shape


def _write_tsv(table: pa.Table, out: IO[bytes]) -> None:
    columns = [column.to_pylist() for column in table.columns]
    text = io.TextIOWrapper(out, encoding="utf-8", newline="")
    text.write("\t".join(table.column_names) + "\n")
    for row in zip(*columns):
        text.write("\t".join("" if value is None else str(value) for value in row) + "\n")
    text.flush()
    text.detach()  # the staging closes the file


# -- convert ---------------------------------------------------------------------------


def _compressor(codec: str | None) -> Any:
    """The Blosc compressor --compressor names as "name:level" (level 5 when left out);
    None keeps to_zarr's default, "none" stores the chunks uncompressed."""
    if codec is None:
        return "default"
    if codec.lower() == "none":
        return None
    numcodecs = _optional.import_optional("numcodecs", "convert")
    name, _, level = codec.partition(":")
    if name not in numcodecs.blosc.list_compressors():
        raise ValueError(f"unknown compressor {name!r}: one of {', '.join(numcodecs.blosc.list_compressors())}")
    return numcodecs.Blosc(cname=name, clevel=int(level or 5), shuffle=numcodecs.Blosc.BITSHUFFLE)


def _threads(text: str) -> int:
    count = int(text)
    if count < 1:
        raise argparse.ArgumentTypeError(f"a thread count must be 1 or more, not {count}")
    return count


def _thread_pool(threads: int) -> Any:
    """Dask's threaded scheduler with ``threads`` workers."""
    import functools

    import dask.threaded

    return functools.partial(dask.threaded.get, num_workers=threads)


def _convert(source: tamsu.Source, args: argparse.Namespace) -> None:
    refuse_folder(args.output, _inputs(source, args.samples))  # the sample list too
    progress = _shows_progress(args)
    samples = _sample_list(args.samples)
    source.to_zarr(
        args.output, samples, chunk_variants=args.chunk_variants,
        chunk_samples=args.chunk_samples, compressor=_compressor(args.compressor), dosage=_dosage(args),
        missing=args.missing, overwrite=args.overwrite, progress=progress,
        scheduler=None if args.threads is None else _thread_pool(args.threads),
    )
    _warn_if_empty(source, args, source.shape[0] if samples is None else len(samples), source.shape[1])
