"""Reference environments (Python Jinja2) and a runner for the `quenlo jinja` command, shared by
the differential tests and the benchmark comparison."""

from __future__ import annotations

import json
import shutil
import subprocess
import sys
import tempfile
from datetime import datetime
from pathlib import Path

import jinja2
from jinja2.ext import Extension, loopcontrols
from jinja2.sandbox import ImmutableSandboxedEnvironment
from shared_data import shared_dir  # noqa: F401  (the benchmark imports it from here)


def find_quenlo() -> str | None:
    """The installed command: next to the running interpreter first, then on PATH."""
    candidate = Path(sys.executable).parent / "quenlo"
    if candidate.exists():
        return str(candidate)
    return shutil.which("quenlo")


def library_env() -> jinja2.Environment:
    """The library's environment: trim and lstrip blocks, no kept trailing newline, and a tojson
    that keeps insertion order and writes Python's default separators."""
    env = jinja2.Environment(
        trim_blocks=True,
        lstrip_blocks=True,
        keep_trailing_newline=False,
        extensions=[loopcontrols],
    )
    env.filters["tojson"] = lambda v: json.dumps(v, ensure_ascii=False)
    return env


class GenerationTag(Extension):
    """`{% generation %}...{% endgeneration %}` renders its body unchanged."""

    tags = {"generation"}

    def parse(self, parser):
        lineno = next(parser.stream).lineno
        body = parser.parse_statements(("name:endgeneration",), drop_needle=True)
        return jinja2.nodes.Scope(body, lineno=lineno)


def hf_env() -> jinja2.Environment:
    """transformers' chat-template environment."""

    def raise_exception(message):
        raise jinja2.exceptions.TemplateError(message)

    def tojson(x, ensure_ascii=False, indent=None, separators=None, sort_keys=False):
        return json.dumps(
            x, ensure_ascii=ensure_ascii, indent=indent, separators=separators, sort_keys=sort_keys
        )

    def strftime_now(fmt):
        return datetime.now().strftime(fmt)

    env = ImmutableSandboxedEnvironment(
        trim_blocks=True, lstrip_blocks=True, extensions=[GenerationTag, loopcontrols]
    )
    env.filters["tojson"] = tojson
    env.globals["raise_exception"] = raise_exception
    env.globals["strftime_now"] = strftime_now
    return env


def reference_render(source: str, variables: dict, hf: bool = False) -> tuple[bool, str]:
    """(True, output) or (False, error text)."""
    env = hf_env() if hf else library_env()
    try:
        return True, env.from_string(source).render(**variables)
    except Exception as exc:  # every failure of the reference counts as a failure
        return False, f"{type(exc).__name__}: {exc}"


def quenlo_render(
    quenlo: str, source: str, variables: dict, hf: bool = False, workdir: str | None = None
) -> tuple[bool, str]:
    """Renders through `quenlo jinja`; (True, stdout) or (False, stderr)."""
    with tempfile.TemporaryDirectory(dir=workdir) as tmp:
        tpath = Path(tmp) / "t.jinja"
        vpath = Path(tmp) / "v.json"
        tpath.write_bytes(source.encode("utf-8"))
        vpath.write_text(json.dumps(variables), encoding="utf-8")
        cmd = [quenlo, "jinja", str(tpath), "--vars", str(vpath)]
        if hf:
            cmd.append("--hf")
        proc = subprocess.run(cmd, capture_output=True, timeout=60)
        if proc.returncode == 0:
            return True, proc.stdout.decode("utf-8")
        if proc.returncode != 1 or not proc.stderr:
            raise AssertionError(
                f"quenlo exited with {proc.returncode}: {proc.stderr.decode('utf-8', 'replace')}"
            )
        return False, proc.stderr.decode("utf-8", "replace")
