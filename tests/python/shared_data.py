"""Where the shared test data lives (../shared from the project root, or QUENLO_SHARED_DIR), and
what a suite does when it is missing: skip with a loud reason on a developer's machine, fail
under CI (CI set in the environment), which places the data beside the clone."""

from __future__ import annotations

import os
from pathlib import Path


def shared_dir() -> Path:
    env = os.environ.get("QUENLO_SHARED_DIR")
    if env:
        return Path(env)
    return (Path(__file__).resolve().parents[2] / ".." / "shared").resolve()


def missing(what: str, path: Path) -> None:
    """Ends the calling test, or the collection of the calling module: the suite cannot run."""
    import pytest  # here, so that the benchmarks can use shared_dir() without pytest
    message = f"SHARED TEST DATA MISSING: {what} not found at {path}; this suite did not run"
    if os.environ.get("CI"):
        pytest.fail(message + " (CI requires it)", pytrace=False)
    pytest.skip(message, allow_module_level=True)
