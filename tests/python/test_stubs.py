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
