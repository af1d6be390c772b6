"""The reference Liquid engine (Shopify Liquid, the Ruby original) for the differential tests:
one `ruby` process per session that renders many cases, one JSON line each way."""

from __future__ import annotations

import json
import os
import shutil
import subprocess
from pathlib import Path

RUNNER = Path(__file__).resolve().parents[1] / "reference" / "liquid_reference.rb"


class RubyLiquid:
    """Renders templates with the reference; `render` returns {"out": text} or {"error": message}."""

    def __init__(self) -> None:
        self._proc = subprocess.Popen(
            ["ruby", str(RUNNER)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, encoding="utf-8"
        )

    @staticmethod
    def unavailable() -> str | None:
        """Why the reference cannot run here, or None when it can."""
        if shutil.which("ruby") is None:
            return "ruby is not installed (Debian packages ruby and ruby-liquid)"
        probe = subprocess.run(["ruby", "-e", 'require "liquid"'], capture_output=True, text=True)
        if probe.returncode != 0:
            return "the liquid gem is not installed (Debian package ruby-liquid): " + probe.stderr.strip()
        return None

    def render(self, template: str, data: dict) -> dict:
        assert self._proc.stdin is not None and self._proc.stdout is not None
        self._proc.stdin.write(json.dumps({"template": template, "data": data}) + "\n")
        self._proc.stdin.flush()
        line = self._proc.stdout.readline()
        if not line:
            raise RuntimeError(f"the reference runner exited with status {self._proc.wait()}")
        return json.loads(line)

    def close(self) -> None:
        if self._proc.stdin:
            self._proc.stdin.close()
        self._proc.wait(timeout=10)


def reference_required() -> bool:
    """Under CI the reference must be present: its absence fails the tests instead of skipping them."""
    return bool(os.environ.get("CI"))
