"""Imports of the optional dependencies, done only when a feature needs them.

Each missing dependency raises an ImportError that names the extra which installs it,
so ``import tamsu`` works with numpy and pyarrow alone.
"""

from __future__ import annotations

import importlib
from types import ModuleType

# The extra of the package that brings in each optional module's distribution.
EXTRAS = {
    "scipy": "sparse",
    "dask": "dask",
    "distributed": "dask",
    "xarray": "xarray",
    "tqdm": "progress",
    "zarr": "zarr",
    "numcodecs": "zarr",
}


def import_optional(module: str, feature: str) -> ModuleType:
    """Imports ``module`` for ``feature``, or raises an ImportError naming its extra."""
    top = module.split(".", 1)[0]
    try:
        return importlib.import_module(module)
    except ImportError as error:
        extra = EXTRAS[top]
        raise ImportError(
            f"{feature} needs the optional dependency {top!r}, which is not installed: "
            f"install it with `pip install 'tamsu[{extra}]'` (or 'tamsu[all]' for every extra)"
        ) from error


def has_module(module: str) -> bool:
    """Whether ``module`` can be imported (a blocked or absent module cannot)."""
    try:
        importlib.import_module(module)
    except ImportError:
        return False
    return True
