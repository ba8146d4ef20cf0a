"""docs/guide.md runs: every ```python block is executed, every ```pycon block is a
doctest, and every ```console line starting `$ tamsu` or `$ python -m tamsu` is run,
its exit code and any output shown checked. The blocks run in order in one namespace,
as a reader runs the page, in a fresh folder holding a copy of the bundled toy data at
examples/data/ (the layout of a tamsu checkout, which the guide assumes).
```sh and ```text blocks are not run."""

from __future__ import annotations

import doctest
import pathlib
import re
import shlex
import shutil
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[3]
GUIDE = ROOT / "docs" / "guide.md"
RUN = ("python", "pycon", "console")
FENCE = re.compile(r"^```(\w*)\n(.*?)^```", re.S | re.M)
EXIT = re.compile(r"^\[exit (\d+)\]$")


def blocks() -> list[tuple[str, str, int, str]]:
    """(kind, code, line, section title) of each block to run, in the guide's order."""
    text = GUIDE.read_text()
    found = []
    for fence in FENCE.finditer(text):
        if fence.group(1) in RUN:
            headings = re.findall(r"^## (.+)$", text[: fence.start()], re.M)
            line = text.count("\n", 0, fence.start()) + 1
            found.append((fence.group(1), fence.group(2), line, headings[-1] if headings else "(preamble)"))
    return found


@pytest.fixture
def checkout(tmp_path, monkeypatch):
    """A folder laid out as the guide assumes: the toy data at examples/data/."""
    shutil.copytree(ROOT / "examples" / "data", tmp_path / "examples" / "data")
    monkeypatch.chdir(tmp_path)
    return tmp_path


def test_the_guide_is_found_and_shows_every_kind_of_example():
    """Guards the extraction: a fence it misread would leave examples unrun."""
    found = blocks()
    fences = [kind for kind in re.findall(r"^```(\w*)$", GUIDE.read_text(), re.M) if kind]
    assert len(found) == sum(kind in RUN for kind in fences) >= 20
    assert {kind for kind, _, _, _ in found} == set(RUN)


def test_the_guide_runs(checkout):
    """The blocks in order in one namespace, as a reader runs the page top to bottom."""
    namespace: dict[str, object] = {"__name__": "__guide__"}
    for kind, code, line, title in blocks():
        where = f"{GUIDE.name}:{line} ({title})"
        if kind == "python":
            exec(compile("\n" * line + code, str(GUIDE), "exec"), namespace)
        elif kind == "pycon":
            run_doctest(code, namespace, where, line)
        else:
            run_console(code, where)


def run_doctest(code: str, namespace: dict[str, object], where: str, line: int) -> None:
    test = doctest.DocTestParser().get_doctest(code, namespace, where, str(GUIDE), line)
    flags = doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE
    runner = doctest.DocTestRunner(optionflags=flags)
    report: list[str] = []
    runner.run(test, out=report.append, clear_globs=False)
    namespace.update(test.globs)  # the test ran on a copy; later blocks build on it
    assert runner.failures == 0, "".join(report)


def commands(code: str) -> list[tuple[list[str], str, int]]:
    """(arguments after `tamsu`, output shown, exit code) of each `$ ` line of a console
    block; an exit code other than 0 is shown as `[exit N]` after the output."""
    found: list[tuple[list[str], list[str]]] = []
    for text in code.splitlines():
        if text.startswith("$ "):
            words = shlex.split(text[2:])
            if words[:3] == ["python", "-m", "tamsu"]:
                words = words[3:]
            elif words[:1] == ["tamsu"]:
                words = words[1:]
            else:
                raise AssertionError(f"a console example runs tamsu only: {text}")
            found.append((words, []))
        else:
            assert found, f"output before any command: {text}"
            found[-1][1].append(text)
    parsed = []
    for words, output in found:
        exit_code = EXIT.match(output[-1]) if output else None
        if exit_code:
            output = output[:-1]
        parsed.append((words, "\n".join(output).strip(), int(exit_code.group(1)) if exit_code else 0))
    return parsed


def run_console(code: str, where: str) -> None:
    for arguments, shown, exit_code in commands(code):
        ran = subprocess.run([sys.executable, "-m", "tamsu", *arguments], capture_output=True, text=True)
        said = (ran.stdout + ran.stderr).strip()
        assert ran.returncode == exit_code, f"{where}: tamsu {shlex.join(arguments)}\n{said}"
        if shown:
            assert matches(shown, said), f"{where}: tamsu {shlex.join(arguments)} said\n{said}\nnot\n{shown}"


def matches(shown: str, said: str) -> bool:
    """Whether the output matches what the guide shows, `...` standing for any text and
    runs of blanks for any blanks."""
    parts = [r"\s+".join(map(re.escape, piece.split())) for piece in shown.split("...")]
    return re.fullmatch(r"(?:.|\n)*?".join(parts), said.strip()) is not None
