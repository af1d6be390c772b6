"""The hand-written type stubs agree with the runtime module (mypy.stubtest)."""

import subprocess
import sys

import pytest


def test_stubs_match_the_runtime(tmp_path):
    pytest.importorskip("mypy", reason="mypy is needed to check the stubs")
    # Run away from the source tree (mypy's cache lands there too), so only the installed module
    # and stubs are seen.
    run = subprocess.run([sys.executable, "-m", "mypy.stubtest", "tarvex_quenlo"], cwd=tmp_path,
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stdout + run.stderr
    assert "Success" in run.stdout


USAGE = '''
from tarvex_quenlo import PyFilter, PyFilterOptions, parse_vision_generation

f = PyFilter(PyFilterOptions().vrl4().with_inclusive_stops(("STOP",)).with_chunk_size(2))
result = f.write_decoded("x")
text: str = result.content or ""
starts: list[int] = [c.start_index for c in result.citations]
ids: list[str] = [d for c in result.citations for s in c.sources for d in s.document_ids]
for segment in parse_vision_generation("x")["segments"]:
    if segment["type"] == "element":
        box = segment["element"].get("bbox")
        x: int = box["top_left_x"] if box else 0
    else:
        line: str = segment["text"]
'''

MISUSE = '''
from tarvex_quenlo import PyFilter

PyFilter.vrl4().write_decoded(3)
n: int = PyFilter.vrl4().flush_partials().content
'''


def test_stubs_type_check_callers(tmp_path):
    pytest.importorskip("mypy", reason="mypy is needed to check the stubs")
    (tmp_path / "usage.py").write_text(USAGE)
    (tmp_path / "misuse.py").write_text(MISUSE)

    def mypy(name):
        return subprocess.run([sys.executable, "-m", "mypy", "--strict", name], cwd=tmp_path,
                              capture_output=True, text=True, timeout=300)

    good = mypy("usage.py")
    assert good.returncode == 0, good.stdout + good.stderr
    bad = mypy("misuse.py")
    assert bad.returncode == 1, bad.stdout + bad.stderr
    assert 'incompatible type "int"; expected "str"' in bad.stdout
    assert 'expression has type "str | None", variable has type "int"' in bad.stdout
