"""tamsu: statistical genetics in Python, with a native genotype reading engine.

Open a source by path and read it::

    import tamsu
    from tamsu import filters as f

    source = tamsu.open("data/cohort.bed")          # finds .bim and .fam beside it
    genotypes = source.read(["S3", "S1"], where=f.chrom("1") & f.maf(min=0.05))
    genotypes.values     # (samples, variants) float32, rows in the order asked
    genotypes.variants   # pyarrow.Table of the columns returned

The engine lives in the extension module :mod:`tamsu._kiln`; its six exception
classes are re-exported here. :class:`SourceChangedError` reports a source whose files
changed after it first read them; :data:`ERRORS` holds all seven.
"""

from tamsu import _kiln, filters
from tamsu._genotypes import Genotypes
from tamsu._identity import SourceChangedError
from tamsu._kiln import (
    KilnInternalError,
    KilnInvalidOptionError,
    KilnInvalidSourceError,
    KilnMissingDataError,
    KilnSampleFilterError,
    KilnUnsupportedRepresentationError,
)
from tamsu._source import BlockIterator, Source, open

#: Every exception class a read raises for its source, for ``except tamsu.ERRORS``: the
#: engine's six, and SourceChangedError for files changed under an open source.
ERRORS = (
    KilnInvalidSourceError,
    KilnUnsupportedRepresentationError,
    KilnInvalidOptionError,
    KilnMissingDataError,
    KilnSampleFilterError,
    KilnInternalError,
    SourceChangedError,
)

__all__ = [
    "ERRORS",
    "BlockIterator",
    "Genotypes",
    "KilnInternalError",
    "KilnInvalidOptionError",
    "KilnInvalidSourceError",
    "KilnMissingDataError",
    "KilnSampleFilterError",
    "KilnUnsupportedRepresentationError",
    "Source",
    "SourceChangedError",
    "_kiln",
    "backend_name",
    "filters",
    "open",
]


def backend_name() -> str:
    """Return the name of the native reading backend."""
    return _kiln.backend_name()
