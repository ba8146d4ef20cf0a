"""Types: the engine's stub matches the module, the README example passes mypy --strict,
and tamsu imports without any optional dependency."""

import pathlib
import re
import subprocess
import sys
import textwrap

import pytest

README = pathlib.Path(__file__).resolve().parents[3] / "README.md"


def readme_example():
    match = re.search(r"## Python usage\n\n```python\n(.*?)```", README.read_text(), re.S)
    assert match, "README has no Python usage example"
    return match.group(1)


@pytest.fixture(scope="module")
def mypy_config(tmp_path_factory):
    """One cache for both runs, so numpy and pyarrow are analysed once."""
    pytest.importorskip("mypy")
    directory = tmp_path_factory.mktemp("mypy")
    config = directory / "mypy.ini"
    config.write_text(f"[mypy]\ncache_dir = {directory / 'cache'}\n")
    return config


def run_mypy(*arguments, cwd):
    return subprocess.run([sys.executable, "-m", *arguments], capture_output=True, text=True, cwd=cwd)


def test_stub_matches_the_engine(tmp_path, mypy_config):
    ran = run_mypy("mypy.stubtest", "tamsu._kiln", "--mypy-config-file", str(mypy_config), cwd=tmp_path)
    assert ran.returncode == 0, ran.stdout + ran.stderr


def test_readme_example_passes_strict_mypy_and_runs(tmp_path, monkeypatch, mypy_config):
    example = tmp_path / "example.py"
    example.write_text(readme_example())
    ran = run_mypy("mypy", "--strict", "--config-file", str(mypy_config), str(example), cwd=tmp_path)
    assert ran.returncode == 0, ran.stdout + ran.stderr
    monkeypatch.chdir(README.parent)  # the example opens the bundled toy data
    exec(compile(example.read_text(), str(example), "exec"), {})


def test_import_with_every_optional_dependency_blocked(fileset):
    script = textwrap.dedent(f"""
        import sys
        BLOCKED = {{"scipy", "dask", "distributed", "xarray", "pandas", "polars", "tqdm"}}

        class Block:  # as if none of them were installed
            def find_spec(self, name, path=None, target=None):
                if name.split(".")[0] in BLOCKED:
                    raise ModuleNotFoundError(f"No module named {{name!r}}", name=name)
                return None

        sys.meta_path.insert(0, Block())
        import tamsu
        source = tamsu.open({str(fileset.prefix)!r})
        assert source.read([3, 1]).values.shape == (2, 130)
        assert isinstance(source.read_sparse([3], where=tamsu.filters.missing_rate(max=0)).values, tuple)
        for call, extra in ((lambda: source.to_dask(), "dask"), (lambda: source.to_xarray(), "xarray"),
                            (lambda: source.iter_blocks(10, progress=True), "progress"),
                            (lambda: source.read(progress=True), "progress")):
            try:
                call()
            except ImportError as error:
                assert f"tamsu[{{extra}}]" in str(error), error
            else:
                raise AssertionError("no ImportError")
        assert not BLOCKED & {{name.split(".")[0] for name in sys.modules}}
        print("ok")
    """)
    ran = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    assert ran.stdout.strip() == "ok", ran.stderr
