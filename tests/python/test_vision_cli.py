"""`quenlo vision`: the JSON it prints, its modes, and its errors."""

import json

import pytest

TABLE = "Intro\n[visual_element]\ntype: table\nbbox: 1, 2, 3, 4\ndescription: d\n[/visual_element]\nHi"
CUT = "h\u00e9\n  [visual_element]\ntype: x\nbbox: 1,2"

CASES = [
    (
        "element between texts",
        TABLE,
        [],
        {
            "segments": [
                {"type": "text", "text": "Intro"},
                {
                    "type": "element",
                    "element": {
                        "type": "table",
                        "bbox": {"top_left_x": 1, "top_left_y": 2, "bottom_right_x": 3, "bottom_right_y": 4},
                        "description": "d",
                    },
                },
                {"type": "text", "text": "Hi"},
            ]
        },
    ),
    ("empty input", "", [], {"segments": []}),
    (
        "truncated element, invalid box dropped",
        CUT,
        ["--truncated"],
        {
            "segments": [
                {"type": "text", "text": "h\u00e9"},
                {"type": "element", "element": {"type": "x", "truncated": True}},
            ]
        },
    ),
]


@pytest.mark.parametrize("name,text,args,expected", CASES, ids=[c[0] for c in CASES])
def test_prints_the_result_as_json(quenlo, name: str, text: str, args: list[str], expected: dict) -> None:
    done = quenlo("vision", *args, input=text.encode())
    assert done.returncode == 0, done.stderr
    result = json.loads(done.stdout)
    assert result == expected
    # Keys keep the documented order.
    assert list(result) == ["segments"]
    if result["segments"] and result["segments"][-1]["type"] == "element":
        assert list(result["segments"][-1]["element"])[0] == "type"


def test_reads_a_file_argument(quenlo, tmp_path) -> None:
    path = tmp_path / "generation.txt"
    path.write_text(TABLE, encoding="utf-8")
    done = quenlo("vision", str(path))
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout)["segments"][1]["element"]["type"] == "table"


ERRORS = [
    ("unclosed element", CUT.encode(), [], "unclosed [visual_element] starting at byte offset 4"),
    ("invalid box", b"[visual_element]\nbbox: 1,2,x,4\n[/visual_element]", ["--truncated"], "invalid bbox value: 1,2,x,4"),
    ("invalid UTF-8", b"\xff", [], "not valid UTF-8"),
    ("unknown option", b"", ["--bogus"], "--bogus"),
    ("missing file", b"", ["/nonexistent/generation.txt"], "/nonexistent/generation.txt"),
]


@pytest.mark.parametrize("name,stdin,args,message", ERRORS, ids=[e[0] for e in ERRORS])
def test_errors_go_to_standard_error(quenlo, name: str, stdin: bytes, args: list[str], message: str) -> None:
    done = quenlo("vision", *args, input=stdin)
    assert done.returncode != 0
    assert done.stdout == b""
    assert message in done.stderr.decode()
