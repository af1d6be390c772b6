"""Shared helpers for the tests of the installed package."""

import shutil
import subprocess
import sys
from pathlib import Path

import pytest


def quenlo_command() -> str:
    """The installed `quenlo`: next to this interpreter first (a venv), then on PATH."""
    beside = Path(sys.executable).with_name("quenlo")
    if beside.exists():
        return str(beside)
    found = shutil.which("quenlo")
    if found is None:
        pytest.fail("the quenlo command is not installed (pip install . installs it)")
    return found


@pytest.fixture(scope="session")
def quenlo():
    """Runs `quenlo ARGS...` with optional standard input and working directory; returns the
    completed process."""
    command = quenlo_command()

    def run(*args: str, input: bytes | None = None, cwd: Path | None = None) -> subprocess.CompletedProcess:
        return subprocess.run([command, *args], input=input, capture_output=True, timeout=60, cwd=cwd)

    return run
