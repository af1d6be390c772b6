"""Case mapping in the Jinja engine agrees with Python's str for every code point, with the C
locale in force (the engine must not lean on the C library's locale for Unicode)."""

from __future__ import annotations

import json
import os
import random
import subprocess
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
from jinja_reference import find_quenlo

QUENLO = find_quenlo()

METHODS = ["upper", "lower", "casefold", "title", "capitalize", "swapcase"]
PREDICATES = ["isupper", "islower", "istitle"]


def all_characters() -> list[str]:
    return [chr(c) for c in range(0x110000) if not 0xD800 <= c <= 0xDFFF]


def sigma_strings() -> list[str]:
    """Strings around capital sigmas: cased letters, case-ignorables, uncased text."""
    rng = random.Random(7)
    pieces = ["Σ", "Σ", "A", "α", "'", "\u0301", "\u00ad", ".", " ", "1", "ǅ", "ß", "\u02b0"]
    return ["".join(rng.choice(pieces) for _ in range(rng.randint(1, 8))) for _ in range(3000)]


def render(source: str, variables: dict, tmp_path: Path) -> str:
    tpath = tmp_path / "t.jinja"
    vpath = tmp_path / "v.json"
    tpath.write_text(source, encoding="utf-8")
    vpath.write_text(json.dumps(variables), encoding="utf-8")
    env = dict(os.environ, LC_ALL="C", LANG="C")
    proc = subprocess.run(
        [QUENLO, "jinja", str(tpath), "--vars", str(vpath)], capture_output=True, env=env, timeout=120
    )
    assert proc.returncode == 0, proc.stderr.decode("utf-8", "replace")
    return proc.stdout.decode("utf-8")


@pytest.mark.skipif(QUENLO is None, reason="the quenlo command is not installed")
@pytest.mark.parametrize("chunk", range(-1, 12))
def test_case_methods_match_python(chunk, tmp_path):
    # Chunk -1 is the sigma strings; the others split the code points (the output stays well
    # under the engine's output limit).
    items = sigma_strings() if chunk < 0 else all_characters()[chunk * 100_000 : (chunk + 1) * 100_000]
    # One JSON line per item (tojson escapes line breaks inside the strings).
    calls = ", ".join(f"s.{m}()" for m in METHODS + PREDICATES)
    source = "{% for s in items %}{{ [" + calls + "]|tojson }}\n{% endfor %}"
    got = render(source, {"items": items}, tmp_path).split("\n")[:-1]
    assert len(got) == len(items)
    for s, line in zip(items, got):
        expected = [getattr(s, m)() for m in METHODS + PREDICATES]
        assert json.loads(line) == expected, repr(s)
