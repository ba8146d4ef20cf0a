import os
import pathlib

import pytest


def pytest_configure(config):
    # Under ThreadSanitizer the runtime is preloaded into this interpreter; the tools the
    # tests start (plink2, bcftools) must not inherit it. Tests that start a Python child
    # to check the engine there hand it back (TAMSU_CHILD_PRELOAD).
    if "libtsan" in os.environ.get("LD_PRELOAD", ""):
        os.environ["TAMSU_CHILD_PRELOAD"] = os.environ.pop("LD_PRELOAD")
    # The sanitizer run puts its own build ahead on the path; make sure it is the one
    # being tested rather than a previously installed module.
    expected = os.environ.get("TAMSU_EXPECT_MODULE")
    if expected:
        import tamsu

        actual = pathlib.Path(tamsu.__file__).resolve().parent
        if actual != pathlib.Path(expected).resolve():
            raise pytest.UsageError(f"tamsu imported from {actual}, expected {expected}")
